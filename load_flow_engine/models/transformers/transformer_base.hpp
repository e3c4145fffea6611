#pragma once
// Transformers: two-sided branches, side 1 the HV winding side, side 2 the LV side.
// Every winding pair has a series impedance z2 on the LV side, a shunt admittance ym
// across the HV winding and an ideal ratio k; the three are dynamic parameters.
#include "models/lines/line.hpp"

#include <utility>

/// The message of the transformers that have no backward-forward method.
inline constexpr const char* kNoTransformerBackwardForward =
    "2 No backward-forward method has been defined for transformers yet.";

/// r (cos t, sin t), formed as std::polar forms it but without its precondition
/// r >= 0: the test voltages are not validated.
inline Complex from_polar(double r, double t) { return {r * std::cos(t), r * std::sin(t)}; }

class TransformerBase : public Branch {
 public:
  TransformerBase(int n1, int n2, const Complex& z2, const Complex& ym, const Complex& k);

  void push_parameters(std::vector<double>& values) override;
  void bind_parameters(const ADVector& ad_values, Eigen::VectorXd& values, int& index) override;

  /// The no-load test: (active power taken by the HV side, HV port-0 current over the
  /// rated current). Leaves the test potentials and currents in place.
  virtual std::pair<double, double> compute_open_circuit_parameters(double uhv, double ulv, double sn) = 0;
  /// The short-circuit test: (active power taken by the HV side, short-circuit voltage
  /// as a fraction of the rated voltage).
  virtual std::pair<double, double> compute_short_circuit_parameters(double uhv, double ulv, double sn) = 0;

  void update_transformer_parameters(const Complex& z2, const Complex& ym, const Complex& k);

  BoundComplex z2;
  BoundComplex ym;
  BoundComplex k;

 protected:
  /// The test potentials, written one port after the other (a later write to a shared
  /// node wins).
  using TestPotentials = std::vector<std::pair<Port*, Complex>>;
  /// Writes the test potentials, computes the numeric currents and returns the active
  /// power taken by side 1 and the modulus of side-1 port 0's current.
  std::pair<double, double> run_test(const TestPotentials& potentials);
  /// The short-circuit voltage |z2| * sn / ulv^2, with |z2| divided by `divisor`.
  double short_circuit_voltage(double ulv, double sn, double divisor = 1.0) const;
};

/// Family base of the transformer kinds; adds nothing to TransformerBase.
template <class T>
class Transformer : public TransformerBase {
 public:
  using TransformerBase::TransformerBase;
};

// ---- The single-phase winding pair, shared with the voltage regulator ----

/// Port currents of a single-phase winding pair (2 ports per side) with complex ratio
/// `ratio`, LV admittance y2 = 1 / z2 and HV shunt admittance ym:
/// I2 = y2 (U2 - ratio U1), I1 = ym U1 - conj(ratio) I2.
template <class R>
void single_phase_currents(Branch& branch, const std::complex<R>& ratio, const std::complex<R>& y2,
                           const std::complex<R>& ym) {
  const CVector<R> v1 = branch.side_potentials<R>(1);
  const CVector<R> v2 = branch.side_potentials<R>(2);
  const std::complex<R> u1 = v1[0] - v1[1];
  const std::complex<R> u2 = v2[0] - v2[1];
  const std::complex<R> i2 = y2 * (u2 - ratio * u1);
  const std::complex<R> i1 = ym * u1 - std::conj(ratio) * i2;
  CVector<R> c1(2), c2(2);
  c1 << i1, -i1;
  c2 << i2, -i2;
  branch.set_side_currents<R>(c1, c2);
}

/// Backward step of a single-phase winding pair: side-2 port 0 balances its node and
/// the HV side follows from it.
void single_phase_backward(Branch& branch, const Complex& ratio, const Complex& ym);
