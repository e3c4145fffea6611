/*
 * Tests six constant loads: admittance, current and power laws, each as a star and as a delta. A
 * table of factories and update functions lets most tests loop over all six. Each test sets node
 * potentials, computes currents, and checks them against the law. It recovers each phase's value
 * from its inner current and branch voltage, and derives port currents from the inner ones.
 * Further tests cover parameter push, bind and update, precondition errors, the taped law and
 * Jacobian against the numeric law, and the taped complex division and magnitude.
 */
#include "test_support.hpp"

#include "models/loads/admittance_load.hpp"
#include "models/loads/current_load.hpp"
#include "models/loads/power_load.hpp"

#include <functional>

namespace {

enum class Law { admittance, current, power };

// One load kind: its law, whether branches run phase to phase (delta) or phase to the last port
// (star), a factory, and an update that downcasts to the concrete class.
struct Kind {
  const char* name;
  Law law;
  bool delta;
  // The factory takes the port count, a pointer to the law values and their count.
  std::function<std::unique_ptr<LoadBase>(int, const Complex*, int)> make;
  std::function<void(LoadBase&, const Complex*, int)> update;
};

template <class L>
std::unique_ptr<LoadBase> make(int n, const Complex* values, int count) {
  return std::make_unique<L>(n, values, count);
}

// Built once on first call. The factories all go through the same constructor signature.
const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = {
      {"AdmittanceLoad", Law::admittance, false, make<AdmittanceLoad>,
       [](LoadBase& l, const Complex* v, int c) { dynamic_cast<AdmittanceLoad&>(l).update_admittances(v, c); }},
      {"DeltaAdmittanceLoad", Law::admittance, true, make<DeltaAdmittanceLoad>,
       [](LoadBase& l, const Complex* v, int c) { dynamic_cast<DeltaAdmittanceLoad&>(l).update_admittances(v, c); }},
      {"CurrentLoad", Law::current, false, make<CurrentLoad>,
       [](LoadBase& l, const Complex* v, int c) { dynamic_cast<CurrentLoad&>(l).update_currents(v, c); }},
      {"DeltaCurrentLoad", Law::current, true, make<DeltaCurrentLoad>,
       [](LoadBase& l, const Complex* v, int c) { dynamic_cast<DeltaCurrentLoad&>(l).update_currents(v, c); }},
      {"PowerLoad", Law::power, false, make<PowerLoad>,
       [](LoadBase& l, const Complex* v, int c) { dynamic_cast<PowerLoad&>(l).update_powers(v, c); }},
      {"DeltaPowerLoad", Law::power, true, make<DeltaPowerLoad>,
       [](LoadBase& l, const Complex* v, int c) { dynamic_cast<DeltaPowerLoad&>(l).update_powers(v, c); }},
  };
  return all;
}

/// The law value recovered from a branch current J and its voltage U:
/// y = J / U; I = J |U| / U (the current's angle measured from the voltage's); S = U conj(J).
Complex recovered_value(Law law, Complex j, Complex u) {
  // For the current law, the magnitude stays and the angle is taken relative to the voltage. For
  // example, U = 230∠30° and J = 10∠30° give 10.
  switch (law) {
    case Law::admittance:
      return j / u;
    case Law::current:
      return j * std::abs(u) / u;
    default:
      return u * std::conj(j);
  }
}

// One value per phase, in the same order the loads push them.
const std::vector<Complex> kValues = {{3, 1}, {2, -1}, {4, 0.5}};

/// An unbalanced set: three phases and (star) a shifted neutral.
std::vector<Complex> unbalanced(int n) {
  std::vector<Complex> v = {polar_deg(231, 2), polar_deg(226, -118), polar_deg(236, 121), {3, -1}};
  // For a delta (n = 3) the resize drops the neutral. With n = 2 the star keeps phase 0 and uses
  // phase 1's potential as its neutral.
  v.resize(n);
  return v;
}

