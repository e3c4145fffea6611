#include "test_support.hpp"
#include "models/transformers/single_voltage_regulator.hpp"

namespace {

SingleVoltageRegulator regulator(double u_range = 0.1, double alpha = 100, double phi = 0, Complex ym = {0, 0}) {
  return SingleVoltageRegulator({0.05, 0.1}, ym, 230, u_range, alpha, phi);
}

}  // namespace

TEST(SingleVoltageRegulator, Characteristic) {
  const SingleVoltageRegulator r = regulator();
  EXPECT_EQ(r.compute_tap(230), 1.0);
  EXPECT_NEAR(r.compute_tap(0), 1.1, 1e-15);
  EXPECT_NEAR(r.compute_tap(1e6), 0.9, 1e-15);
  EXPECT_DOUBLE_EQ(r.compute_tap(220), 1 + 0.1 * std::tanh(100 * 10.0 / 230));
}

TEST(SingleVoltageRegulator, InitialTapClampsReferenceOverInput) {
  struct Case {
    Complex phase, neutral;
    double u_range, tap;
  };
  const Case cases[] = {
      {{220, 0}, {0, 0}, 0.1, 230.0 / 220}, {{225, 0}, {5, 0}, 0.1, 230.0 / 220}, {{0, 200}, {0, 0}, 0.1, 1.1},
      {{260, 0}, {0, 0}, 0.1, 0.9},         {{0, 0}, {0, 0}, 0.1, 1.0},          {{220, 0}, {0, 0}, -0.1, 0.9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    SingleVoltageRegulator r = regulator(c.u_range);
    set_potentials(r, {c.phase, c.neutral});
    std::vector<double> values;
    r.push_variables(values);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_DOUBLE_EQ(values[0], c.tap);
    // The tap reads what it read until a solver binds it: then the starting tap is its own.
    EXPECT_EQ(r.get_tap(), 1.0);
    Eigen::VectorXd vector = Eigen::Map<Eigen::VectorXd>(values.data(), 1);
    int index = 0;
    r.bind_variables(vector.cast<ADScalar>(), vector, index);
    EXPECT_DOUBLE_EQ(r.get_tap(), c.tap);
    EXPECT_DOUBLE_EQ(r.tap.own_value(), c.tap);
  }
  // An input of 0 keeps the tap a solver last started from; one pushed for a solver that
  // never bound it is not kept.
  SingleVoltageRegulator r = regulator();
  std::vector<double> values;
  set_potentials(r, {{260, 0}});
  r.push_variables(values);  // never bound
  set_potentials(r, {{200, 0}});
  r.push_variables(values);
  Eigen::VectorXd vector = Eigen::Map<Eigen::VectorXd>(values.data() + 1, 1);
  int index = 0;
  r.bind_variables(vector.cast<ADScalar>(), vector, index);
  set_potentials(r, {{0, 0}});
  r.push_variables(values);
  EXPECT_EQ(values, (std::vector<double>{0.9, 1.1, 1.1}));
  SingleVoltageRegulator fresh = regulator();
  set_potentials(fresh, {{260, 0}});
  fresh.push_variables(values);  // never bound
  set_potentials(fresh, {{0, 0}});
  fresh.push_variables(values);
  EXPECT_EQ(values, (std::vector<double>{0.9, 1.1, 1.1, 0.9, 1.0}));

  // A recording binds the twins alone: the own value stays the tap the solver bound last
  // started from, not that solver's iterate.
  vector[0] = 1.07;  // the bound solver's iterate
  set_potentials(r, {{220, 0}});
  std::vector<double> next;
  r.push_variables(next);
  Eigen::VectorXd recorded = Eigen::Map<Eigen::VectorXd>(next.data(), 1);
  {
    const BindingScope scope(nullptr, BindingParts::twins);
    index = 0;
    r.bind_variables(recorded.cast<ADScalar>(), recorded, index);
  }
  EXPECT_EQ(r.tap.own_value(), 1.1);
  EXPECT_EQ(r.get_tap(), 1.07);
}

TEST(SingleVoltageRegulator, NeutralsShareANodeAndEqualVoltagesDrawNothing) {
  SingleVoltageRegulator r = regulator();
  EXPECT_EQ(r.ports[1].connection, r.ports[3].connection);
  set_potentials(r, {{231, 4}, {1, 0}, {231, 4}});
  r.compute_currents(false);
  for (const Complex& c : port_currents(r)) EXPECT_EQ(c, Complex(0, 0));
}

TEST(SingleVoltageRegulator, TapedLawEquationAndJacobian) {
  SingleVoltageRegulator r = regulator(0.1, 100, 0.3, {1e-3, -2e-3});
  set_potentials(r, {{225, 3}, {2, -1}, {236, 10}});
  ElementTape tape(r);
  ASSERT_EQ(tape.nb_equations(), 1);
  EXPECT_EQ(tape.parameters().size(), 5u);
  EXPECT_DOUBLE_EQ(r.get_tap(), 230 / std::abs(Complex(223, 4)));
  tape.expect_matches_numeric();
  const std::vector<double> taped = tape.taped();
  const double u2 = std::abs(Complex(234, 11));
  EXPECT_NEAR(taped.back(), r.get_tap() - r.compute_tap(u2), 1e-14);

  // The tap is a variable: the currents follow it through the solver's entry.
  tape.values[6] = 1.05;
  EXPECT_EQ(r.get_tap(), 1.05);
  const Complex ratio = std::polar(1.05, 0.3), u1(223, 4), ucur(234, 11);
  r.compute_currents(false);
  expect_complex_near(r.ports[2].current, (ucur - ratio * u1) / Complex(0.05, 0.1), 1e-12);
}

TEST(SingleVoltageRegulator, BackwardStep) {
  const Complex ym(1e-3, -2e-3);
  SingleVoltageRegulator r = regulator(0.1, 100, 0.3, ym);
  FixedCurrents load(1);
  load.ports[0].current = {4, -1};
  r.connect_side(load, {{0, 0}}, false);
  set_potentials(r, {{225, 3}, {2, -1}});
  r.backward_step();
  const Complex i2(-4, 1);
  const Complex i1 = ym * Complex(223, 4) - std::conj(std::polar(1.0, 0.3)) * i2;
  expect_complex_near(r.ports[2].current, i2);
  expect_complex_near(r.ports[3].current, -i2);
  expect_complex_near(r.ports[0].current, i1);
  expect_complex_near(r.ports[1].current, -i1);
}

// The tap moves the fraction 1 / (alpha u_range) of the way to the characteristic
// when that is below 1, else all the way (an infinite or NaN quotient included).
TEST(SingleVoltageRegulator, ForwardStepMovesTapThenOutput) {
  const double kInf = std::numeric_limits<double>::infinity();
  const struct {
    double alpha, u_range, start, fraction;
  } cases[] = {
      {100.0, 0.1, 1.0, 0.1},
      {5.0, 0.1, 1.0, 1.0},
      {0.0, 0.1, 1.05, 1.0},   // 1 / 0
      {kInf, 0.0, 1.05, 1.0},  // 1 / NaN
  };
  for (const auto& [alpha, u_range, start, fraction] : cases) {
    SCOPED_TRACE(alpha);
    SingleVoltageRegulator r = regulator(u_range, alpha, 0.2);
    r.tap.set_value(start);
    set_potentials(r, {{230, 0}, {1, 0}, {221, 0}});
    r.ports[2].current = {2, -1};
    const double target = r.compute_tap(220);
    const double tap = fraction * (target - start) + start;
    const Complex expected = std::polar(tap, 0.2) * Complex(229, 0) + Complex(0.05, 0.1) * Complex(2, -1) + Complex(1, 0);
    const double error = r.forward_step();
    EXPECT_DOUBLE_EQ(r.get_tap(), tap);
    expect_complex_near(r.get_port_potential(2), expected);
    EXPECT_DOUBLE_EQ(error, std::max(std::abs(expected.real() - 221), std::abs(expected.imag())));
  }
}

// A step that moves the tap but leaves the output where it was still reports the move
// the tap makes in the output: the currents of the backward step before it were
// computed with the old tap, so the sweep must not be the last.
TEST(SingleVoltageRegulator, ForwardStepReportsTheTapsMoveWhereTheOutputStays) {
  SingleVoltageRegulator r = regulator(0.1, 5.0);  // the tap jumps onto the characteristic
  double output = 230;  // where the step leaves the output as it finds it (no current)
  for (int k = 0; k < 200; ++k) output = r.compute_tap(output - 1) * 229 + 1;
  const double target = r.compute_tap(output - 1);
  r.tap.set_value(1.05);
  set_potentials(r, {{230, 0}, {1, 0}, {output, 0}});
  const double error = r.forward_step();
  EXPECT_DOUBLE_EQ(r.get_tap(), target);
  EXPECT_NEAR(r.get_port_potential(2).real(), output, 1e-12);
  EXPECT_DOUBLE_EQ(error, std::abs(target - 1.05) * 229);
}

TEST(SingleVoltageRegulator, UpdateParametersReinitialisesTapAndOutput) {
  SingleVoltageRegulator r = regulator(0.1, 100, 0.4);
  set_potentials(r, {{230, 0}, {0, 0}, {7, 7}});
  ElementTape bound(r);
  r.update_parameters({0.1, 0.2}, {1e-4, 0}, 240);
  EXPECT_EQ(bound.parameters(), (std::vector<double>{0.1, 0.2, 1e-4, 0, 240}));
  EXPECT_DOUBLE_EQ(r.get_tap(), 240.0 / 230);
  EXPECT_DOUBLE_EQ(r.tap.own_value(), 240.0 / 230);
  const BoundComplex& out = r.ports[2].connection->potential;
  EXPECT_EQ(out.get_value(), Complex(240.0 / 230 * 230, 0));  // the phase shift does not enter
  EXPECT_EQ(out.own_value(), out.get_value());

  // With no input voltage only the parameters change.
  set_potentials(r, {{0, 0}, {0, 0}, {7, 7}});
  r.update_parameters({0.1, 0.2}, {1e-4, 0}, 200);
  EXPECT_DOUBLE_EQ(r.get_tap(), 240.0 / 230);
  EXPECT_EQ(r.get_port_potential(2), Complex(7, 7));
  EXPECT_EQ(r.u_ref.get_value(), 200);
}
