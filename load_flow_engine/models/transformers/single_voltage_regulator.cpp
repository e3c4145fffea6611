#include "models/transformers/single_voltage_regulator.hpp"

#include <cmath>

SingleVoltageRegulator::SingleVoltageRegulator(const Complex& z2, const Complex& ym, double u_ref,
                                               double u_range, double alpha, double phi)
    : Branch(2, 2), z2(z2), ym(ym), u_ref(u_ref), u_range(u_range), alpha(alpha), phi(phi), tap(1.0) {
  ports1[1]->connection->merge(ports2[1]);
}

template <class R>
std::complex<R> SingleVoltageRegulator::ratio(const R& tap_value) const {
  return {tap_value * std::cos(phi), tap_value * std::sin(phi)};
}

Complex SingleVoltageRegulator::input_voltage() const {
  return ports1[0]->get_potential() - ports1[1]->get_potential();
}

double SingleVoltageRegulator::compute_tap(double u_out) const {
  const double reference = u_ref.get_value();
  return std::tanh(((reference - u_out) / reference) * alpha) * u_range + 1;
}

std::optional<double> SingleVoltageRegulator::initial_tap() const {
  const double m = std::abs(input_voltage());
  if (!(m > 0)) return std::nullopt;
  const double x = u_ref.get_value() / m;
  const double y = (1 - u_range > x) ? 1 - u_range : x;
  return (1 + u_range < y) ? 1 + u_range : y;
}

void SingleVoltageRegulator::push_variables(std::vector<double>& values) {
  // The starting tap goes into the vector of the solver being built, and becomes the own
  // value only once that solver binds the tap (bind_variables): a construction that fails
  // leaves the tap as it read, and a solver built before keeps its own.
  const std::size_t at = values.size();
  tap.push(values);
  if (const std::optional<double> initial = initial_tap()) values[at] = *initial;
}

void SingleVoltageRegulator::push_parameters(std::vector<double>& values) {
  push_together(values, z2, ym, u_ref);
}

void SingleVoltageRegulator::bind_variables(const ADVector& ad_values, Eigen::VectorXd& values, int& index) {
  tap.bind(ad_values, values, index);
  // Once the solver's pointer is bound, the tap it starts from is the own value.
  if (BindingScope::parts_now() != BindingParts::twins) tap.set_own_value(tap.get_value());
}

void SingleVoltageRegulator::bind_parameters(const ADVector& ad_values, Eigen::VectorXd& values,
                                             int& index) {
  bind_together(ad_values, values, index, z2, ym, u_ref);
}

void SingleVoltageRegulator::compute_currents(bool ad) {
  if (ad)
    currents<ADScalar>();
  else
    currents<double>();
}

template <class R>
void SingleVoltageRegulator::currents() {
  using C = std::complex<R>;
  const C y2 = divide(C(R(1.0), R(0.0)), value_of<R>(z2));
  single_phase_currents<R>(*this, ratio<R>(value_of<R>(tap)), y2, value_of<R>(ym));
}

void SingleVoltageRegulator::push_equations(ADVector& residuals, int& index) {
  check_region(index, 1, residuals.size(), "push_equations: residuals");
  const ADComplexVector v2 = side_potentials<ADScalar>(2);
  const ADScalar u2 = complex_abs(v2[0] - v2[1]);
  const ADScalar d = (u_ref.ad_value - u2) / u_ref.ad_value;
  const ADScalar t = CppAD::tanh(alpha * d);
  const ADScalar q = 1.0 + u_range * t;
  residuals[index] = tap.ad_value - q;
  index += 1;
}

void SingleVoltageRegulator::backward_step() {
  single_phase_backward(*this, ratio(tap.get_value()), ym.get_value());
}

double SingleVoltageRegulator::forward_step() {
  const Complex u1 = input_voltage();
  const Complex i2 = ports2[0]->current;
  const Complex u2 = ports2[0]->get_potential() - ports2[1]->get_potential();
  const double target = compute_tap(std::abs(u2));
  double f = 1 / (alpha * u_range);
  if (!(f < 1)) f = 1;
  const double present = tap.get_value();
  const double new_tap = f * (target - present) + present;
  tap.set_value(new_tap);
  const Complex updated = ratio(new_tap) * u1 + z2.get_value() * i2 + ports2[1]->get_potential();
  const Complex old = ports2[0]->get_potential();
  set_node_potential(*ports2[0], updated);
  // The tap's move counts as the move it makes in the output potential: the currents of
  // the backward step were computed with the tap before it.
  const double tap_moved = larger_part_difference(ratio(new_tap) * u1, ratio(present) * u1);
  return larger_error(larger_part_difference(updated, old), tap_moved);
}

void SingleVoltageRegulator::update_parameters(const Complex& z2_value, const Complex& ym_value,
                                               double u_ref_value) {
  z2.set_value(z2_value);
  ym.set_value(ym_value);
  u_ref.set_value(u_ref_value);
  if (const std::optional<double> initial = initial_tap()) {
    tap.set_value(*initial);
    set_node_potential(*ports2[0], tap.get_value() * input_voltage() + ports1[1]->get_potential());
  }
}
