/*
 * Implements the closed switch for the solver and for the sweep. For the solver, each conductor's
 * current variable flows in at side 1 and out at side 2, and one complex equation per conductor
 * ties the two potentials together. For the sweep, currents are passed upstream and side-1
 * potentials are copied downstream, either on the object's ports or on the flat state.
 */
#include "models/switches/switch.hpp"

#include "models/core/sweep_state.hpp"

// One current variable per conductor.
Switch::Switch(int n) : Branch(n, n), currents(static_cast<std::size_t>(n)) { set_sweep_kernel(&kSweepKernel<Switch>); }

void Switch::push_variables(std::vector<double>& values) { push_bound_values(currents, values); }

void Switch::bind_variables(const ADVector& ad_values, Eigen::VectorXd& values, int& index) {
  bind_bound_values(currents, ad_values, values, index);
}

template <class R>
void Switch::currents_law() {
  for (std::size_t i = 0; i < currents.size(); ++i) {
    const std::complex<R> current = value_of<R>(currents[i]);
    current_of<R>(*ports1[i]) = current;
    current_of<R>(*ports2[i]) = -current;
  }
}

void Switch::compute_currents(bool ad) {
  if (ad)
    currents_law<ADScalar>();
  else
    currents_law<double>();
}

void Switch::push_equations(ADVector& residuals, int& index) {
  // Reserves two residuals per conductor, the real and imaginary parts of V1_i - V2_i.
  check_region(index, 2 * n1(), residuals.size(), "push_equations: residuals");
  for (int i = 0; i < n1(); ++i)
    push_complex_equation(residuals, index, ports1[i]->get_ad_potential() - ports2[i]->get_ad_potential());
}

template <class Ports>
double Switch::forward(const Ports& ports) {
  const int n = n1();
  double moved = 0.0;
  // Side-2 port i is at index n + i, after the n side-1 ports.
  for (int i = 0; i < n; ++i) moved = larger_error(moved, move_potential(ports, n + i, ports.potential(i)));
  return moved;
}

void Switch::backward_step() { carry_currents_through(ObjectPorts{*this}); }
double Switch::forward_step() { return forward(ObjectPorts{*this}); }
void Switch::backward_step_on(SweepState& state, int first) { carry_currents_through(SlotPorts{state, first}); }
double Switch::forward_step_on(SweepState& state, int first) { return forward(SlotPorts{state, first}); }
