#pragma once
// What star and delta voltage sources share. A source of n ports imposes n-1 voltages
// (dynamic parameters) and carries n-1 port currents (variables); its last port (star)
// or its first port (delta) closes the balance of its currents. The kind T gives:
//   T::partner(k, n)     the port that voltage k is taken against: V_k - V_partner = U_k;
//   T::closing_port(n)   the port whose backward-step current closes the others;
//   T::forward(ports)    how the potentials are set from the voltages (the forward step).
#include "models/core/element.hpp"
#include "models/core/sweep_state.hpp"

template <class T>
class AbstractVoltageSource : public ElementImpl<T> {
 public:
  /// n ports (at least one) and the first n-1 of the given voltages.
  AbstractVoltageSource(int n, const Complex* voltages);
  /// The same from an array of `size` values, which must hold at least n-1.
  AbstractVoltageSource(int n, const Complex* voltages, int size);

  void push_variables(std::vector<double>& values) override;
  void push_parameters(std::vector<double>& values) override;
  void bind_variables(const ADVector& ad_values, Eigen::VectorXd& values, int& index) override;
  void bind_parameters(const ADVector& ad_values, Eigen::VectorXd& values, int& index) override;
  void compute_currents(bool ad) override;
  void push_equations(ADVector& residuals, int& index) override;
  /// Each port but the closing one balances its node; the closing port balances them.
  void backward_step() final;
  double forward_step() final;

  // On the flat state of a network's sweeps (see SweepStep).
  static constexpr SweepSteps kSweepSteps{SweepStep::backward_step_on, SweepStep::forward_step_on};
  void backward_step_on(SweepState& state, int first);
  double forward_step_on(SweepState& state, int first);

  /// Sets voltage k from values[k]; the array holds `size` values, at least one per voltage.
  void update_voltages(const Complex* values, int size);
  int nb_voltages() const { return static_cast<int>(voltages.size()); }

  std::vector<BoundComplex> voltages;
  std::vector<BoundComplex> currents;

 private:
  template <class R>
  void currents_law();
  template <class Ports>
  void backward(const Ports& ports);
};
