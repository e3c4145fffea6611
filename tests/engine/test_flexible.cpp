/*
 * Tests the flexible-power model: exact parsing of control and projection names, the numeric and
 * CppAD-taped forms of FlexibleParameter::compute_power, the binding of its three limits into a
 * solver's value vector, and the star and delta flexible loads built on it, up to a full load
 * flow. TapedPower records compute_power on a six-entry tape (u, P_th, Q_th, s_max, q_min, q_max).
 * Tests then compare the tape's value and Jacobian with the numeric form and with central finite
 * differences. ElementTape, fed the push and bind callbacks from extra, does the same for whole
 * loads. The helpers fix the corners at 210/220/240/250 V and the default limits at s_max 5, q_min
 * −3 and q_max 4, and the expected values below are worked from these numbers.
 */
#include "test_support.hpp"

#include "models/lines/simplified_line.hpp"
#include "models/loads/flexible_load.hpp"
#include "models/loads/power_load.hpp"
#include "models/nodes/potential_ref.hpp"
#include "models/sources/voltage_source.hpp"
#include "solvers/newton.hpp"
#include "solvers/newton_goldstein.hpp"

#include <limits>

namespace {

// Voltages in volts, powers in kVA: u_min 210, u_down 220, u_up 240, u_max 250.
// Sharp corners, yet every argument of exp stays within the range of a double.
Control control(const char* t, double alpha = 1e3, double epsilon = 1e-6) {
  // The corners are passed in the order listed above. Alpha 1e3 makes the curves close enough to
  // piecewise-linear for the 2e-3·s_max tolerances used in the curve tests.
  return Control(t, 210, 220, 240, 250, alpha, epsilon);
}
// Used wherever a component must not vary with voltage; its corner values never enter the expected
// results.
const Control kConstant = control("constant");
const Projection kEuclidean("euclidean", 100, 1e-4);

// The defaults s_max 5, q_min −3 and q_max 4 are the numbers the ramp and projection expectations
// below are computed from.
FlexibleParameter parameter(const Control& p, const Control& q, const Projection& projection = kEuclidean,
                            double s_max = 5, double q_min = -3, double q_max = 4) {
  return FlexibleParameter(p, q, projection, s_max, q_min, q_max);
}

/// Runs `call` and checks that it throws std::runtime_error with exactly `message`.
template <class F>
void expect_runtime_error(F call, const std::string& message) {
  // ADD_FAILURE is reached only if call returns normally. Exceptions of other types are not caught
  // here, so gtest reports them as failures on its own. The message must match e.what() character
  // for character.
  try {
    call();
    ADD_FAILURE() << "no exception, expected: " << message;
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), message);
  }
}

/// compute_power recorded on a tape of (u, P_th, Q_th, s_max, q_min, q_max), the
/// limits bound as a solver binds them.
class TapedPower {
  // First: shared with the limits bound to it, which may outlive this object.
  std::shared_ptr<Eigen::VectorXd> storage_ = std::make_shared<Eigen::VectorXd>();

 public:
  // values is a reference into *storage_. storage_ is declared first, so it is initialised first.
  // The limits bound below keep the same vector alive, so later writes to values also reach them.
  TapedPower(FlexibleParameter& f, double u, Complex s_th) : values(*storage_), f_(f) {
    values.resize(6);
    // Tape layout: 0 is u, 1 and 2 are P_th and Q_th, 3 to 5 are the limits. taped(), numeric()
    // and the Jacobian loop all rely on this order.
    values << u, s_th.real(), s_th.imag(), f.s_max.get_value(), f.q_min.get_value(), f.q_max.get_value();
    ADVector x = values.cast<ADScalar>();
    // From here until Dependent, every operation on x is recorded. A throw in between must
    // therefore close the recording, or the next Independent could not start.
    CppAD::Independent(x);
    ADVector y(2);
    try {
      BindingScope scope(storage_);
      // Starting at 3 ties s_max, q_min and q_max to x[3..5] and values[3..5]; bind_parameters
      // advances index by three.
      int index = 3;
      f.bind_parameters(x, values, index);
      const ADComplex s = f.compute_power(x[0], ADComplex(x[1], x[2]));
      y << s.real(), s.imag();
    } catch (...) {
      ADScalar::abort_recording();
      throw;
    }
    // fun now maps the six inputs to (P, Q).
    fun.Dependent(x, y);
  }

  // A zero-order forward sweep at whatever values holds now. Edits made after recording, such as a
  // new P_th, are therefore evaluated on the recorded tape.
  Complex taped() {
    const auto y = fun.Forward(0, std::vector<double>(values.data(), values.data() + 6));
    return {y[0], y[1]};
  }
  // The limits are read through the bound entries, so changes to values[3..5] also reach the
  // numeric form. This is what lets the finite differences below cover the limit columns.
  Complex numeric() const { return f_.compute_power(values[0], Complex(values[1], values[2])); }