/// A balanced positive-sequence set around `neutral`, the neutral last.
std::vector<Complex> balanced(Complex neutral) {
  // The phases run 0°, -120°, 120°, so each phase lags the one before it.
  return {neutral + polar_deg(230, 0), neutral + polar_deg(230, -120), neutral + polar_deg(230, 120),
          neutral};
}

Complex branch_voltage(const std::vector<Complex>& v, bool delta, int i) {
  const int n = static_cast<int>(v.size());
  // A star branch ends at the last port and a delta branch at the next port. For n = 3 and i = 2
  // the delta voltage is v2 - v0.
  return v[i] - v[delta ? (i + 1) % n : n - 1];
}

}  // namespace

TEST(ConstantLoads, LawsAndPortCurrentsPerPhase) {
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    const int n = kind.delta ? 3 : 4;
    auto load = kind.make(n, kValues.data(), 3);
    const auto v = unbalanced(n);
    set_potentials(*load, v);
    load->compute_currents(false);
    const auto ports = port_currents(*load);

    Complex inner[3];
    load->get_inner_currents(inner, 3);
    for (int i = 0; i < 3; ++i)
      expect_complex_near(recovered_value(kind.law, inner[i], branch_voltage(v, kind.delta, i)), kValues[i]);
    if (kind.delta) {
      // Branch j leaves port j and branch j - 1 enters it. For j = 0 the port current is inner0 -
      // inner2.
      for (int j = 0; j < 3; ++j) expect_complex_near(ports[j], inner[j] - inner[(j + 2) % 3]);
    } else {
      for (int i = 0; i < 3; ++i) EXPECT_EQ(ports[i], inner[i]);
      expect_complex_near(ports[3], -(inner[0] + inner[1] + inner[2]));
    }
    // Whatever the connection, the port currents sum to zero.
    expect_complex_near(sum_of(ports), Complex(0, 0));

    // The backward step is the numeric law.
    for (Port& p : load->ports) p.current = Complex(99, 99);
    load->backward_step();
    EXPECT_EQ(port_currents(*load), ports);
    EXPECT_EQ(load->forward_step(), 0.0);
  }
}

TEST(ConstantLoads, BalancedStarDrawsNoNeutralCurrent) {
  const Complex equal[] = {{3, 1}, {3, 1}, {3, 1}};
  for (const Kind& kind : kinds()) {
    if (kind.delta) continue;
    SCOPED_TRACE(kind.name);
    auto load = kind.make(4, equal, 3);
    set_potentials(*load, balanced({5, -2}));
    load->compute_currents(false);
    // Equal values on a balanced set give three currents of equal size 120° apart, which cancel at
    // the neutral.
    EXPECT_LT(std::abs(load->ports[3].current), 1e-12 * std::abs(load->ports[0].current));
  }
}

TEST(ConstantLoads, BalancedDeltaBranchesAre120DegreesApart) {
  const Complex equal[] = {{3, 1}, {3, 1}, {3, 1}};
  const Complex step = polar_deg(1, -120);
  for (const Kind& kind : kinds()) {
    if (!kind.delta) continue;
    SCOPED_TRACE(kind.name);
    auto load = kind.make(3, equal, 3);
    auto v = balanced({0, 0});
    v.pop_back();
    set_potentials(*load, v);
    Complex j[3];
    // The inner currents are read before any compute. A delta load derives them from the present
    // potentials.
    load->get_inner_currents(j, 3);
    // Each branch voltage is the previous one rotated by -120°, and with equal values each branch
    // current follows the same rotation.
    for (int i = 0; i < 3; ++i) expect_complex_near(j[(i + 1) % 3], j[i] * step);
    load->compute_currents(false);
    expect_complex_near(sum_of(port_currents(*load)), Complex(0, 0));
  }
}

