/*
 * Exercises the single-phase, centre-tapped and three-phase transformer elements and one voltage
 * regulator through the helpers of test_support.hpp. Hand-derived formulas are checked against the
 * numeric laws, the open- and short-circuit test routines, the backward and forward steps, and the
 * taped AD law compared with the numeric one. For the three-phase element it fixes the winding
 * matrices of each vector group and clock and the error for each bad winding or port count. A last
 * test checks that adding one offset to every node potential leaves every winding law's currents
 * unchanged.
 */
#include "test_support.hpp"
#include "models/transformers/center_transformer.hpp"
#include "models/transformers/single_transformer.hpp"
#include "models/transformers/single_voltage_regulator.hpp"
#include "models/transformers/three_phase_transformer.hpp"

#include <functional>
#include <memory>

namespace {

// Converts between line-to-line and phase voltages: delta windings see the first, wye windings the
// second.
constexpr double kSqrt3 = 1.7320508075688772;

// Sums v over the half-open range [from, to), so sum_of(c, 0, 3) adds the three HV phase currents
// of a four-port side.
Complex sum_of(const std::vector<Complex>& v, std::size_t from, std::size_t to) {
  Complex s(0, 0);
  for (std::size_t k = from; k < to; ++k) s += v[k];
  return s;
}

}  // namespace

// ---------------------------------------------------------------- single-phase

TEST(SingleTransformer, IdealRatio) {
  // With z2 = 1, ym = 0 and k = 0.5, an LV voltage of 115 = 0.5 * 230 matches the ratio and no
  // port draws current.
  SingleTransformer t({1, 0}, {0, 0}, {0.5, 0});
  set_potentials(t, {{230, 0}, {0, 0}, {115, 0}, {0, 0}});
  t.compute_currents(false);
  for (const Complex& c : port_currents(t)) expect_complex_near(c, {0, 0});

  // Raising the LV side to 116 gives i2 = (116 - 0.5 * 230) / 1 = 1 at port 2, and the HV side
  // carries ym * 230 - conj(k) * i2 = -0.5 at port 0.
  set_potentials(t, {{230, 0}, {0, 0}, {116, 0}, {0, 0}});
  t.compute_currents(false);
  const std::vector<Complex> expected = {{-0.5, 0}, {0.5, 0}, {1, 0}, {-1, 0}};
  for (int k = 0; k < 4; ++k) expect_complex_near(t.ports[k].current, expected[k]);
}

TEST(SingleTransformer, ComplexRatioIsConjugatedOnTheHvSide) {
  // The HV winding sees u1 = (260 + 5i) - (30 + 5i) = 230 and the LV side is at zero, so i2 = -k *
  // u1 / z2, and the HV current ym * u1 - conj(k) * i2 holds |k|^2, which a non-conjugated k would
  // not give.
  const Complex z2(0.1, 0.2), ym(1e-4, -2e-4), k = std::polar(0.5, 0.1);
  SingleTransformer t(z2, ym, k);
  set_potentials(t, {{260, 5}, {30, 5}, {0, 0}, {0, 0}});
  t.compute_currents(false);
  const Complex u1(230, 0);
  expect_complex_near(t.ports[2].current, -k * u1 / z2);
  expect_complex_near(t.ports[0].current, ym * u1 + std::norm(k) * u1 / z2);
  expect_complex_near(t.ports[1].current, -t.ports[0].current);
}