  void expect_matches_numeric() {
    expect_complex_near(taped(), numeric(), 1e-13);
    const std::vector<double> x(values.data(), values.data() + 6);
    // CppAD returns the 2×6 Jacobian row by row: jac[j] is dP/dx_j and jac[6 + j] is dQ/dx_j.
    const auto jac = fun.Jacobian(x);
    for (int j = 0; j < 6; ++j) {
      // The step is relative to the entry. For u = 230 it is 2.3e-4; for an entry of 0.5 it is
      // 1e-6.
      const double h = 1e-6 * std::max(1.0, std::abs(x[j]));
      values[j] = x[j] + h;
      const Complex up = numeric();
      values[j] = x[j] - h;
      const Complex down = numeric();
      // The entry is restored before the next column, so each derivative is taken about the
      // recorded point.
      values[j] = x[j];
      const Complex fd = (up - down) / (2 * h);
      // The tolerance is relative to the derivative's size, with an absolute floor of 1e-6 for
      // small slopes.
      EXPECT_NEAR(jac[j], fd.real(), 1e-6 * std::max(1.0, std::abs(fd.real()))) << "dP/dx" << j;
      EXPECT_NEAR(jac[6 + j], fd.imag(), 1e-6 * std::max(1.0, std::abs(fd.imag()))) << "dQ/dx" << j;
    }
  }

  Eigen::VectorXd& values;
  CppAD::ADFun<double> fun;

 private:
  FlexibleParameter& f_;
};

// Both callbacks capture f by reference, so f must outlive any tape built from them.
ExtraParameters extra(FlexibleParameter& f) {
  return {[&f](std::vector<double>& v) { f.push_parameters(v); },
          [&f](const ADVector& a, Eigen::VectorXd& v, int& i) { f.bind_parameters(a, v, i); }};
}

// Unbalanced potentials, so that each phase sees a different voltage magnitude. kStar's fourth
// entry is the neutral.
const std::vector<Complex> kStar = {polar_deg(231, 2), polar_deg(216, -118), polar_deg(244, 121), {3, -1}};
const std::vector<Complex> kDelta = {polar_deg(133, 2), polar_deg(125, -118), polar_deg(141, 121)};

}  // namespace

// ---- Control and projection names ----

TEST(FlexibleParameter, NamesAreComparedExactly) {
  EXPECT_EQ(control("constant").type, ControlType::constant);
  EXPECT_EQ(control("q_u").type, ControlType::q_u);
  EXPECT_EQ(control("p_max_u_production").type, ControlType::p_max_u_production);
  EXPECT_EQ(control("p_max_u_consumption").type, ControlType::p_max_u_consumption);
  EXPECT_EQ(Projection("euclidean", 1, 1).type, ProjectionType::euclidean);
  EXPECT_EQ(Projection("keep_p", 1, 1).type, ProjectionType::keep_p);
  EXPECT_EQ(Projection("keep_q", 1, 1).type, ProjectionType::keep_q);

  // Case, a trailing space, the empty string and a projection name used as a control are all
  // rejected. The message is formed as "<name> is a bad control type name".
  for (const std::string name : {"Constant", "constant ", "", "Q_U", "keep_p"}) {
    SCOPED_TRACE(name);
    expect_runtime_error([&] { Control(name, 0, 0, 0, 0, 0, 0); }, name + " is a bad control type name");
  }
  // Likewise, a control name and a hyphenated spelling are not projection names.
  for (const std::string name : {"Euclidean", "keep_p ", "", "constant", "keep-q"}) {
    SCOPED_TRACE(name);
    expect_runtime_error([&] { Projection(name, 1, 1); }, name + " is a bad projection type name");
  }
}

