#pragma once
// A closed switch of n conductors: ties each side-1 port to the matching side-2 port
// and carries the current of each conductor as a solver variable.
#include "models/core/branch.hpp"
#include "models/core/sweep_state.hpp"

class Switch : public Branch {
 public:
  explicit Switch(int n);

  void push_variables(std::vector<double>& values) override;
  void bind_variables(const ADVector& ad_values, Eigen::VectorXd& values, int& index) override;
  void compute_currents(bool ad) override;
  /// One complex equation per conductor: V1_i - V2_i.
  void push_equations(ADVector& residuals, int& index) override;
  /// Passes upstream the current the elements at its side-2 nodes draw.
  void backward_step() final;
  /// Copies the side-1 potentials to the side-2 nodes; returns the largest move of a
  /// side-2 node (move_potential), so that a sweep that moved one is not the last.
  double forward_step() final;

  // On the flat state of a network's sweeps (see SweepStep).
  static constexpr SweepSteps kSweepSteps{SweepStep::backward_step_on, SweepStep::forward_step_on};
  void backward_step_on(SweepState& state, int first);
  double forward_step_on(SweepState& state, int first);

  /// Item i enters at side-1 port i and leaves at side-2 port i.
  std::vector<BoundComplex> currents;

 private:
  template <class R>
  void currents_law();
  template <class Ports>
  double forward(const Ports& ports);
};
