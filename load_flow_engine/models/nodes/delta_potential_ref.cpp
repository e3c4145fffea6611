/*
 * Holds its ports' potentials to a zero sum. In the solver, one equation sums the taped port
 * potentials, and one current variable, entering at port 0 while every other port draws nothing,
 * balances that equation. In the sweeps, the forward step instead subtracts the mean potential
 * from each port's node.
 */
#include "models/nodes/delta_potential_ref.hpp"

#include <cmath>

DeltaPotentialRef::DeltaPotentialRef(int n) : ElementImpl(n), current(Complex(0.0, 0.0)) {}

void DeltaPotentialRef::push_variables(std::vector<double>& values) { current.push(values); }

void DeltaPotentialRef::bind_variables(const ADVector& ad_values, Eigen::VectorXd& values,
                                       int& index) {
  current.bind(ad_values, values, index);
}

template <class R>
void DeltaPotentialRef::currents_law() {
  draw_no_current<R>(*this);
  // Without ports the current variable is still pushed and bound, but it enters no port.
  if (!ports.empty()) current_of<R>(ports[0]) = value_of<R>(current);
}

void DeltaPotentialRef::compute_currents(bool ad) {
  if (ad)
    currents_law<ADScalar>();
  else
    currents_law<double>();
}

void DeltaPotentialRef::push_equations(ADVector& residuals, int& index) {
  ADComplex sum = complex_zero<ADScalar>();
  for (const Port& port : ports) sum += port.get_ad_potential();
  push_complex_equation(residuals, index, sum);
}

void DeltaPotentialRef::backward_step() { draw_no_current(*this, false); }

double DeltaPotentialRef::forward_step() {
  // With no ports there is nothing to shift, and the division by n below is avoided.
  if (ports.empty()) return 0.0;
  double sum_re = 0.0, sum_im = 0.0;
  for (const Port& port : ports) {
    const Complex v = port.get_potential();
    sum_re += v.real();
    sum_im += v.imag();
  }
  const double n = static_cast<double>(ports.size());
  for (Port& port : ports) {
    // Read now: a node shared by two ports is shifted twice.
    const Complex v = port.get_potential();
    // For example, potentials 3 and 1 give a mean of 2, so the nodes become 1 and -1.
    port.connection->potential.set_value(Complex(v.real() - sum_re / n, v.imag() - sum_im / n));
  }
  return larger_part_difference(Complex(sum_re, sum_im), Complex(0.0, 0.0));
}

Complex DeltaPotentialRef::get_current() const {
  return ports.empty() ? Complex(0.0, 0.0) : ports[0].current;
}