TEST(FlexibleParameter, ControlUnsuitedToItsComponentFailsOnlyWhenComputing) {
  struct Case {
    const char* p;
    const char* q;
    const char* message;
  };
  // P accepts constant or a p_max_u_* control, and Q accepts constant or q_u. When both are wrong,
  // P is reported.
  const Case cases[] = {
      {"q_u", "constant", "Bad control type for P"},
      {"q_u", "p_max_u_production", "Bad control type for P"},  // P is tested first
      {"constant", "p_max_u_production", "Bad control type for Q"},
      {"p_max_u_consumption", "p_max_u_consumption", "Bad control type for Q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.p) + " / " + c.q);
    // Construction succeeds for every pairing; the mismatch only surfaces once a power is
    // computed.
    FlexibleParameter f = parameter(control(c.p), control(c.q));
    expect_runtime_error([&] { f.compute_power(230.0, Complex(1, 1)); }, c.message);
    expect_runtime_error([&] { TapedPower taped(f, 230.0, Complex(1, 1)); }, c.message);
    // One phase over two ports, so the phase voltage is port 0 minus port 1.
    FlexibleLoad load(2, std::vector<Complex>{{1, 1}}.data(), 1, {&f});
    set_potentials(load, {{230, 0}});
    expect_runtime_error([&] { load.compute_currents(false); }, c.message);
    expect_runtime_error([&] { load.backward_step(); }, c.message);
    Complex out[1];
    expect_runtime_error([&] { load.get_powers(out, 1); }, c.message);
  }
  // A failed recording leaves no tape open: the next one records.
  FlexibleParameter good = parameter(kConstant, control("q_u"));
  TapedPower taped(good, 230.0, Complex(1, 1));
  taped.expect_matches_numeric();
}

// ---- compute_power ----

TEST(FlexibleParameter, ConstantControlsReturnTheTheoreticalPower) {
  // s_max is 1 while |S_th| is about 12.2. With two constant controls, S_th comes back unchanged
  // even at 0 V and 1e6 V, so no projection limits it.
  FlexibleParameter f = parameter(kConstant, kConstant, kEuclidean, 1.0);
  for (double u : {0.0, 100.0, 230.0, 1e6}) {
    EXPECT_EQ(f.compute_power(u, Complex(10, -7)), Complex(10, -7));  // far beyond s_max
    TapedPower taped(f, u, Complex(10, -7));
    EXPECT_EQ(taped.taped(), Complex(10, -7));
  }
}

// Worked values: at 215 V, halfway from u_min to u_down, Q = −3 + (1 − (−3))·0.5 = −1. At 245 V, Q
// = 1 + (4 − 1)·0.5 = 2.5. Production at 245 V is −5·(250 − 245)/10 = −2.5. Consumption at 215 V
// is 5·(215 − 210)/10 = 2.5.
TEST(FlexibleParameter, ControlCurvesFollowTheirCorners) {
  const double s = 5;
  // Each curve is read through a projection that leaves its component alone: keep_p
  // for P (Q_th = 0 stays 0), keep_q for Q.
  struct Case {
    const char* name;
    const char* p;
    const char* q;
    double u;
    Complex s_th;
    Complex expected;
  };
  const Case cases[] = {
      // q_u: q_min below u_min, a line to Q_th at u_down, Q_th in the dead band, q_max above u_max.
      {"q_u low", "constant", "q_u", 150, {0, 1}, {0, -3}},
      {"q_u ramp down", "constant", "q_u", 215, {0, 1}, {0, -1}},
      {"q_u dead band", "constant", "q_u", 230, {0, 1}, {0, 1}},
      {"q_u ramp up", "constant", "q_u", 245, {0, 1}, {0, 2.5}},
      {"q_u high", "constant", "q_u", 300, {0, 1}, {0, 4}},
      {"q_u keeps P_th", "constant", "q_u", 230, {3, 1}, {3, 1}},
      // Production P_th = -s_max: full below u_up, falls linearly to 0 at u_max.
      {"production low", "p_max_u_production", "constant", 200, {-s, 0}, {-s, 0}},
      {"production ramp", "p_max_u_production", "constant", 245, {-s, 0}, {-s / 2, 0}},
      {"production high", "p_max_u_production", "constant", 260, {-s, 0}, {0, 0}},
      // P_th = -s_max / 2 keeps full power up to the line's height: r u_max = 245.
      {"production half", "p_max_u_production", "constant", 244, {-s / 2, 0}, {-s / 2, 0}},
      {"production half ramp", "p_max_u_production", "constant", 247.5, {-s / 2, 0}, {-s / 4, 0}},
      // Consumption P_th = s_max: zero below u_min, rises linearly to full at u_down.
      {"consumption low", "p_max_u_consumption", "constant", 200, {s, 0}, {0, 0}},
      {"consumption ramp", "p_max_u_consumption", "constant", 215, {s, 0}, {s / 2, 0}},
      {"consumption high", "p_max_u_consumption", "constant", 230, {s, 0}, {s, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whichever component is under test is left untouched by the projection, so the expected
    // values come from the control curve alone.
    const Projection keep(std::string(c.p) == "constant" ? "keep_q" : "keep_p", 1e3, 1e-6);
    FlexibleParameter f = parameter(control(c.p), control(c.q), keep, s);
    const Complex power = f.compute_power(c.u, c.s_th);
    // 2e-3·s = 0.01, which absorbs the rounding of the corners at alpha 1e3.
    EXPECT_NEAR(power.real(), c.expected.real(), 2e-3 * s);
    EXPECT_NEAR(power.imag(), c.expected.imag(), 2e-3 * s);
  }
}

TEST(FlexibleParameter, ProjectionsKeepThePowerWithinTheLimit) {
  // A q_u control in its dead band passes (P_th, Q_th) to the projection unchanged.
  const double s = 5;
  // The expected P for a zero P_th under keep_q with epsilon 1e-4: sqrt(1e-4)·5 = 0.05.
  const double root_eps = std::sqrt(1e-4) * s;
  struct Case {
    const char* projection;
    Complex s_th;
    Complex expected;
  };
  // Euclidean (6, 8) has magnitude 10 and is scaled down to 5, giving (3, 4). keep_p with P = 3
  // gives |Q| = sqrt(25 − 9) = 4. keep_q with Q = 3 likewise gives |P| = 4.
  const Case cases[] = {
      {"euclidean", {1.5, 2}, {1.5, 2}},  // well inside: unchanged
      {"euclidean", {2 * s, 0}, {s, 0}},
      {"euclidean", {6, 8}, {3, 4}},
      {"keep_p", {3, 4.5}, {3, 4}},  // |Q| limited to sqrt(s^2 - P^2), its sign kept
      {"keep_p", {3, -4.5}, {3, -4}},
      {"keep_p", {3, 1}, {3, 1}},
      {"keep_q", {4.5, 3}, {4, 3}},  // |P| limited to sqrt(s^2 - Q^2), the sign of P_th
      {"keep_q", {-4.5, 3}, {-4, 3}},
      {"keep_q", {-1, 3}, {-1, 3}},
      {"keep_q", {-0.0, 3}, {root_eps, 3}},  // -0 counts as positive: P lands on the floor
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.projection) + " " + std::to_string(c.s_th.real()));
    // Euclidean runs at alpha 100 and the others at 1e3; the 2e-3·s tolerance holds for both.
    const double alpha = std::string(c.projection) == "euclidean" ? 100 : 1e3;
    FlexibleParameter f = parameter(kConstant, control("q_u"), Projection(c.projection, alpha, 1e-4), s);
    // 230 V lies in q_u's dead band, so only the projection changes the power.
    const Complex power = f.compute_power(230, c.s_th);
    EXPECT_NEAR(power.real(), c.expected.real(), 2e-3 * s);
    EXPECT_NEAR(power.imag(), c.expected.imag(), 2e-3 * s);
  }
}

TEST(FlexibleParameter, SoftCornersMatchReferenceValues) {
  // Values of the smooth curves at moderate sharpness, computed independently.
  const Control production("p_max_u_production", 0, 0, 240, 250, 100, 0.01);
  const Control consumption("p_max_u_consumption", 210, 220, 0, 0, 100, 0.01);
  const Control q_u("q_u", 210, 220, 240, 250, 100, 0);
  struct Case {
    Control p, q;
    Projection projection;
    double u;
    Complex s_th, expected;
  };
  // Each case drives one curve on a ramp (245 V for production, 215 V for consumption, 243 V and
  // 214 V for q_u). Each case also goes through a different projection.
  const Case cases[] = {
      {production, kConstant, Projection("euclidean", 100, 0.01), 245, {-3, 1}, {-2.053179939159125, 1.0}},
      {consumption, kConstant, Projection("keep_p", 100, 0.01), 215, {3, 1}, {2.0444698488397046, 1.002353271566345}},
      {kConstant, q_u, Projection("keep_q", 100, 0.01), 243, {-2, 1}, {-2.0001774602872056, 2.053088047089329}},
      {kConstant, q_u, Projection("euclidean", 100, 0.01), 214, {2, 1}, {2.0, -1.3029130052933087}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.u);
    FlexibleParameter f(c.p, c.q, c.projection, 5, -3, 4);
    // A 1e-13 tolerance, so the smooth formulas must agree with the reference values to rounding.
    expect_complex_near(f.compute_power(c.u, c.s_th), c.expected, 1e-13);
    TapedPower taped(f, c.u, c.s_th);
    // Each reference point is also checked on the tape and against finite differences.
    taped.expect_matches_numeric();
  }
}

TEST(FlexibleParameter, TapedFormMatchesNumericForEveryCombination) {
  const char* p_controls[] = {"constant", "p_max_u_production", "p_max_u_consumption"};
  const char* q_controls[] = {"constant", "q_u"};
  const char* projections[] = {"euclidean", "keep_p", "keep_q"};
  // 3 × 2 × 3 = 18 combinations, each at three voltages.
  for (const char* p : p_controls)
    for (const char* q : q_controls)
      for (const char* projection : projections) {
        SCOPED_TRACE(std::string(p) + " " + q + " " + projection);
        // Alpha 30 and epsilon 0.05 keep the curves soft, so the finite differences in
        // expect_matches_numeric track the tape's derivatives.
        FlexibleParameter f(Control(p, 210, 220, 240, 250, 30, 0.05), Control(q, 210, 220, 240, 250, 30, 0.05),
                            Projection(projection, 30, 0.05), 5, -3, 4);
        // 214 V lies on the lower ramp, 231 V in the dead band and 246 V on the upper ramp.
        for (double u : {214.0, 231.0, 246.0}) {
          // A positive P_th for the consumption control and a negative one otherwise, so each
          // curve's ramp is active.
          TapedPower taped(f, u, Complex(std::string(p) == "p_max_u_consumption" ? 2.5 : -2.5, 1.5));
          taped.expect_matches_numeric();
        }
      }
}

// The tape chooses the sign of "keep_q" from the theoretical P it is evaluated at, not
// from the one it was recorded with, by the numeric form's rules (-0 counts as positive).
TEST(FlexibleParameter, KeepQSignFollowsTheEvaluatedTheoreticalPower) {
  FlexibleParameter f = parameter(kConstant, control("q_u"), Projection("keep_q", 1e3, 1e-6));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double recorded_p, evaluated_p;
    bool positive;
  };
  // Each case records the tape with one P_th and evaluates it at another, with opposite or zero
  // sign. A NaN recorded value must not decide the evaluated sign. −1 → −0 shows that −0 yields a
  // positive P.
  const Case cases[] = {
      {4.5, -4.5, false}, {-4.5, 4.5, true}, {-0.0, -1.0, false}, {nan, 1.0, true}, {-1.0, -0.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.recorded_p) + " -> " + std::to_string(c.evaluated_p));
    TapedPower taped(f, 230, Complex(c.recorded_p, 3));
    // Only the evaluation point changes; the tape keeps the operations recorded with recorded_p.
    taped.values[1] = c.evaluated_p;
    const Complex power = taped.taped();
    EXPECT_EQ(power.real() > 0, c.positive);
    expect_complex_near(power, taped.numeric(), 1e-13);
    // CppAD counts recorded comparisons whose result differs at the new point; zero here even
    // though the sign flipped.
    EXPECT_EQ(taped.fun.compare_change_number(), 0u);  // no comparison on the tape
    // At P_th = 0 the central difference would straddle the sign switch, so the Jacobian is
    // compared only away from it.
    if (c.evaluated_p != 0.0) taped.expect_matches_numeric();
  }
}

