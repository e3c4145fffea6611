#include "test_support.hpp"

#include "models/nodes/bus.hpp"
#include "models/nodes/delta_potential_ref.hpp"
#include "models/nodes/ground.hpp"
#include "models/nodes/potential_ref.hpp"
#include "models/sources/delta_voltage_source.hpp"
#include "models/sources/voltage_source.hpp"
#include "models/switches/switch.hpp"

namespace {
const Complex kU[3] = {{230, 0}, {-115, -199.2}, {-115, 199.2}};

std::unique_ptr<Element> make_source(bool delta, int n, const Complex* voltages) {
  if (delta) return std::make_unique<DeltaVoltageSource>(n, voltages);
  return std::make_unique<VoltageSource>(n, voltages);
}
}  // namespace

TEST(VoltageSources, StarSourceThroughSwitchFeedsLoadsOnReferencedNeutral) {
  const Complex y[3] = {{0.1, -0.02}, {0.05, 0.01}, {0.2, 0}};
  VoltageSource source(4, kU);
  Switch sw(4);
  Bus bus(4, nullptr);
  PotentialRef ref;
  test_support::Admittance load0(y[0]), load1(y[1]), load2(y[2]);
  test_support::Admittance* loads[3] = {&load0, &load1, &load2};
  const std::vector<std::pair<int, int>> straight = {{0, 0}, {1, 1}, {2, 2}, {3, 3}};
  sw.connect_side(source, straight, true);
  sw.connect_side(bus, straight, false);
  ref.connect(source, {{0, 3}});
  for (int k = 0; k < 3; ++k) loads[k]->connect(bus, {{0, k}, {1, 3}});
  TapedCircuit c({&source, &sw, &bus, &ref, &load0, &load1, &load2});
  // Nodes: three source phases and four bus conductors (the neutral is the reference);
  // then three source currents and four switch currents.
  ASSERT_EQ(c.variables.size(), 2 * 7 + 2 * 7);

  // The solution: every phase node at its voltage, the bus neutral at 0, the switch
  // carrying each load current and the neutral return, the source supplying them.
  auto place_solution = [&](const Complex* u) {
    Complex drawn(0, 0);
    for (int k = 0; k < 3; ++k) {
      const Complex j = y[k] * u[k];
      source.ports[k].connection->potential.set_value(u[k]);
      bus.ports[k].connection->potential.set_value(u[k]);
      source.currents[k].set_value(-j);
      sw.currents[k].set_value(j);
      drawn += j;
    }
    bus.ports[3].connection->potential.set_value(0);
    sw.currents[3].set_value(-drawn);
  };
  place_solution(kU);
  c.expect_solution();
  EXPECT_EQ(c.jacobian_rank(), c.variables.size());
  Complex total(0, 0);
  for (const Port& p : source.ports) total += p.current;
  EXPECT_LT(std::abs(total), 1e-12);
  EXPECT_LT(std::abs(ref.get_current()), 1e-12);

  // New voltages reach the recorded equations through the bound parameters.
  const Complex u2[3] = {{240, 10}, {-120, -190}, {-110, 205}};
  source.update_voltages(u2, 3);
  EXPECT_GT(c.residuals().cwiseAbs().maxCoeff(), 1.0);
  place_solution(u2);
  c.expect_solution();
}

