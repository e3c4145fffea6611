/*
 * Implements the single-phase transformer for both the solver and the sweep. The solver's currents
 * come from single_phase_currents with ratio k, series admittance 1 / z2 and ym. The backward step
 * uses single_phase_backward. The forward step rebuilds the LV phase potential from the HV voltage
 * and the LV current already set by the backward step. The tests impose all four port potentials
 * through run_test.
 */
#include "models/transformers/single_transformer.hpp"

SingleTransformer::SingleTransformer(const Complex& z2, const Complex& ym, const Complex& k)
    : Transformer(2, 2, z2, ym, k) {}

void SingleTransformer::compute_currents(bool ad) {
  if (ad)
    currents<ADScalar>();
  else
    currents<double>();
}

template <class R>
void SingleTransformer::currents() {
  // Passes the admittance rather than z2 itself.
  single_phase_currents<R>(*this, value_of<R>(k), divide(1.0, value_of<R>(z2)), value_of<R>(ym));
}

void SingleTransformer::backward_step() { single_phase_backward(*this, k.get_value(), ym.get_value()); }

double SingleTransformer::forward_step() {
  const Complex u1 = ports1[0]->get_potential() - ports1[1]->get_potential();
  // Uses the LV current left by the preceding backward step, so this step must follow it.
  const Complex i2 = ports2[0]->current;
  // Sets the LV phase to neutral + z2 * i2 + k * u1. The LV neutral is left as it is.
  const Complex updated = ports2[1]->get_potential() + z2.get_value() * i2 + k.get_value() * u1;
  const Complex old = ports2[0]->get_potential();
  set_node_potential(*ports2[0], updated);
  // Returns the larger part of the move, so a sweep that moved the node is not taken as the last.
  return larger_part_difference(updated, old);
}

std::pair<double, double> SingleTransformer::compute_open_circuit_parameters(double uhv, double ulv,
                                                                             double sn) {
  const Complex ratio = k.get_value();
  const double theta = std::atan2(ratio.imag(), ratio.real());
  const auto [power, current] = run_test({{ports1[0], from_polar(uhv, 0.0)},
                                          {ports1[1], Complex(0.0, 0.0)},
                                          {ports2[0], from_polar(ulv, theta)},
                                          {ports2[1], Complex(0.0, 0.0)}});
  // The current is divided by the rated HV current sn / uhv.
  return {power, current / (sn / uhv)};
}

std::pair<double, double> SingleTransformer::compute_short_circuit_parameters(double uhv, double ulv,
                                                                              double sn) {
  const double vsc = short_circuit_voltage(ulv, sn);
  const Complex zero(0.0, 0.0);
  // vsc * uhv is applied across the HV winding with both LV ports shorted to 0.
  const double power = run_test({{ports1[0], Complex(vsc * uhv, 0.0)},
                                 {ports1[1], zero},
                                 {ports2[0], zero},
                                 {ports2[1], zero}})
                           .first;
  return {power, vsc};
}