TEST(FlexibleParameter, LimitsPushBindAndUpdate) {
  FlexibleParameter f = parameter(kConstant, control("q_u"), kEuclidean, 5, -3, 4);
  std::vector<double> pushed;
  // push_parameters appends s_max, q_min and q_max in that order.
  f.push_parameters(pushed);
  EXPECT_EQ(pushed, (std::vector<double>{5, -3, 4}));
  f.update_parameters(6, -2, 3);
  pushed.clear();
  f.push_parameters(pushed);
  EXPECT_EQ(pushed, (std::vector<double>{6, -2, 3}));

  Eigen::VectorXd values = Eigen::VectorXd::Zero(5);
  ADVector ad(5);
  int index = 1;
  // Binding at index 1 fills values[1..3] and leaves index just past them.
  f.bind_parameters(ad, values, index);
  EXPECT_EQ(index, 4);
  f.update_parameters(7, -1, 2);
  // After binding, update_parameters writes into the bound entries of the solver's vector.
  EXPECT_EQ(values.segment(1, 3), Eigen::Vector3d(7, -1, 2));
  values[2] = 1;  // q_min now read from the solver's entry
  // 150 V is below u_min, so Q equals q_min, which is now 1 from the edited entry.
  EXPECT_NEAR(f.compute_power(150, Complex(0, 0)).imag(), 1, 1e-2);

  // A vector with no room for q_max binds none of the three limits.
  FlexibleParameter g = parameter(kConstant, control("q_u"));
  Eigen::VectorXd short_vector = Eigen::VectorXd::Zero(2);
  index = 0;
  // Two entries from index 0 cannot hold three limits. The call throws std::out_of_range, and
  // index and the bindings are left as they were.
  EXPECT_THROW(g.bind_parameters(short_vector.cast<ADScalar>(), short_vector, index), std::out_of_range);
  EXPECT_EQ(index, 0);
  EXPECT_FALSE(g.s_max.bound());
}