TEST(VoltageSources, DeltaSourceFixesVoltagesBetweenConsecutivePorts) {
  const Complex u[2] = {{400, 0}, {-200, -346.4}};
  const Complex y(0.08, -0.03);
  DeltaVoltageSource source(3, u);
  DeltaPotentialRef level(3);
  Ground ground;
  test_support::Admittance load(y);
  level.connect(source, {{0, 0}, {1, 1}, {2, 2}});
  load.connect(source, {{0, 0}, {1, 2}});
  ground.connect(source, {{0, 1}});
  TapedCircuit c({&source, &level, &ground, &load});
  ASSERT_EQ(c.variables.size(), 2 * 3 + 2 * 2 + 2);

  // Potentials summing to zero with V0 - V1 = U0 and V1 - V2 = U1; the load between
  // ports 0 and 2 is fed through port 0 and returns through the closing port 2.
  Complex v[3];
  v[0] = (2.0 * u[0] + u[1]) / 3.0;
  v[1] = v[0] - u[0];
  v[2] = v[1] - u[1];
  for (int k = 0; k < 3; ++k) source.ports[k].connection->potential.set_value(v[k]);
  source.currents[0].set_value(-y * (v[0] - v[2]));
  c.expect_solution();
  EXPECT_EQ(c.jacobian_rank(), c.variables.size());

  // The source's equations hold whatever the common level: shifted potentials leave a
  // residual only in the level equation (the last one), three times the shift.
  const Complex shift(10, 5);
  for (int k = 0; k < 3; ++k) source.ports[k].connection->potential.set_value(v[k] + shift);
  const Eigen::VectorXd r = c.residuals();
  const Eigen::Index n = r.size();
  EXPECT_LT(r.head(n - 2).cwiseAbs().maxCoeff(), 1e-9);
  EXPECT_NEAR(r[n - 2], 30.0, 1e-9);
  EXPECT_NEAR(r[n - 1], 15.0, 1e-9);
}