TEST(ConstantLoads, DeltaWithTwoPortsRunsBothBranches) {
  const Complex y[] = {{1, 0}, {2, 0}};
  DeltaAdmittanceLoad load(2, y, 2);
  set_potentials(load, {{10, 0}, {4, 0}});
  // Port 0 gets J0 - J1 = 6 - (-12) = 18, and port 1 gets the opposite.
  load.compute_currents(false);
  // J0 = 1 * (10 - 4) from port 0 to 1, J1 = 2 * (4 - 10) from port 1 to 0.
  EXPECT_EQ(load.ports[0].current, Complex(18, 0));
  EXPECT_EQ(load.ports[1].current, Complex(-18, 0));
}

TEST(ConstantLoads, StarWithOnlyTheNeutral) {
  for (const Kind& kind : kinds()) {
    if (kind.delta) continue;
    SCOPED_TRACE(kind.name);
    // With only the neutral there are no phases, so no values are needed.
    auto load = kind.make(1, nullptr, 0);
    load->ports[0].current = Complex(5, 5);
    load->compute_currents(false);
    // The stale 5 + 5j is cleared: the neutral carries minus an empty sum.
    EXPECT_EQ(load->ports[0].current, Complex(0, 0));
    load->compute_currents(true);
    EXPECT_EQ(load->ports[0].ad_current, ADComplex(0.0, 0.0));
    load->get_inner_currents(nullptr, 0);
    std::vector<double> pushed;
    load->push_parameters(pushed);
    EXPECT_TRUE(pushed.empty());
    kind.update(*load, nullptr, 0);  // an empty list: nothing read
  }
}

TEST(ConstantLoads, PortOnReferenceNodeReadsZero) {
  const Complex s[] = {{1000, 200}};
  PowerLoad load(2, s, 1);
  set_potentials(load, {{230, 10}, {50, 50}});
  // On the reference node the 50 + 50j is ignored, so the phase voltage is 230 + 10j and the
  // current is conj(S / U).
  load.ports[1].connection->reference = true;
  load.compute_currents(false);
  expect_complex_near(load.ports[0].current, std::conj(s[0] / Complex(230, 10)));
  ElementTape taped(load);
  // The reference node contributes no variables to the tape.
  EXPECT_EQ(taped.values.size(), 2 + 2);  // one node's potential, one power
  taped.expect_matches_numeric();
}

TEST(ConstantLoads, InnerCurrentsStarStoredDeltaFresh) {
  for (const Kind& kind : kinds()) {
    if (kind.law != Law::admittance) continue;
    SCOPED_TRACE(kind.name);
    const int n = kind.delta ? 3 : 4;
    auto load = kind.make(n, kValues.data(), 3);
    Complex before[3], after[3];
    load->get_inner_currents(before, 3);
    if (!kind.delta) {
      // A star returns the currents stored by the last compute, which are zero before any compute.
      for (const Complex& c : before) EXPECT_EQ(c, Complex(0, 0));  // nothing computed yet
    }
    set_potentials(*load, unbalanced(n));
    load->compute_currents(false);
    load->get_inner_currents(before, 3);
    // Only port 0 changes to 1 V, and the stored star currents are unaffected.
    set_potentials(*load, {{1, 0}});
    load->get_inner_currents(after, 3);
    if (kind.delta)
      expect_complex_near(after[0], kValues[0] * (Complex(1, 0) - load->ports[1].get_potential()));
    else
      EXPECT_EQ(after[0], before[0]);
  }
}

TEST(ConstantLoads, CurrentLoadKeepsMagnitudeAtVoltageAngle) {
  const Complex i[] = {{10, 0}};
  CurrentLoad load(2, i, 1);
  set_potentials(load, {polar_deg(230, 30), {0, 0}});
  load.compute_currents(false);
  // The 10 A keeps its magnitude and takes the voltage's 30° angle.
  expect_complex_near(load.ports[0].current, polar_deg(10, 30), 1e-14);
}