// ---- Flexible loads ----

TEST(FlexibleLoads, ConstantControlsDrawLikePowerLoads) {
  // s_max is tiny, but constant controls ignore it. The currents must therefore equal the
  // PowerLoad ones bit for bit.
  FlexibleParameter f = parameter(kConstant, kConstant, kEuclidean, 1e-3);
  const std::vector<Complex> powers = {{3, 1}, {2, -1}, {4, 0.5}};
  // Four ports for three phases and a neutral; the delta loads have three ports and no neutral.
  FlexibleLoad star(4, powers.data(), 3, {&f, &f, &f});
  PowerLoad star_reference(4, powers.data(), 3);
  DeltaFlexibleLoad delta(3, powers.data(), 3, {&f, &f, &f});
  DeltaPowerLoad delta_reference(3, powers.data(), 3);
  const std::pair<Element*, Element*> pairs[] = {{&star, &star_reference}, {&delta, &delta_reference}};
  for (auto [load, reference] : pairs) {
    set_potentials(*load, load == &star ? kStar : kDelta);
    set_potentials(*reference, load == &star ? kStar : kDelta);
    load->compute_currents(false);
    reference->compute_currents(false);
    EXPECT_EQ(port_currents(*load), port_currents(*reference));
  }
}

TEST(FlexibleLoads, EachPhaseUsesItsOwnVoltage) {
  // One parameter for all phases, q_u on the reactive power: each phase's Q follows
  // its own voltage magnitude.
  FlexibleParameter f = parameter(kConstant, control("q_u", 30, 0.05));
  const std::vector<Complex> powers = {{1, 1}, {1, 1}, {1, 1}};
  FlexibleLoad star(4, powers.data(), 3, {&f, &f, &f});
  DeltaFlexibleLoad delta(3, powers.data(), 3, {&f, &f, &f});
  set_potentials(star, kStar);
  set_potentials(delta, kDelta);
  for (LoadBase* load : {static_cast<LoadBase*>(&star), static_cast<LoadBase*>(&delta)}) {
    const bool is_delta = load == &delta;
    const auto& v = is_delta ? kDelta : kStar;
    // The powers are read before compute_currents, so they come from the potentials and not from
    // stored currents.
    Complex s[3], inner[3];
    if (is_delta)
      delta.get_powers(s, 3);
    else
      star.get_powers(s, 3);
    load->compute_currents(false);
    load->get_inner_currents(inner, 3);
    for (int i = 0; i < 3; ++i) {
      // A star phase is measured against the neutral at index 3; delta phase i spans ports i and i
      // + 1 (mod 3).
      const Complex u = v[i] - v[is_delta ? (i + 1) % 3 : 3];
      EXPECT_EQ(s[i], f.compute_power(std::abs(u), powers[i]));
      // The inner current satisfies S = U·conj(I) for the power the control chose.
      expect_complex_near(u * std::conj(inner[i]), s[i]);
    }
    // The phase magnitudes differ, so a shared q_u parameter still gives different reactive
    // powers.
    EXPECT_NE(s[0], s[1]);
    // The port currents sum to zero: every inner current leaves through another port of the same
    // load.
    expect_complex_near(sum_of(port_currents(*load)), Complex(0, 0));
  }
}