TEST(SingleTransformer, OpenAndShortCircuitTests) {
  const double uhv = 20000, ulv = 400, sn = 160e3, g = 1e-6, b = 5e-6;
  // k = 400 / 20000 = 0.02, the ratio that makes the LV side draw nothing in the open-circuit
  // test.
  const Complex z2(0.01, 0.03), ym(g, -b), k(ulv / uhv, 0);
  // The LV winding is set at the rated voltage turned by the ratio's angle. With
  // |k| = ulv / uhv no LV current flows and the test measures the shunt branch; with
  // another ratio the LV side draws current, which the HV side's power includes
  // through the ratio but the LV ports' own power does not enter.
  const struct {
    const char* what;
    Complex k;
  } open_cases[] = {{"matched real ratio", k}, {"matched complex ratio", std::polar(ulv / uhv, 0.3)},
                    {"mismatched ratio", 1.01 * k}};
  for (const auto& c : open_cases) {
    SCOPED_TRACE(c.what);
    SingleTransformer t(z2, ym, c.k);
    const auto [p0, i0] = t.compute_open_circuit_parameters(uhv, ulv, sn);
    // The open-circuit test writes the LV potential at the rated LV voltage turned by the ratio's
    // angle; with |k| = ulv / uhv this equals k * uhv, so i2 below is zero.
    const Complex lv = std::polar(ulv, std::arg(c.k));
    const Complex i2 = (lv - c.k * uhv) / z2;
    // Expected HV current: shunt current at uhv minus the LV current referred through the
    // conjugated ratio.
    const Complex i1 = ym * uhv - std::conj(c.k) * i2;
    // p0 is the active power the HV side takes, and i0 is |i1| in per unit of the rated current sn
    // / uhv.
    EXPECT_NEAR(p0, uhv * i1.real(), 1e-9 * std::abs(uhv * i1));
    EXPECT_NEAR(i0, std::abs(i1) * uhv / sn, 1e-9 * i0);
    // Only the two matched ratios enter here, where the test reduces to the shunt branch: p0 = g *
    // uhv^2 and i0 = |ym| * uhv^2 / sn.
    if (std::abs(std::abs(c.k) - ulv / uhv) < 1e-15) {
      EXPECT_NEAR(p0, g * uhv * uhv, 1e-9 * g * uhv * uhv);
      EXPECT_NEAR(i0, std::abs(ym) * uhv * uhv / sn, 1e-12);
    } else {
      // For 1.01 * k, k * uhv = 404 against lv = 400, so i2 = -4 / z2, about 126 A since |z2| is
      // about 0.0316.
      EXPECT_GT(std::abs(t.ports[2].current), 1.0);
    }
    // The test leaves its potentials on the nodes: uhv on the HV phase, zero on both neutral
    // ports, lv on the LV phase.
    const std::vector<Complex> written = {{uhv, 0}, {0, 0}, lv, {0, 0}};
    for (int k2 = 0; k2 < 4; ++k2) expect_complex_near(t.get_port_potential(k2), written[k2], 1e-15);
  }

  SingleTransformer t(z2, ym, k);

  const auto [psc, vsc] = t.compute_short_circuit_parameters(uhv, ulv, sn);
  // vsc is |z2| in per unit of the LV base ulv^2 / sn; here 160e3 / 400^2 = 1, so vsc is about
  // 0.0316.
  EXPECT_DOUBLE_EQ(vsc, std::abs(z2) * sn / (ulv * ulv));
  // The short-circuit test applies vsc * uhv, about 632 V, to the HV side with the LV shorted, so
  // the power is that voltage squared times the shunt conductance plus the series conductance
  // referred through |k|^2.
  const double u = vsc * uhv;
  EXPECT_NEAR(psc, u * u * (ym.real() + std::norm(k) * (1.0 / z2).real()), 1e-9 * psc);
}

TEST(SingleTransformer, TestsWriteThroughToABoundSolver) {
  SingleTransformer t({0.01, 0.03}, {1e-6, -5e-6}, {0.02, 0});
  // Binding the element to a tape makes the tests' potential writes reach the bound entries as
  // well as the quantities' own values.
  ElementTape bound(t);
  t.compute_open_circuit_parameters(20000, 400, 160e3);
  const BoundComplex& lv = t.ports[2].connection->potential;
  // After the open-circuit test the LV node reads 400 both through get_value and as its own value.
  EXPECT_EQ(lv.get_value(), Complex(400, 0));
  EXPECT_EQ(lv.own_value(), Complex(400, 0));

  const double vsc = t.compute_short_circuit_parameters(20000, 400, 160e3).second;
  const BoundComplex& hv = t.ports[0].connection->potential;
  // The short-circuit test wrote the HV voltage into the solver's first two entries, and the
  // shorted LV node now reads zero.
  EXPECT_EQ(Complex(bound.values[0], bound.values[1]), Complex(vsc * 20000, 0));  // the solver's entries
  EXPECT_EQ(hv.own_value(), Complex(vsc * 20000, 0));
  EXPECT_EQ(lv.get_value(), Complex(0, 0));
}

