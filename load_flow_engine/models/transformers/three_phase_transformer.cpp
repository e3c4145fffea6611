/*
 * Builds a three-phase transformer from its HV and LV winding letters and its clock number. The
 * constructor turns them into real 3×3 or 3×4 matrices: incidences from port potentials to winding
 * voltages, couplings between the two sides, and maps from winding currents back to port currents.
 * currents() then applies these matrices to the side potentials, both for plain doubles and for
 * the taped type. The open- and short-circuit tests impose balanced three-phase potentials through
 * run_three_phase_test, and the backward step throws.
 */
#include "models/transformers/three_phase_transformer.hpp"

#include "models/core/checks.hpp"

#include <algorithm>

namespace {

constexpr double kSqrt3 = 1.7320508075688772;
constexpr double kPi = 3.14159265358979323846;

using Matrix3d = Eigen::Matrix3d;

const Matrix3d& identity() {
  static const Matrix3d m = Matrix3d::Identity();
  return m;
}

/// The cyclic shift: (P x)_i = x_((i+1) mod 3).
const Matrix3d& shift() {
  // Row i picks x_(i+1), so (I - P) x gives x_i - x_(i+1) and (I - P^T) x gives x_i - x_(i-1).
  static const Matrix3d m = (Matrix3d() << 0, 1, 0, 0, 0, 1, 1, 0, 0).finished();
  return m;
}

/// Phase minus neutral, 3 x 4.
Eigen::MatrixXd phase_to_neutral() {
  Eigen::MatrixXd m(3, 4);
  // Each row is one phase minus the fourth port, the neutral.
  m << 1, 0, 0, -1, 0, 1, 0, -1, 0, 0, 1, -1;
  return m;
}

bool one_of(int clock, std::initializer_list<int> clocks) {
  return std::find(clocks.begin(), clocks.end(), clock) != clocks.end();
}

/// The side's port count for its winding: 3 for delta, 4 for wye or zigzag.
int winding_ports(const std::string& winding) { return winding == "D" || winding == "d" ? 3 : 4; }

/// Checks the winding names (HV first) and the port counts before anything is built.
int checked_n1(int n1, int n2, const std::string& whv, const std::string& wlv) {
  // The HV letter must be uppercase and the LV letter lowercase.
  if (whv != "D" && whv != "Y") throw std::runtime_error("Bad HV winding: " + shown_name(whv));
  if (wlv != "d" && wlv != "y" && wlv != "z") throw std::runtime_error("Bad LV winding: " + shown_name(wlv));
  // Used in the base initialiser, so bad counts throw before the Transformer base is built.
  if (n1 != winding_ports(whv))
    throw std::invalid_argument("n1 is " + std::to_string(n1) + ", the HV winding " + whv + " has " +
                                std::to_string(winding_ports(whv)) + " ports");
  if (n2 != winding_ports(wlv))
    throw std::invalid_argument("n2 is " + std::to_string(n2) + ", the LV winding " + wlv + " has " +
                                std::to_string(winding_ports(wlv)) + " ports");
  return n1;
}

/// A real matrix (double or taped) times a complex vector, entry by entry from 0.
template <class R, class M>
CVector<R> real_product(const M& m, const CVector<R>& v) {
  // Each entry of m is cast to R, so the same code serves double and taped matrices.
  CVector<R> out(m.rows());
  for (Eigen::Index i = 0; i < m.rows(); ++i) {
    std::complex<R> sum = complex_zero<R>();
    for (Eigen::Index j = 0; j < m.cols(); ++j) sum += R(m(i, j)) * v[j];
    out[i] = sum;
  }
  return out;
}

}  // namespace

ThreePhaseTransformer::ThreePhaseTransformer(int n1, int n2, const std::string& whv,
                                             const std::string& wlv, const Complex& z2,
                                             const Complex& ym, double k, int clock)
    : Transformer(checked_n1(n1, n2, whv, wlv), n2, z2, ym, Complex(k, 0.0)),
      clock(clock),
      whv(whv),
      wlv(wlv) {
  const Matrix3d& id = identity();
  const Matrix3d& p = shift();
  // Clocks 4 to 8 reverse the sign of the coupling.
  clock_sign = (clock >= 4 && clock <= 8) ? -1.0 : 1.0;

  if (whv == "D") {
    // Which way the delta closes depends on the clock. The transposed incidence maps winding
    // currents to port currents.
    hv_incidence = one_of(clock, {0, 4, 5, 6, 10, 11}) ? Matrix3d(id - p) : Matrix3d(id - p.transpose());
    hv_current_map = hv_incidence.transpose();
  } else {
    hv_incidence = phase_to_neutral();
    // For a wye winding, each winding current is its phase port's current.
    hv_current_map = id;
  }

  voltage_coupling = id;
  current_coupling = -id;
  lv_current_map = id;
  if (wlv == "d") {
    // The LV delta uses a different set of clocks than the HV delta for I - P.
    lv_incidence = one_of(clock, {0, 1, 2, 6, 7, 8}) ? Matrix3d(id - p) : Matrix3d(id - p.transpose());
    lv_current_map = lv_incidence.transpose();
  } else if (wlv == "y") {
    lv_incidence = phase_to_neutral();
    // Clocks 2 and 8 rotate the LV phases forward by one and flip the sign. Clocks 4 and 10 rotate
    // them back and also flip the sign.
    if (clock == 2 || clock == 8) {
      lv_incidence = p * phase_to_neutral();
      lv_current_map = p.transpose();
      clock_sign = -clock_sign;
    } else if (clock == 4 || clock == 10) {
      lv_incidence = p.transpose() * phase_to_neutral();
      lv_current_map = p;
      clock_sign = -clock_sign;
    }
  } else {
    lv_incidence = phase_to_neutral();
    // A zigzag winding takes each winding voltage and current as the difference of two phases, in
    // a direction set by the clock.
    if (one_of(clock, {0, 1, 2, 6, 7, 8})) {
      voltage_coupling = id - p.transpose();
      current_coupling = p - id;
    } else {
      voltage_coupling = id - p;
      current_coupling = p.transpose() - id;
    }
  }
  // The final sign is applied to both the voltage coupling and the LV current map.
  voltage_coupling *= clock_sign;
  lv_current_map *= clock_sign;
}