TEST(FlexibleLoads, PowersAreFreshInnerStarCurrentsStored) {
  FlexibleParameter f = parameter(kConstant, control("q_u", 30, 0.05));
  const Complex powers[] = {{1, 1}};
  FlexibleLoad load(2, powers, 1, {&f});
  set_potentials(load, {{230, 0}, {0, 0}});
  load.compute_currents(false);
  Complex before[1], after[1], power[1];
  load.get_inner_currents(before, 1);
  // The potential changes without compute_currents: stored currents stay as they were, while
  // get_powers recomputes from 212 V.
  set_potentials(load, {{212, 0}});
  load.get_inner_currents(after, 1);
  load.get_powers(power, 1);
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(power[0], f.compute_power(212, powers[0]));

  // A load with a single port and no phases accepts null arrays and a count of zero, and leaves
  // that port's current at zero.
  FlexibleLoad neutral_only(1, nullptr, 0, {});
  neutral_only.get_powers(nullptr, 0);
  neutral_only.compute_currents(false);
  EXPECT_EQ(neutral_only.ports[0].current, Complex(0, 0));
}

TEST(FlexibleLoads, SharedParameterAndPowerUpdatesReachEveryPhase) {
  FlexibleParameter f = parameter(kConstant, control("q_u", 30, 0.05));
  const std::vector<Complex> powers = {{1, 1}, {1, 1}, {1, 1}};
  FlexibleLoad a(4, powers.data(), 3, {&f, &f, &f});
  DeltaFlexibleLoad b(3, powers.data(), 3, {&f, &f, &f});
  set_potentials(a, {{150, 0}, {150, 0}, {150, 0}, {0, 0}});
  set_potentials(b, {{150, 0}, {0, 0}, {-150, 0}});
  // Every phase of both loads points to f, so one update reaches them all. For delta, phase 0
  // spans 150 V − 0 V = 150 V, below u_min, while phase 2 spans 300 V, above u_max; so only phase
  // 0 is checked for q_min.
  f.update_parameters(5, -2, 4);  // far below u_min: Q = q_min everywhere
  Complex s[3];
  a.get_powers(s, 3);
  for (const Complex& x : s) EXPECT_NEAR(x.imag(), -2, 1e-2);
  b.get_powers(s, 3);
  EXPECT_NEAR(s[0].imag(), -2, 1e-2);

  const Complex updated[] = {{2, 0}, {3, 0}, {4, 0}, {5, 0}};
  a.update_powers(updated, 4);
  b.update_powers(updated, 3);
  a.get_powers(s, 3);
  // Star phase 2 now uses the updated (4, 0) at its 150 V.
  EXPECT_EQ(s[2], f.compute_power(150, Complex(4, 0)));
  EXPECT_EQ(b.powers()[2].get_value(), Complex(4, 0));
}

TEST(FlexibleLoads, FailingPhaseLeavesLaterPortsUnchanged) {
  FlexibleParameter good = parameter(kConstant, control("q_u"));
  FlexibleParameter bad = parameter(control("q_u"), kConstant);
  const std::vector<Complex> powers = {{1, 1}, {1, 1}, {1, 1}};
  // The bad parameter puts q_u on P, so computing it throws "Bad control type for P".
  FlexibleLoad star(4, powers.data(), 3, {&good, &bad, &good});
  DeltaFlexibleLoad delta(3, powers.data(), 3, {&good, &good, &bad});
  set_potentials(star, kStar);
  set_potentials(delta, kDelta);
  for (LoadBase* load : {static_cast<LoadBase*>(&star), static_cast<LoadBase*>(&delta)}) {
    // The ports are pre-filled with a marker so it is visible which ones were rewritten before the
    // throw.
    for (Port& p : load->ports) p.current = Complex(99, 99);
    expect_runtime_error([&] { load->compute_currents(false); }, "Bad control type for P");
    const auto currents = port_currents(*load);
    // Star: phase 0 already holds its new current; the neutral keeps its old one.
    for (std::size_t k = 0; k < currents.size(); ++k)
      EXPECT_EQ(currents[k] == Complex(99, 99), load == &delta || k > 0) << k;
  }
  Complex inner[3];
  // get_inner_currents on the delta load also evaluates the control, so it fails in the same way.
  expect_runtime_error([&] { delta.get_inner_currents(inner, 3); }, "Bad control type for P");
}