// The tests write the reference node's own value, which still reads 0: with the HV
// phase port on it, the HV side takes no power and only the LV winding drives currents.
TEST(SingleTransformer, TestsOnAReferenceNode) {
  const double uhv = 20000, ulv = 400, sn = 160e3;
  const Complex z2(0.01, 0.03), ym(1e-6, -5e-6), k(ulv / uhv, 0);
  SingleTransformer t(z2, ym, k);
  // Marks the HV phase node as the potential reference, so its reads give zero whatever the tests
  // write.
  t.ports[0].connection->reference = true;
  const BoundComplex& hv = t.ports[0].connection->potential;

  const auto [p0, i0] = t.compute_open_circuit_parameters(uhv, ulv, sn);
  EXPECT_EQ(hv.own_value(), Complex(uhv, 0));
  EXPECT_EQ(t.get_port_potential(0), Complex(0, 0));
  EXPECT_EQ(p0, 0.0);
  // With the HV side at zero, i2 = ulv / z2 and the HV current is -conj(k) * ulv / z2, whose
  // magnitude sets i0 while p0 stays zero.
  EXPECT_NEAR(i0, std::abs(std::conj(k) * ulv / z2) * uhv / sn, 1e-12 * i0);

  const auto [psc, vsc] = t.compute_short_circuit_parameters(uhv, ulv, sn);
  EXPECT_EQ(hv.own_value(), Complex(vsc * uhv, 0));
  EXPECT_EQ(psc, 0.0);
  // The short-circuit test shorts the LV side and the HV side reads zero, so nothing drives any
  // current.
  for (const Complex& c : port_currents(t)) EXPECT_EQ(c, Complex(0, 0));
}

TEST(SingleTransformer, TapedLawAndJacobian) {
  SingleTransformer t({0.1, 0.2}, {1e-3, -2e-3}, std::polar(0.5, 0.1));
  set_potentials(t, {{230, 3}, {1, -2}, {112, 14}, {0.5, 0.5}});
  // The potentials are set before taping, so the comparison of taped and numeric laws happens at
  // this off-nominal point.
  ElementTape tape(t);
  tape.expect_matches_numeric();
}

TEST(SingleTransformer, BackwardStep) {
  const Complex ym(1e-3, -2e-3), k = std::polar(0.5, 0.1);
  SingleTransformer t({0.1, 0.2}, ym, k);
  // Two fixed-current loads of 3 - 1i and 1 + 2i, joined onto one LV node below, draw 4 + 1i in
  // total.
  FixedCurrents loads(2);
  loads.ports[0].current = {3, -1};
  loads.ports[1].current = {1, 2};
  t.connect_side(loads, {{0, 0}}, false);
  loads.connect_ports(std::vector<int>{0, 1}.data(), 2);  // both load ports on that node
  set_potentials(t, {{230, 3}, {1, -2}});
  t.backward_step();
  // The backward step takes the LV winding current as the negated load sum, -(4 + 1i).
  const Complex i2(-4, -1);
  expect_complex_near(t.ports[2].current, i2);
  expect_complex_near(t.ports[3].current, -i2);
  // HV voltage (230 + 3i) - (1 - 2i) = 229 + 5i gives the shunt current, and the LV current comes
  // back through conj(k).
  const Complex i1 = ym * Complex(229, 5) - std::conj(k) * i2;
  expect_complex_near(t.ports[0].current, i1);
  expect_complex_near(t.ports[1].current, -i1);
}

TEST(SingleTransformer, ForwardStep) {
  const Complex z2(0.1, 0.2), k = std::polar(0.5, 0.1);
  SingleTransformer t(z2, {0, 0}, k);
  set_potentials(t, {{230, 0}, {0, 0}, {100, 0}, {1, 1}});
  t.ports[2].current = {2, -1};
  // ym is zero; the forward step sets the LV phase potential to the neutral's 1 + 1i plus z2 * i2
  // = 0.4 + 0.3i plus k * 230.
  const Complex expected = Complex(1, 1) + z2 * Complex(2, -1) + k * Complex(230, 0);
  // The step returns the larger component change of the LV phase potential from its old 100 + 0i;
  // a second call finds no change and returns 0.
  EXPECT_DOUBLE_EQ(t.forward_step(), std::max(std::abs(expected.real() - 100), std::abs(expected.imag())));
  EXPECT_EQ(t.get_port_potential(2), expected);
  EXPECT_EQ(t.forward_step(), 0.0);
}