TEST(VoltageSources, EquationsAreThePortVoltageMinusTheImposedOne) {
  // Residual k is (V_k - V_partner) - U_k, the partner being the neutral (star) or the
  // next port (delta): +1 towards V_k, -1 towards the partner and U_k in every part.
  struct Case {
    const char* name;
    bool delta;
    std::vector<int> partner;
  };
  const Case cases[] = {{"star", false, {2, 2}}, {"delta", true, {1, 2}}};
  const std::vector<Complex> v = {{231, 2}, {-113, -201}, {3, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = make_source(c.delta, 3, kU);
    set_potentials(*source, v);
    ElementTape tape(*source);
    // Tape inputs: the three potentials (0-5), the two currents (6-9), the voltages (10-13).
    const std::vector<double> taped = tape.taped();
    ASSERT_EQ(tape.values.size(), 14);
    const std::vector<double> jacobian =
        tape.fun.Jacobian(std::vector<double>(tape.values.data(), tape.values.data() + 14));
    for (int k = 0; k < 2; ++k) {
      const Complex residual = v[k] - v[c.partner[k]] - kU[k];
      EXPECT_EQ(taped[6 + 2 * k], residual.real()) << k;
      EXPECT_EQ(taped[7 + 2 * k], residual.imag()) << k;
      for (int part = 0; part < 2; ++part) {
        const double* row = &jacobian[(6 + 2 * k + part) * 14];
        std::vector<double> expected(14, 0.0);
        expected[2 * k + part] = 1.0;
        expected[2 * c.partner[k] + part] = -1.0;
        expected[10 + 2 * k + part] = -1.0;
        EXPECT_EQ(std::vector<double>(row, row + 14), expected) << "equation " << k << ", part " << part;
      }
    }
  }
}

TEST(VoltageSources, LayoutOfVariablesAndParameters) {
  VoltageSource source(4, kU);
  std::vector<double> variables, parameters;
  source.push_variables(variables);
  source.push_parameters(parameters);
  EXPECT_EQ(variables, std::vector<double>(6, 0.0));
  EXPECT_EQ(parameters, (std::vector<double>{230, 0, -115, -199.2, -115, 199.2}));

  // One port: no voltage, no variable, no equation, and the port carries nothing.
  for (bool delta : {false, true}) {
    SCOPED_TRACE(delta);
    auto single = make_source(delta, 1, nullptr);
    expect_draws_nothing(*single);
    EXPECT_EQ(single->forward_step(), 0.0);
  }
}

TEST(VoltageSources, ForwardStepSetsPotentialsFromVoltages) {
  struct Case {
    const char* name;
    bool delta;
    bool neutral_is_reference;
    std::vector<Complex> voltages, start, after;
    double moved;  // the largest move of a node set (port 1 starts at its bound 0)
  };
  const Complex p(5, 1);
  const Case cases[] = {
      {"star", false, false, {{10, 0}, {0, 10}, {-10, -10}}, {0, 0, 0, p}, {p + 10.0, p + Complex(0, 10), p - Complex(10, 10), p}, 15},
      {"star on the reference", false, true, {{10, 0}, {0, 10}}, {7, 7, p}, {{10, 0}, {0, 10}, 0}, 10},
      {"delta", true, false, {{2, 0}, {0, 3}}, {p, 9, 9}, {p, p - 2.0, p - Complex(2, 3)}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = static_cast<int>(c.start.size());
    auto source = make_source(c.delta, n, c.voltages.data());
    for (int k = 0; k < n; ++k) source->ports[k].connection->potential.set_value(c.start[k]);
    PotentialRef ref;
    if (c.neutral_is_reference) ref.connect(*source, {{0, n - 1}});
    // Port 1's node is bound: the new potential reaches the solver's entries too.
    Eigen::VectorXd x = Eigen::VectorXd::Zero(2);
    int index = 0;
    source->ports[1].connection->bind_variables(x.cast<ADScalar>(), x, index);

    EXPECT_EQ(source->forward_step(), c.moved);
    for (int k = 0; k < n; ++k) EXPECT_EQ(source->get_port_potential(k), c.after[k]) << "port " << k;
    EXPECT_EQ(Complex(x[0], x[1]), c.after[1]);
    EXPECT_EQ(source->ports[1].connection->potential.own_value(), c.after[1]);
    EXPECT_EQ(source->forward_step(), 0.0);  // nothing left to move
  }
}

TEST(VoltageSources, BackwardStepBalancesTheDrawnCurrents) {
  // A load draws J_k at node k; a second element draws K = 7j at the last node.
  // Star: each phase port balances its node and the neutral closes the phases.
  // Delta: ports 1 .. n-1 balance their nodes and port 0 closes them.
  const Complex j[4] = {{1, 2}, {3, -1}, {-2, 4}, {9, 9}};
  struct Case {
    const char* name;
    bool delta;
    std::vector<Complex> expected;
  };
  const Case cases[] = {
      {"star", false, {{-1, -2}, {-3, 1}, {2, -4}, {2, 5}}},
      {"delta", true, {{1, 10}, {-3, 1}, {2, -11}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = static_cast<int>(c.expected.size());
    auto source = make_source(c.delta, n, kU);
    Bus load(n, nullptr), extra(1, nullptr);
    for (int k = 0; k < n; ++k) {
      load.connect(*source, {{k, k}});
      load.ports[k].current = j[k];
    }
    extra.connect(*source, {{0, n - 1}});
    extra.ports[0].current = Complex(0, 7);
    source->backward_step();
    for (int k = 0; k < n; ++k) EXPECT_EQ(source->get_port_current(k), c.expected[k]) << "port " << k;
  }
}

TEST(VoltageSources, PreconditionBreachesChangeNothing) {
  EXPECT_THROW(VoltageSource(0, kU), std::invalid_argument);
  EXPECT_THROW(DeltaVoltageSource(0, kU), std::invalid_argument);
  EXPECT_THROW(VoltageSource(4, kU, 2), std::invalid_argument);
  EXPECT_NO_THROW(DeltaVoltageSource(4, kU, 3));

  VoltageSource source(4, kU, 3);
  const Complex fewer[2] = {{1, 1}, {2, 2}};
  EXPECT_THROW(source.update_voltages(fewer, 2), std::invalid_argument);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(source.voltages[k].get_value(), kU[k]);

  expect_short_vectors_rejected(source, 6, source.currents[0]);
  Eigen::VectorXd p = Eigen::VectorXd::Zero(5);
  int index = 0;
  EXPECT_THROW(source.bind_parameters(p.cast<ADScalar>(), p, index), std::out_of_range);
  EXPECT_EQ(index, 0);
  EXPECT_FALSE(source.voltages[0].bound());
}

TEST(VoltageSources, UpdateVoltagesSetsEachVoltageInOrder) {
  // Bound to a parameter vector, the update reaches the solver's entries.
  DeltaVoltageSource source(4, kU);
  Eigen::VectorXd p = Eigen::VectorXd::Zero(6);
  int index = 0;
  source.bind_parameters(p.cast<ADScalar>(), p, index);
  const Complex next[4] = {{1, 2}, {3, 4}, {5, 6}, {99, 99}};
  source.update_voltages(next, 4);
  EXPECT_EQ(p, (Eigen::VectorXd(6) << 1, 2, 3, 4, 5, 6).finished());
  for (int k = 0; k < 3; ++k) EXPECT_EQ(source.voltages[k].own_value(), next[k]);
}