TEST(FlexibleLoads, PreconditionsRejectedBeforeAnyChange) {
  FlexibleParameter f = parameter(kConstant, kConstant);
  const std::vector<Complex> powers = {{1, 1}, {1, 1}, {1, 1}};
  // The parameter count must equal the phase count, and a null pointer is rejected, with
  // std::invalid_argument in each case.
  EXPECT_THROW(FlexibleLoad(4, powers.data(), 3, {&f, &f}), std::invalid_argument);
  EXPECT_THROW(FlexibleLoad(4, powers.data(), 3, {&f, nullptr, &f}), std::invalid_argument);
  EXPECT_THROW(FlexibleLoad(4, powers.data(), 3, {&f, &f, &f, nullptr}), std::invalid_argument);
  // These delta combinations of ports and phases are rejected with std::invalid_argument.
  EXPECT_THROW(DeltaFlexibleLoad(3, powers.data(), 2, {&f, &f, &f}), std::invalid_argument);
  EXPECT_THROW(DeltaFlexibleLoad(0, nullptr, 0, {}), std::invalid_argument);

  DeltaFlexibleLoad load(3, powers.data(), 3, {&f, &f, &f});
  Complex out[3] = {{7, 7}, {7, 7}, {7, 7}};
  // A wrong output count is rejected before anything is written to out.
  EXPECT_THROW(load.get_powers(out, 2), std::invalid_argument);
  EXPECT_THROW(load.get_inner_currents(out, 2), std::invalid_argument);
  EXPECT_EQ(out[0], Complex(7, 7));
  const Complex other[] = {{0, 0}, {0, 0}};
  // A wrong input count leaves the stored powers at their old values.
  EXPECT_THROW(load.update_powers(other, 2), std::invalid_argument);
  EXPECT_EQ(load.powers()[0].get_value(), Complex(1, 1));
  // Extra parameters beyond the phases are kept for the network to gather.
  FlexibleLoad star(3, powers.data(), 3, {&f, &f, &f});
  EXPECT_EQ(star.parameters.size(), 3u);
}

TEST(FlexibleLoads, TapedLawEqualsNumericWithMatchingJacobian) {
  FlexibleParameter q_u = parameter(kConstant, control("q_u", 30, 0.05), Projection("keep_p", 30, 0.05));
  FlexibleParameter production = parameter(control("p_max_u_production", 30, 0.05), kConstant,
                                           Projection("keep_q", 30, 0.05));
  const std::vector<Complex> powers = {{-2.5, 1}, {1, 1.5}, {-1, -0.5}};
  // Phases mix q_u and production parameters, so the tape carries both sets of limits, supplied
  // through extra in the order given.
  FlexibleLoad star(4, powers.data(), 3, {&q_u, &production, &q_u});
  DeltaFlexibleLoad delta(3, powers.data(), 3, {&production, &q_u, &production});
  set_potentials(star, kStar);
  set_potentials(delta, kDelta);
  for (Element* load : {static_cast<Element*>(&star), static_cast<Element*>(&delta)}) {
    ElementTape taped(*load, {extra(q_u), extra(production)});
    EXPECT_EQ(taped.values.size(), 2 * load->nb_ports() + 6 + 6);
    taped.expect_matches_numeric(1e-6);
    // Random potentials about the recorded ones, across the controls' ramps.
    std::mt19937 rng(3);
    for (int draw = 0; draw < 5; ++draw) {
      // Only the potentials at the start of values are redrawn; the tape recorded at kStar or
      // kDelta must still match the numeric form.
      set_entries(taped.values, 0, perturbed(load == &star ? kStar : kDelta, rng, 0.03));
      taped.expect_matches_numeric(1e-6);
    }
  }
}