// ---------------------------------------------------------------- centre-tapped

TEST(CenterTransformer, OpenCircuitDrawsNoLvCurrent) {
  // k = 460 / 20000 matches the ratio, so the three LV ports carry no current and p0 is g * uhv^2.
  const double uhv = 20000, ulv = 460, sn = 50e3;
  CenterTransformer t({0.02, 0.04}, {1e-6, -4e-6}, ulv / uhv);
  const auto [p0, i0] = t.compute_open_circuit_parameters(uhv, ulv, sn);
  for (int k = 2; k < 5; ++k) expect_complex_near(t.ports[k].current, {0, 0}, 1e-12);
  EXPECT_NEAR(p0, 1e-6 * uhv * uhv, 1e-9);
  EXPECT_NEAR(i0, std::abs(Complex(1e-6, -4e-6)) * uhv * uhv / sn, 1e-12);
  // The HV winding is driven symmetrically, +uhv/2 and -uhv/2, so its voltage is uhv.
  EXPECT_EQ(t.get_port_potential(0), Complex(uhv / 2, 0));
  EXPECT_EQ(t.get_port_potential(1), Complex(-uhv / 2, 0));
}

TEST(CenterTransformer, ShortCircuitTest) {
  const double uhv = 20000, ulv = 460, sn = 50e3, k = ulv / uhv;
  const Complex z2(0.02, 0.04), ym(1e-6, -4e-6);
  CenterTransformer t(z2, ym, k);
  const auto [psc, vsc] = t.compute_short_circuit_parameters(uhv, ulv, sn);
  EXPECT_DOUBLE_EQ(vsc, std::abs(z2) * sn / (ulv * ulv));
  const double u = vsc * uhv;
  EXPECT_NEAR(psc, u * u * (ym.real() + k * k * (1.0 / z2).real()), 1e-9 * psc);
  // The centre port's current closes the LV side: it is minus the sum of the two outer ports'
  // currents.
  expect_complex_near(t.ports[4].current, -t.ports[2].current - t.ports[3].current);
}

TEST(CenterTransformer, LawUsesTheRealPartOfAComplexRatio) {
  CenterTransformer t({0.02, 0.04}, {1e-6, -4e-6}, 0.023);
  set_potentials(t, {{10000, 0}, {-10000, 0}, {231, 2}, {-229, -1}, {0.5, 0}});
  t.compute_currents(false);
  const std::vector<Complex> real_ratio = port_currents(t);
  // Only the imaginary part of the ratio changes, and the currents stay identical, so the law
  // reads only the real part of k.
  t.update_transformer_parameters({0.02, 0.04}, {1e-6, -4e-6}, {0.023, 0.01});
  t.compute_currents(false);
  EXPECT_EQ(port_currents(t), real_ratio);

  // The open-circuit test still turns the LV potentials, ±230 = ±460/2, by the complex ratio's
  // angle.
  const double theta = std::atan2(0.01, 0.023);
  t.compute_open_circuit_parameters(20000, 460, 50e3);
  expect_complex_near(t.get_port_potential(2), std::polar(230.0, theta));
  expect_complex_near(t.get_port_potential(3), -std::polar(230.0, theta));
}

TEST(CenterTransformer, TapedLawAndJacobian) {
  CenterTransformer t({0.02, 0.04}, {1e-3, -4e-3}, 0.5);
  set_potentials(t, {{200, 3}, {-190, 1}, {101, 2}, {-96, -1}, {0.5, 0.2}});
  ElementTape tape(t);
  tape.expect_matches_numeric();
}

// ---------------------------------------------------------------- three-phase