TEST(ConstantLoads, PhaseAndNeutralOnOneNode) {
  // Phase 0's two ports on one node (star: the phase and the neutral; delta: ports 0 and
  // 1), so its voltage is zero, which no law guards: the admittance law draws 0, the
  // current and power laws give non-finite currents, NaN on the tape; nothing throws.
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    const int n = kind.delta ? 3 : 2;
    auto load = kind.make(n, kValues.data(), 3);
    set_potentials(*load, unbalanced(n));
    const int both[] = {0, 1};
    // Ports 0 and 1 are joined on one node, which makes phase 0's branch voltage zero.
    load->connect_ports(both, 2);
    EXPECT_NO_THROW(load->compute_currents(false));
    ElementTape tape(*load);
    // NaN checking is turned off so the tape can be evaluated at a point that yields NaN.
    tape.fun.check_for_nan(false);
    const std::vector<double> taped = tape.taped();
    Complex inner[3];
    load->get_inner_currents(inner, 3);
    if (kind.law == Law::admittance) {
      EXPECT_EQ(inner[0], Complex(0, 0));
      EXPECT_TRUE(std::isfinite(taped[0]) && std::isfinite(taped[1]));
    } else {
      EXPECT_FALSE(is_finite(inner[0]));
      EXPECT_TRUE(std::isnan(taped[0]) && std::isnan(taped[1]));
    }
  }
}

TEST(ConstantLoads, ParametersPushBindAndUpdate) {
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    const int n = kind.delta ? 3 : 4;
    auto load = kind.make(n, kValues.data(), 3);
    std::vector<double> pushed;
    load->push_parameters(pushed);
    // Values are pushed in phase order, real part before imaginary part.
    EXPECT_EQ(pushed, (std::vector<double>{3, 1, 2, -1, 4, 0.5}));

    // Before binding an update changes the own values only.
    const Complex first[] = {{1, 1}, {2, 2}, {3, 3}, {9, 9}};
    // Four values are passed, but only the first three are stored and the 9 + 9j is ignored.
    kind.update(*load, first, 4);
    pushed.clear();
    load->push_parameters(pushed);
    EXPECT_EQ(pushed, (std::vector<double>{1, 1, 2, 2, 3, 3}));

    // Bound, it also writes the solver's entries, which the law then reads.
    Eigen::VectorXd values = Eigen::VectorXd::Zero(10);
    ADVector ad(10);
    int index = 2;
    // Binding takes six doubles starting at index 2, leaving index at 8.
    load->bind_parameters(ad, values, index);
    EXPECT_EQ(index, 8);
    const Complex second[] = {{5, -1}, {6, -2}, {7, -3}};
    kind.update(*load, second, 3);
    EXPECT_EQ(values.segment(2, 6), (Eigen::VectorXd(6) << 5, -1, 6, -2, 7, -3).finished());
    // Writing into the solver's entries changes the first value to 8 - 1j, and the law reads that
    // value.
    values[2] = 8;
    set_potentials(*load, unbalanced(n));
    Complex inner[3];
    load->compute_currents(false);
    load->get_inner_currents(inner, 3);
    expect_complex_near(recovered_value(kind.law, inner[0], branch_voltage(unbalanced(n), kind.delta, 0)),
                 Complex(8, -1));
  }
}

TEST(ConstantLoads, PreconditionsRejectedBeforeAnyChange) {
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    const int n = kind.delta ? 3 : 4;
    // A port count of zero or below, too few values, or a null list are each rejected.
    EXPECT_THROW(kind.make(0, kValues.data(), 3), std::invalid_argument);
    EXPECT_THROW(kind.make(-1, kValues.data(), 3), std::invalid_argument);
    EXPECT_THROW(kind.make(n, kValues.data(), 2), std::invalid_argument);
    EXPECT_THROW(kind.make(n, nullptr, 3), std::invalid_argument);

    auto load = kind.make(n, kValues.data(), 3);
    const Complex other[] = {{0, 0}, {0, 0}, {0, 0}};
    EXPECT_THROW(kind.update(*load, other, 2), std::invalid_argument);
    EXPECT_THROW(kind.update(*load, nullptr, 3), std::invalid_argument);
    std::vector<double> pushed;
    load->push_parameters(pushed);
    // The rejected updates left the constructor's values intact.
    EXPECT_EQ(pushed, (std::vector<double>{3, 1, 2, -1, 4, 0.5}));

    Complex out[3] = {{7, 7}, {7, 7}, {7, 7}};
    EXPECT_THROW(load->get_inner_currents(out, 2), std::invalid_argument);
    // A rejected read leaves the buffer untouched.
    EXPECT_EQ(out[0], Complex(7, 7));

    // A parameter vector with no room for the last value binds none of them.
    Eigen::VectorXd short_vector = Eigen::VectorXd::Zero(5);
    int index = 0;
    // Starting at 0, six entries are needed but only five exist, so the call throws and index
    // stays 0.
    EXPECT_THROW(load->bind_parameters(short_vector.cast<ADScalar>(), short_vector, index), std::out_of_range);
    EXPECT_EQ(index, 0);
    kind.update(*load, out, 3);
    // The later update writes nothing into the vector, which shows no entry was bound.
    EXPECT_EQ(short_vector, Eigen::VectorXd::Zero(5));
  }
}