TEST(FlexibleLoads, ZeroPhaseVoltageIsNotGuarded) {
  // Phase 0's two ports on one node: the control accepts u = 0, the division by the zero
  // voltage gives non-finite currents, NaN on the tape, and nothing throws.
  FlexibleParameter f = parameter(control("p_max_u_consumption", 30, 0.05), control("q_u", 30, 0.05));
  const std::vector<Complex> powers = {{2, 1}, {1, 1}, {1, -1}};
  FlexibleLoad star(2, powers.data(), 1, {&f});
  DeltaFlexibleLoad delta(3, powers.data(), 3, {&f, &f, &f});
  set_potentials(star, {kStar[0], kStar[3]});
  set_potentials(delta, kDelta);
  for (LoadBase* load : {static_cast<LoadBase*>(&star), static_cast<LoadBase*>(&delta)}) {
    const int both[] = {0, 1};
    // Joining ports 0 and 1 puts phase 0's two ends on the same node, so its voltage is zero.
    load->connect_ports(both, 2);
    EXPECT_NO_THROW(load->compute_currents(false));
    Complex inner[3], power[3];
    load->get_inner_currents(inner, 3);
    EXPECT_FALSE(is_finite(inner[0]));
    if (load == &star)
      star.get_powers(power, 1);
    else
      delta.get_powers(power, 3);
    // The control itself accepts u = 0, so the power stays finite; only the current, computed by
    // dividing by the voltage, is not finite.
    EXPECT_TRUE(is_finite(power[0]));
    ElementTape tape(*load, {extra(f)});
    // With the NaN check off, the forward sweep returns NaN instead of raising CppAD's error.
    tape.fun.check_for_nan(false);
    const std::vector<double> taped = tape.taped();
    EXPECT_TRUE(std::isnan(taped[0]) && std::isnan(taped[1]));
  }
}

// A 230 V source, a line and a one-phase flexible load whose active power is kept by
// "keep_q": when an update turns the theoretical P from production to consumption or
// back, the solver that recorded its tape with the old sign lands where a new one does.
TEST(FlexibleLoads, KeepQSignChangeResolvesLikeAFreshSolver) {
  using SolverFactory = std::function<std::unique_ptr<AbstractNewton>(ElectricalNetwork*)>;
  const std::pair<const char*, SolverFactory> solvers[] = {
      {"Newton", [](ElectricalNetwork* n) { return std::make_unique<Newton>(n, false); }},
      {"Newton optimised", [](ElectricalNetwork* n) { return std::make_unique<Newton>(n, true); }},
      {"Goldstein", [](ElectricalNetwork* n) { return std::make_unique<NewtonGoldstein>(n, true, 0.1, 0.9); }},
  };
  // P_th switches between −3000 and 3000 with Q_th 1000, under s_max 5000, q_min −3000 and q_max
  // 3000.
  const double sign_flips[][2] = {{-3000, 3000}, {3000, -3000}};
  for (const auto& [name, make] : solvers)
    for (const auto& flip : sign_flips) {
      SCOPED_TRACE(std::string(name) + " from " + std::to_string(flip[0]));
      // z sets the line's two conductors to 0.4 + 0.2j each with no coupling. flat starts the
      // phase at 230 V and the neutral at 0.
      const Complex u(230, 0), z[] = {{0.4, 0.2}, {0, 0}, {0, 0}, {0.4, 0.2}}, flat[] = {u, 0};
      FlexibleParameter f = parameter(kConstant, control("q_u", 100, 1e-4), Projection("keep_q", 100, 1e-4), 5000,
                                      -3000, 3000);
      const Complex before(flip[0], 1000), after(flip[1], 1000);
      VoltageSource source(2, &u);
      PotentialRef reference;
      SimplifiedLine line(2, z, 4);
      FlexibleLoad load(2, &before, 1, {&f});
      source.connect(reference, {{1, 0}});
      line.connect_side(source, {{0, 0}, {1, 1}}, true);
      line.connect_side(load, {{0, 0}, {1, 1}}, false);
      for (Element* e : std::initializer_list<Element*>{&source, &line, &load})
        for (int k = 0; k < 2; ++k) e->ports[k].connection->potential.set_value(flat[k]);
      ElectricalNetwork network({&source, &reference, &line, &load});

      auto solver = make(&network);
      // This first solve records the tape with the old sign of P_th.
      ASSERT_LE(solver->solve_load_flow(30, 1e-9).residual, 1e-9);
      load.update_powers(&after, 1);
      test_support::LogCapture log;
      const SolveResult result = solver->solve_load_flow(30, 1e-9);
      // LogCapture collects log messages; an empty log shows the second solve reused the existing
      // tape and pattern.
      EXPECT_EQ(log.count(), 0u);  // no new tape, no new pattern
      EXPECT_LE(result.residual, 1e-9);
      EXPECT_GT(result.iterations, 0);
      for (const auto& node : network.connections)
        if (!node->reference) expect_complex_near(node->sum_currents(), {0, 0}, 1e-9);
      const Complex v_load = load.get_port_potential(0) - load.get_port_potential(1);
      const Complex drawn = v_load * std::conj(load.get_port_current(0));
      // The power drawn at the solution has the sign of the new P_th, and matches compute_power at
      // the solved voltage.
      EXPECT_EQ(drawn.real() > 0, after.real() > 0);
      expect_complex_near(drawn, f.compute_power(std::abs(v_load), after), 1e-6);

      const Eigen::VectorXd resolved = solver->variables;
      // A new solver, built after the update, must reach the same variables to 1e-9.
      auto fresh = make(&network);
      ASSERT_LE(fresh->solve_load_flow(30, 1e-9).residual, 1e-9);
      EXPECT_LE((fresh->variables - resolved).lpNorm<Eigen::Infinity>(), 1e-9);
    }
}