namespace {

using Rows = std::vector<std::vector<double>>;

// Builds a dense matrix from equal-length rows; the column count comes from the first row, so rows
// must not be empty.
Eigen::MatrixXd from_rows(const Rows& rows) {
  Eigen::MatrixXd m(rows.size(), rows[0].size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (std::size_t j = 0; j < rows[i].size(); ++j) m(i, j) = rows[i][j];
  return m;
}

const Rows kI = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
const Rows kMinusI = {{-1, 0, 0}, {0, -1, 0}, {0, 0, -1}};
// Rows a-b, b-c, c-a: identity minus a cyclic shift; kIMinusPt below is its transpose, a-c, b-a,
// c-b.
const Rows kIMinusP = {{1, -1, 0}, {0, 1, -1}, {-1, 0, 1}};
const Rows kIMinusPt = {{1, 0, -1}, {-1, 1, 0}, {0, -1, 1}};
// Each phase minus the fourth port, the neutral.
const Rows kN = {{1, 0, 0, -1}, {0, 1, 0, -1}, {0, 0, 1, -1}};

// "D" and "d" get 3 ports; every other string, including bad windings, gets 4.
int ports_of(const std::string& winding) { return winding == "D" || winding == "d" ? 3 : 4; }

ThreePhaseTransformer make(const std::string& whv, const std::string& wlv, int clock, Complex z2 = {0.01, 0.03},
                           Complex ym = {0, 0}, double k = 0.02) {
  return ThreePhaseTransformer(ports_of(whv), ports_of(wlv), whv, wlv, z2, ym, k, clock);
}

}  // namespace

TEST(ThreePhaseTransformer, WindingMatrices) {
  struct Case {
    const char* whv;
    const char* wlv;
    int clock;
    Rows hv_incidence, hv_current_map, lv_incidence, lv_current_map, voltage_coupling, current_coupling;
    double clock_sign;
  };
  // In every case clock_sign is -1 exactly where voltage_coupling is kMinusI, and current_coupling
  // is kMinusI for every non-zigzag LV winding.
  const Case cases[] = {
      {"D", "y", 11, kIMinusP, kIMinusPt, kN, kI, kI, kMinusI, 1},
      {"D", "y", 1, kIMinusPt, kIMinusP, kN, kI, kI, kMinusI, 1},
      {"D", "y", 5, kIMinusP, kIMinusPt, kN, kMinusI, kMinusI, kMinusI, -1},
      {"D", "y", 7, kIMinusPt, kIMinusP, kN, kMinusI, kMinusI, kMinusI, -1},
      {"Y", "y", 0, kN, kI, kN, kI, kI, kMinusI, 1},
      {"Y", "y", 6, kN, kI, kN, kMinusI, kMinusI, kMinusI, -1},
      {"Y", "y", 2, kN, kI, {{0, 1, 0, -1}, {0, 0, 1, -1}, {1, 0, 0, -1}}, {{0, 0, -1}, {-1, 0, 0}, {0, -1, 0}},
       kMinusI, kMinusI, -1},
      {"Y", "y", 4, kN, kI, {{0, 0, 1, -1}, {1, 0, 0, -1}, {0, 1, 0, -1}}, {{0, 1, 0}, {0, 0, 1}, {1, 0, 0}}, kI,
       kMinusI, 1},
      {"Y", "y", 8, kN, kI, {{0, 1, 0, -1}, {0, 0, 1, -1}, {1, 0, 0, -1}}, {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}}, kI,
       kMinusI, 1},
      {"Y", "y", 10, kN, kI, {{0, 0, 1, -1}, {1, 0, 0, -1}, {0, 1, 0, -1}}, {{0, -1, 0}, {0, 0, -1}, {-1, 0, 0}},
       kMinusI, kMinusI, -1},
      {"Y", "z", 11, kN, kI, kN, kI, kIMinusP, {{-1, 0, 1}, {1, -1, 0}, {0, 1, -1}}, 1},
      {"D", "z", 0, kIMinusP, kIMinusPt, kN, kI, kIMinusPt, {{-1, 1, 0}, {0, -1, 1}, {1, 0, -1}}, 1},
      {"D", "d", 0, kIMinusP, kIMinusPt, kIMinusP, kIMinusPt, kI, kMinusI, 1},
      {"Y", "d", 1, kN, kI, kIMinusP, kIMinusPt, kI, kMinusI, 1},
      {"Y", "d", 11, kN, kI, kIMinusPt, kIMinusP, kI, kMinusI, 1},
      {"D", "y", 13, kIMinusPt, kIMinusP, kN, kI, kI, kMinusI, 1},  // outside 0..11
      {"D", "y", -1, kIMinusPt, kIMinusP, kN, kI, kI, kMinusI, 1},
  };
  // Clocks 13 and -1 are expected to give the same matrices as clock 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.whv) + c.wlv + std::to_string(c.clock));
    const ThreePhaseTransformer t = make(c.whv, c.wlv, c.clock);
    EXPECT_EQ(t.hv_incidence, from_rows(c.hv_incidence));
    // The maps are wrapped in dense MatrixXd so they compare element by element with the expected
    // rows.
    EXPECT_EQ(Eigen::MatrixXd(t.hv_current_map), from_rows(c.hv_current_map));
    EXPECT_EQ(t.lv_incidence, from_rows(c.lv_incidence));
    EXPECT_EQ(Eigen::MatrixXd(t.lv_current_map), from_rows(c.lv_current_map));
    EXPECT_EQ(Eigen::MatrixXd(t.voltage_coupling), from_rows(c.voltage_coupling));
    EXPECT_EQ(Eigen::MatrixXd(t.current_coupling), from_rows(c.current_coupling));
    EXPECT_EQ(t.clock_sign, c.clock_sign);
  }
}