TEST(ConstantLoads, TapedLawEqualsNumericWithMatchingJacobian) {
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    const int n = kind.delta ? 3 : 4;
    auto load = kind.make(n, kValues.data(), 3);
    set_potentials(*load, unbalanced(n));
    ElementTape taped(*load);
    taped.expect_matches_numeric();
    // The same tape serves new values of the parameters (the entries after the potentials).
    taped.values[2 * n] = -1.5;
    taped.values[2 * n + 3] = 0.25;
    taped.expect_matches_numeric();
    // ... and random well-conditioned potentials and values: the tape holds no comparison.
    std::mt19937 rng(11);
    for (int draw = 0; draw < 5; ++draw) {
      set_entries(taped.values, 0, perturbed(unbalanced(n), rng));
      set_entries(taped.values, 2 * n, perturbed(kValues, rng, 0.5));
      taped.expect_matches_numeric();
    }
  }
}

TEST(ComplexArithmetic, TapedMagnitudeAndDivisionHoldForEveryLaterValue) {
  // Recorded once, with b's real part the larger, and evaluated in every quadrant with
  // either part the larger: a form that compared the parts would go wrong somewhere.
  ADVector x(4);
  // b is recorded as 3 - 1i, whose real part has the larger magnitude.
  x << 1.0, 2.0, 3.0, -1.0;
  CppAD::Independent(x);
  const ADComplex a(x[0], x[1]), b(x[2], x[3]);
  const ADComplex quotient = complex_divide(a, b), scaled = complex_divide(2.0, b);
  ADVector y(5);
  y << quotient.real(), quotient.imag(), scaled.real(), scaled.imag(), complex_abs(b);
  // The tape maps (a, b) to a / b, 2 / b and |b|.
  CppAD::ADFun<double> f(x, y);
  f.check_for_nan(false);
  const Complex points[][2] = {
      {{1, 2}, {3, -1}}, {{-4, 0.5}, {-2, -7}}, {{0, -3}, {-0.5, 6}}, {{5, 5}, {1e-3, 0}}, {{-1, -1}, {0, -2}}};
  // The points cover every quadrant of b and both cases of which part is larger, including a
  // nearly real 1e-3.
  for (const auto& [pa, pb] : points) {
    SCOPED_TRACE(pb);
    const std::vector<double> r = f.Forward(0, std::vector<double>{pa.real(), pa.imag(), pb.real(), pb.imag()});
    expect_complex_near(Complex(r[0], r[1]), pa / pb, 1e-15);
    expect_complex_near(Complex(r[2], r[3]), 2.0 / pb, 1e-15);
    EXPECT_NEAR(r[4], std::abs(pb), 1e-15 * std::abs(pb));
  }
  // Zero comparison changes means no recorded branch chose differently at any later point.
  EXPECT_EQ(f.compare_change_number(), 0u);

  // b = 0: NaN parts (0 / 0), and a magnitude of 0.
  const std::vector<double> r = f.Forward(0, std::vector<double>{1, 2, 0, 0});
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(std::isnan(r[k])) << k;
  EXPECT_EQ(r[4], 0.0);
}
