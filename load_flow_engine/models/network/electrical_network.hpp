#pragma once
// The network the solvers work on: the elements (not owned), every node reached
// through their ports and every flexible parameter of the flexible loads. It fixes
// one order for all variables, dynamic parameters and residuals:
//   variables:  each non-reference node's potential (real, imaginary), in node order,
//               then each element's own variables, in element order;
//   parameters: each element's parameters, in element order, then s_max, q_min, q_max
//               of each flexible parameter, in set order;
//   residuals:  each non-reference node's current balance, then each element's own
//               equations, so that residual block k belongs to variable block k.
#include "models/core/element.hpp"
#include "models/core/sweep_state.hpp"

#include <memory>
#include <set>
#include <utility>
#include <vector>

class FlexibleParameter;

class ElectricalNetwork {
 public:
  /// Gathers the nodes (in order of first appearance) and the flexible parameters.
  /// Every element pointer must be non-null.
  explicit ElectricalNetwork(std::vector<Element*> elements);

  /// Starting values (variables, parameters): the own values of the bound quantities,
  /// never what a solver holds.
  std::pair<std::vector<double>, std::vector<double>> initial_values() const;

  /// Binds every quantity to its entries of the solver's vectors, in the network's order.
  void bind_values(const ADVector& ad_variables, Eigen::VectorXd& variables,
                   const ADVector& ad_parameters, Eigen::VectorXd& dynamic_parameters);

  /// Records every residual as an AD expression; `residuals` has one entry per variable.
  void build_residuals(ADVector& residuals);

  /// The values of every element's ports' taped currents (Port::ad_current), element by
  /// element, and the same written back as constants: outside a recording a taped current
  /// counts for its value alone (elements_of_variables; a recording that reads a port its
  /// network does not list).
  std::vector<Complex> taped_currents() const;
  void restore_taped_currents(const std::vector<Complex>& currents);

  /// Numeric port currents of every element from the present values.
  void compute_currents();

  /// The backward-forward sweeps over the network's elements, on their flat state (see
  /// SweepState): opening them reads every port's current into it, closing them (however
  /// they end) writes the currents back into the ports. One at a time per network.
  class Sweeps {
   public:
    explicit Sweeps(ElectricalNetwork& network);
    ~Sweeps();
    Sweeps(const Sweeps&) = delete;
    Sweeps& operator=(const Sweeps&) = delete;

    /// Backward step of every element, from the last to the first.
    void backward();
    /// Forward step of every element, from the first to the last; the largest error,
    /// NaN when any element's error is NaN (negative errors never enter it; 0.0 when
    /// none is positive).
    double forward();
    /// Writes the currents back into the ports, as closing the sweeps does, and returns
    /// how far the currents of the last backward sweep and the potentials of the last
    /// forward sweep are from fitting (SweepState::store_checked): 0 when they fit.
    double store_checked();

   private:
    ElectricalNetwork& network_;
    bool stored_ = false;  // nothing has changed since the last store
  };

  /// Gives the flat state of the sweeps its layout now (see SweepState::prepare), so that
  /// opening them later finds it ready.
  void prepare_sweeps() { sweep_state_.prepare(elements); }
  /// The flat state of the sweeps, as the last sweeps left it.
  const SweepState& sweep_state() const { return sweep_state_; }

  /// One backward sweep, or one forward sweep, in sweeps of its own.
  void backward_sweep();
  double forward_sweep();

  /// Positions in `elements` of the elements behind the given variable (or residual)
  /// indices, which must be ascending and below the number of variables. The result is
  /// distinct and ascending.
  std::vector<int> elements_of_variables(const std::vector<int>& indices) const;

  std::vector<Element*> elements;
  std::vector<std::shared_ptr<Connection>> connections;
  std::set<FlexibleParameter*> flexible_parameters;

 private:
  SweepState sweep_state_;
  bool sweeping_ = false;
};