TEST(ThreePhaseTransformer, BadWindingsAndPortCounts) {
  struct Case {
    int n1, n2;
    const char* whv;
    const char* wlv;
    const char* message;  // nullptr: a port-count error
  };
  // HV windings are only "D" or "Y" and LV only "d", "y" or "z"; bad windings raise runtime_error
  // with the exact message even when the port counts are wrong too, while port counts that do not
  // match the windings raise invalid_argument.
  const Case cases[] = {
      {3, 4, "d", "y", "Bad HV winding: d"},   {3, 4, "DY", "y", "Bad HV winding: DY"},
      {4, 4, "YN", "y", "Bad HV winding: YN"}, {-1, 0, "X", "Y", "Bad HV winding: X"},
      {3, 4, "D", "Y", "Bad LV winding: Y"},   {3, 4, "D", "yn", "Bad LV winding: yn"},
      {4, 4, "D", "y", nullptr},               {3, 3, "D", "y", nullptr},
      {3, 4, "D", "d", nullptr},               {-3, 4, "D", "y", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.whv) + "/" + c.wlv);
    try {
      // Any other exception type escapes the loop and fails the test.
      ThreePhaseTransformer(c.n1, c.n2, c.whv, c.wlv, {0.01, 0.03}, {0, 0}, 0.02, 11);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      ASSERT_NE(c.message, nullptr) << e.what();
      EXPECT_STREQ(e.what(), c.message);
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(c.message, nullptr) << e.what();
    }
  }
  // A two-character "y" followed by a null is rejected, so the whole string is compared, not its
  // C-string prefix.
  EXPECT_THROW(make("D", std::string("y\0", 2), 11), std::runtime_error);
}

// With the ratio of the LV to the HV winding voltage and no shunt admittance, the
// open-circuit test draws no current at all for the matching clocks.
TEST(ThreePhaseTransformer, MatchedOpenCircuitDrawsNoCurrent) {
  const double uhv = 20000, ulv = 400, sn = 160e3;
  // Winding voltage: D the HV line voltage, Y its phase voltage, d the LV line voltage, y its
  // phase voltage, and z (anything else) a third of the LV line voltage.
  const auto winding_voltage = [&](const std::string& w) {
    if (w == "D") return uhv;
    if (w == "Y") return uhv / kSqrt3;
    if (w == "d") return ulv;
    return w == "y" ? ulv / kSqrt3 : ulv / 3;
  };
  struct Group {
    std::vector<std::pair<const char*, const char*>> windings;
    std::vector<int> clocks;
  };
  // Even clocks are paired with Dd, Yy and Dz, odd clocks 1, 5, 7 and 11 with Dy, Yd and Yz.
  const Group groups[] = {{{{"D", "d"}, {"Y", "y"}, {"D", "z"}}, {0, 2, 4, 6, 8, 10}},
                          {{{"D", "y"}, {"Y", "d"}, {"Y", "z"}}, {1, 5, 7, 11}}};
  for (const Group& g : groups)
    for (const auto& [whv, wlv] : g.windings)
      for (int clock : g.clocks) {
        SCOPED_TRACE(std::string(whv) + wlv + std::to_string(clock));
        // For Dy the ratio is (400 / √3) / 20000, about 0.01155.
        ThreePhaseTransformer t = make(whv, wlv, clock, {0.01, 0.03}, {0, 0}, winding_voltage(wlv) / winding_voltage(whv));
        const auto [p0, i0] = t.compute_open_circuit_parameters(uhv, ulv, sn);
        EXPECT_NEAR(p0, 0.0, 1e-6);
        EXPECT_NEAR(i0, 0.0, 1e-12);
        for (const Complex& c : port_currents(t)) EXPECT_LT(std::abs(c), 1e-8);
      }
}