void ThreePhaseTransformer::compute_currents(bool ad) {
  if (ad)
    currents<ADScalar>();
  else
    currents<double>();
}

template <class R>
void ThreePhaseTransformer::currents() {
  using C = std::complex<R>;
  // Winding voltages on each side, from the port potentials.
  const CVector<R> u1 = real_product<R>(hv_incidence, side_potentials<R>(1));
  const CVector<R> u2 = real_product<R>(lv_incidence, side_potentials<R>(2));
  const C y = R(clock_sign) * divide(1.0, value_of<R>(z2));
  const R kr = value_of<R>(k).real();
  const Eigen::Matrix<R, 3, 3> q = voltage_coupling.cast<R>() * kr;
  const CVector<R> qu1 = real_product<R>(q, u1);
  CVector<R> i2w(3);
  // LV winding currents: y (u2 - k Q u1).
  for (int i = 0; i < 3; ++i) i2w[i] = y * (u2[i] - qu1[i]);
  const Eigen::Matrix<R, 3, 3> kc = current_coupling.cast<R>() * kr;
  // The LV current is reflected to the HV side through k times the current coupling.
  const CVector<R> load = real_product<R>(kc, i2w);
  const C ym_value = value_of<R>(ym);
  CVector<R> i1w(3);
  // The HV winding current is the magnetising current plus the reflected load.
  for (int i = 0; i < 3; ++i) i1w[i] = ym_value * u1[i] + load[i];
  set_side_currents<R>(real_product<R>(hv_current_map, i1w), real_product<R>(lv_current_map, i2w));
}

void ThreePhaseTransformer::backward_step() { throw std::runtime_error(kNoTransformerBackwardForward); }

std::pair<double, double> ThreePhaseTransformer::run_three_phase_test(const Complex (&hv)[3],
                                                                      const Complex (&lv)[3]) {
  TestPotentials writes;
  for (int i = 0; i < 3; ++i) {
    writes.emplace_back(ports1[i], hv[i]);
    writes.emplace_back(ports2[i], lv[i]);
  }
  // The neutral of a 4-port side is held at 0.
  if (n1() == 4) writes.emplace_back(ports1[3], Complex(0.0, 0.0));
  if (n2() == 4) writes.emplace_back(ports2[3], Complex(0.0, 0.0));
  return run_test(writes);
}

std::pair<double, double> ThreePhaseTransformer::compute_open_circuit_parameters(double uhv, double ulv,
                                                                                 double sn) {
  // Rotates the LV side by -clock × 30°: clock 1 gives -30°, and clock 11 gives -330°, the same as
  // +30°.
  const Complex r = std::exp(Complex(0.0, -static_cast<double>(clock) * kPi / 6.0));
  Complex hv[3], lv[3];
  for (int i = 0; i < 3; ++i) {
    const double angle = -2.0 * kPi * i / 3.0;
    // Balanced phase-to-neutral magnitudes uhv/√3, at angles 0°, -120° and -240°.
    hv[i] = from_polar(uhv / kSqrt3, angle);
    lv[i] = from_polar(ulv / kSqrt3, angle) * r;
  }
  const auto [power, current] = run_three_phase_test(hv, lv);
  // The current is divided by the rated current sn / (√3 uhv).
  return {power, current / (sn / (uhv * kSqrt3))};
}

std::pair<double, double> ThreePhaseTransformer::compute_short_circuit_parameters(double uhv, double ulv,
                                                                                  double sn) {
  // The factor passed is 3 for a delta LV winding and 1 otherwise.
  const double vsc = short_circuit_voltage(ulv, sn, wlv == "d" ? 3.0 : 1.0);
  // The HV phases get uhv * vsc / √3 while every LV port is held at 0.
  const double u = uhv * vsc / kSqrt3;
  Complex hv[3], lv[3];
  for (int i = 0; i < 3; ++i) {
    hv[i] = from_polar(u, -2.0 * kPi * i / 3.0);
    lv[i] = Complex(0.0, 0.0);
  }
  return {run_three_phase_test(hv, lv).first, vsc};
}
