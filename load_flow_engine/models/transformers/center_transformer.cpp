/*
 * Computes the centre-tapped transformer's port currents for the solver from its side potentials,
 * using half the ratio and half of z2 per LV half. Its backward step throws. The open- and
 * short-circuit tests impose potentials on all five ports through run_test. The open-circuit
 * current is returned per unit of sn / uhv.
 */
#include "models/transformers/center_transformer.hpp"

CenterTransformer::CenterTransformer(const Complex& z2, const Complex& ym, double k)
    : Transformer(2, 3, z2, ym, Complex(k, 0.0)) {}

void CenterTransformer::compute_currents(bool ad) {
  if (ad)
    currents<ADScalar>();
  else
    currents<double>();
}

template <class R>
void CenterTransformer::currents() {
  using C = std::complex<R>;
  const CVector<R> v1 = side_potentials<R>(1);
  const CVector<R> v2 = side_potentials<R>(2);
  // u1 is the HV winding voltage.
  const C u1 = v1[0] - v1[1];
  // h is half the real ratio; each LV half sees h * u1.
  const R h = value_of<R>(k).real() * 0.5;
  const C z = value_of<R>(z2);
  const C zh(z.real() * 0.5, z.imag() * 0.5);
  // The current out of end a is its potential minus (centre + h u1), divided by half the
  // impedance. End b uses - h u1 because the halves are wound in opposite senses from the centre.
  const C ia = divide(C(v2[0] - (v2[2] + h * u1)), zh);
  const C ib = divide(C(v2[1] - (v2[2] - h * u1)), zh);
  // The HV current is the magnetising current plus the reflected load h (ia - ib).
  const C i1 = value_of<R>(ym) * u1 - h * (ia - ib);
  CVector<R> c1(2), c2(3);
  c1 << i1, -i1;
  // The centre port returns both half currents.
  c2 << ia, ib, -ia - ib;
  set_side_currents<R>(c1, c2);
}

void CenterTransformer::backward_step() { throw std::runtime_error(kNoTransformerBackwardForward); }

std::pair<double, double> CenterTransformer::compute_open_circuit_parameters(double uhv, double ulv,
                                                                             double sn) {
  const Complex ratio = k.get_value();
  const double theta = std::atan2(ratio.imag(), ratio.real());
  // ±uhv/2 puts uhv across the HV winding. ±ulv/2 at the ratio's angle puts ulv across a–b, and
  // the centre is held at 0.
  const auto [power, current] = run_test({{ports1[0], from_polar(uhv / 2, 0.0)},
                                          {ports1[1], -from_polar(uhv / 2, 0.0)},
                                          {ports2[0], from_polar(ulv / 2, theta)},
                                          {ports2[1], -from_polar(ulv / 2, theta)},
                                          {ports2[2], Complex(0.0, 0.0)}});
  // The current is divided by the rated HV current sn / uhv.
  return {power, current / (sn / uhv)};
}

std::pair<double, double> CenterTransformer::compute_short_circuit_parameters(double uhv, double ulv,
                                                                              double sn) {
  const double vsc = short_circuit_voltage(ulv, sn);
  // ±d puts uhv * vsc across the HV winding with every LV port at 0. For uhv = 20000 and vsc =
  // 0.05, d = 500 and the winding sees 1000.
  const double d = uhv * vsc * 0.5;
  const Complex zero(0.0, 0.0);
  const double power = run_test({{ports1[0], from_polar(d, 0.0)},
                                 {ports1[1], -from_polar(d, 0.0)},
                                 {ports2[0], zero},
                                 {ports2[1], zero},
                                 {ports2[2], zero}})
                           .first;
  return {power, vsc};
}