TEST(ThreePhaseTransformer, OpenCircuitMeasuresTheShuntBranch) {
  const double uhv = 20000, ulv = 400, sn = 160e3, g = 1e-6;
  const Complex ym(g, -5e-6);
  // Delta windings see the line-to-line voltage, wye windings the phase voltage.
  ThreePhaseTransformer dyn = make("D", "y", 11, {0.01, 0.03}, ym, ulv / (kSqrt3 * uhv));
  // Three delta windings each see uhv, so power and current are three times the single-winding
  // shunt values.
  auto [p_d, i_d] = dyn.compute_open_circuit_parameters(uhv, ulv, sn);
  EXPECT_NEAR(p_d, 3 * g * uhv * uhv, 1e-6 * p_d);
  EXPECT_NEAR(i_d, 3 * std::abs(ym) * uhv * uhv / sn, 1e-9 * i_d);

  ThreePhaseTransformer yyn = make("Y", "y", 0, {0.01, 0.03}, ym, ulv / uhv);
  // Joins the neutral and phase a onto one node to show the order of the test's writes.
  yyn.connect_ports(std::vector<int>{3, 0}.data(), 2);  // neutral and phase a on one node
  auto [p_y, i_y] = yyn.compute_open_circuit_parameters(uhv, ulv, sn);
  EXPECT_EQ(yyn.get_port_potential(0), Complex(0, 0));  // the neutral is written last
  yyn.disconnect();
  ThreePhaseTransformer plain = make("Y", "y", 0, {0.01, 0.03}, ym, ulv / uhv);
  std::tie(p_y, i_y) = plain.compute_open_circuit_parameters(uhv, ulv, sn);
  // Three wye windings each at uhv/√3 take 3 * g * uhv^2 / 3 = g * uhv^2.
  EXPECT_NEAR(p_y, g * uhv * uhv, 1e-6 * p_y);
  EXPECT_NEAR(i_y, std::abs(ym) * uhv * uhv / sn, 1e-9 * i_y);
  const std::vector<Complex> c = port_currents(plain);
  expect_complex_near(c[3], -sum_of(c, 0, 3));  // the HV neutral closes the side
  // Phase b's potential is the phase voltage turned by -120°, on both sides.
  expect_complex_near(plain.get_port_potential(1), std::polar(uhv / kSqrt3, -2 * M_PI / 3));
  expect_complex_near(plain.get_port_potential(5), std::polar(ulv / kSqrt3, -2 * M_PI / 3));
}

TEST(ThreePhaseTransformer, ShortCircuitVoltageOfDeltaLvSideUsesAThird) {
  const Complex z2(0.01, 0.03);
  const double uhv = 20000, ulv = 400, sn = 160e3;
  ThreePhaseTransformer dd = make("D", "d", 0, z2), dy = make("D", "y", 11, z2);
  // A delta LV winding divides |z2| by 3 in the short-circuit voltage.
  EXPECT_DOUBLE_EQ(dd.compute_short_circuit_parameters(uhv, ulv, sn).second, std::abs(z2) / 3 * sn / (ulv * ulv));
  const auto [psc, vsc] = dy.compute_short_circuit_parameters(uhv, ulv, sn);
  EXPECT_DOUBLE_EQ(vsc, std::abs(z2) * sn / (ulv * ulv));
  EXPECT_GT(psc, 0.0);
  // The four LV ports of Dy, numbered 3 to 6 after the three delta HV ports, are all shorted to
  // zero.
  for (int k = 3; k < 7; ++k) EXPECT_EQ(dy.get_port_potential(k), Complex(0, 0));
}

TEST(ThreePhaseTransformer, TapedLawAndJacobian) {
  for (const auto& [whv, wlv, clock] : {std::tuple{"D", "y", 11}, std::tuple{"Y", "z", 11}, std::tuple{"Y", "d", 5},
                                        std::tuple{"D", "d", 6}}) {
    SCOPED_TRACE(std::string(whv) + wlv + std::to_string(clock));
    ThreePhaseTransformer t = make(whv, wlv, clock, {0.01, 0.03}, {1e-4, -3e-4}, 0.02);
    const std::vector<Complex> v = {{11000, 30}, {-5600, -9500}, {-5500, 9600}, {12, -3},
                                    {231, 2},    {-114, -200},   {-117, 199},   {1.5, 0.5}};
    // v holds four HV then four LV potentials; a delta HV side skips v[3], so its port 3 takes
    // v[4], the first LV value.
    for (int k = 0; k < t.nb_ports(); ++k) t.ports[k].connection->potential.set_value(v[k < t.n1() ? k : 4 + k - t.n1()]);
    ElementTape tape(t);
    tape.expect_matches_numeric();
  }
}

TEST(ThreePhaseTransformer, UpdateReachesABoundSolver) {
  ThreePhaseTransformer t = make("D", "y", 11);
  ElementTape bound(t);
  t.update_transformer_parameters({0.02, 0.05}, {1e-6, -2e-6}, {0.03, 0});
  // Parameters are pushed as z2, ym and k, each split into real and imaginary parts.
  EXPECT_EQ(bound.parameters(), (std::vector<double>{0.02, 0.05, 1e-6, -2e-6, 0.03, 0}));
}

TEST(Transformers, StepsWithoutBackwardForwardMethod) {
  CenterTransformer center({0.02, 0.04}, {0, 0}, 0.5);
  ThreePhaseTransformer three = make("D", "y", 11);
  for (Element* e : {static_cast<Element*>(&center), static_cast<Element*>(&three)}) {
    e->ports[0].current = {1, 2};
    try {
      e->backward_step();
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
      // Failing backward steps leave port currents untouched, and forward_step is a no-op
      // returning 0.
      EXPECT_STREQ(error.what(), "2 No backward-forward method has been defined for transformers yet.");
    }
    EXPECT_EQ(e->ports[0].current, Complex(1, 2));
    EXPECT_EQ(e->forward_step(), 0.0);
  }
}

// Every winding law reads only differences of potentials: raising every node by the same
// amount changes no current, whatever the winding connection.
TEST(Transformers, ShiftingEveryPotentialLeavesTheCurrents) {
  using Make = std::function<std::unique_ptr<Element>()>;
  const Complex z2(0.01, 0.03), ym(1e-3, -3e-3);
  const std::vector<std::pair<const char*, Make>> cases = {
      {"single", [&] { return std::make_unique<SingleTransformer>(z2, ym, std::polar(0.5, 0.1)); }},
      {"centre", [&] { return std::make_unique<CenterTransformer>(z2, ym, 0.5); }},
      {"Dyn11", [&] { return std::make_unique<ThreePhaseTransformer>(3, 4, "D", "y", z2, ym, 0.5, 11); }},
      {"Yzn11", [&] { return std::make_unique<ThreePhaseTransformer>(4, 4, "Y", "z", z2, ym, 0.5, 11); }},
      {"Yd5", [&] { return std::make_unique<ThreePhaseTransformer>(4, 3, "Y", "d", z2, ym, 0.5, 5); }},
      {"Dd6", [&] { return std::make_unique<ThreePhaseTransformer>(3, 3, "D", "d", z2, ym, 0.5, 6); }},
      {"regulator", [&] { return std::make_unique<SingleVoltageRegulator>(z2, ym, 230, 0.1, 100, 0.3); }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    std::unique_ptr<Element> e = make();
    std::vector<Complex> before;
    // The first pass records currents at zero offset; the second adds 40 - 7i to every node and
    // expects the same currents to 1e-10.
    for (const Complex offset : {Complex(0, 0), Complex(40, -7)}) {
      for (int k = 0; k < e->nb_ports(); ++k)
        e->ports[k].connection->potential.set_value(std::polar(100.0 + 10 * k, 1.3 * k) + offset);
      e->compute_currents(false);
      if (before.empty()) {
        before = port_currents(*e);
        continue;
      }
      for (int k = 0; k < e->nb_ports(); ++k) expect_complex_near(e->ports[k].current, before[k], 1e-10);
    }
  }
}
