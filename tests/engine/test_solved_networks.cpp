// Networks of real elements solved end to end: closed-form answers and properties that
// every converged solution has.
#include <gtest/gtest.h>

#include "models/lines/simplified_line.hpp"
#include "models/loads/admittance_load.hpp"
#include "models/loads/flexible_load.hpp"
#include "models/loads/power_load.hpp"
#include "models/nodes/bus.hpp"
#include "models/nodes/potential_ref.hpp"
#include "models/sources/voltage_source.hpp"
#include "models/switches/switch.hpp"
#include "solvers/backward_forward.hpp"
#include "solvers/newton.hpp"
#include "solvers/newton_goldstein.hpp"
#include "solver_test_support.hpp"

#include <cmath>
#include <functional>

namespace {

const double kPi = std::acos(-1.0);
Complex phase(int k, double magnitude = 230.0) { return std::polar(magnitude, -2 * kPi * k / 3); }
const std::vector<std::pair<int, int>> kFourWires = {{0, 0}, {1, 1}, {2, 2}, {3, 3}};
const std::vector<std::pair<int, int>> kThreeWires = {{0, 0}, {1, 1}, {2, 2}};

using SolverFactory = std::function<std::unique_ptr<AbstractSolver>(ElectricalNetwork*)>;
const std::vector<std::pair<const char*, SolverFactory>> kSolvers = {
    {"Newton", [](ElectricalNetwork* n) { return std::make_unique<Newton>(n, true); }},
    {"NewtonGoldstein",
     [](ElectricalNetwork* n) { return std::make_unique<NewtonGoldstein>(n, false, 0.1, 0.9); }},
    {"BackwardForward", [](ElectricalNetwork* n) { return std::make_unique<BackwardForward>(n); }},
};

// A 4 x 4 impedance matrix, row by row: self impedance z on the diagonal, mutual zm elsewhere.
std::vector<Complex> impedance(Complex z, Complex zm) { return test_support::symmetric_matrix(4, z, zm); }

// Every port's power V conj(I), summed over every element: zero when every node balances
// (the reference node's potential being zero), so the source delivers exactly what the
// loads draw plus the line losses.
Complex total_power(const ElectricalNetwork& network) {
  Complex sum(0, 0);
  for (const Element* e : network.elements)
    for (const Port& p : e->ports) sum += p.get_potential() * std::conj(p.current);
  return sum;
}

// A source on bus0 (neutral at the reference), a line to bus1 with a delta load, a switch
// to bus2 with a star power load and a flexible load whose three phases share one
// flexible parameter. Flat start.
struct Feeder {
  Feeder()
      : flat{phase(0), phase(1), phase(2), 0},
        bus0(4, flat),
        bus1(4, flat),
        bus2(4, flat),
        source(4, flat),
        line(4, impedance(Complex(0.2, 0.1), Complex(0.05, 0.02)).data(), 16),
        line_switch(4),
        load(4, std::vector<Complex>{{3000, 1000}, {1000, 500}, {2000, 0}}.data(), 3),
        delta_load(3, std::vector<Complex>{{1500, 300}, {0, 0}, {800, -200}}.data(), 3),
        shared(Control("constant", 0, 0, 0, 0, 100, 1e-4), Control("q_u", 210, 220, 240, 250, 100, 1e-4),
               Projection("euclidean", 100, 1e-4), 5000, -3000, 3000),
        flexible(4, std::vector<Complex>{{2000, 500}, {1000, 0}, {1500, 200}}.data(), 3,
                 {&shared, &shared, &shared}) {
    bus0.connect(source, kFourWires);
    bus0.connect(reference, {{3, 0}});
    line.connect_side(bus0, kFourWires, true);
    line.connect_side(bus1, kFourWires, false);
    line_switch.connect_side(bus1, kFourWires, true);
    line_switch.connect_side(bus2, kFourWires, false);
    bus2.connect(load, kFourWires);
    bus1.connect(delta_load, kThreeWires);
    bus2.connect(flexible, kFourWires);
  }
  ElectricalNetwork network() {
    return ElectricalNetwork({&bus0, &source, &reference, &line, &bus1, &line_switch, &bus2, &load,
                              &delta_load, &flexible});
  }
  Complex flat[4];
  Bus bus0, bus1, bus2;
  VoltageSource source;
  PotentialRef reference;
  SimplifiedLine line;
  Switch line_switch;
  PowerLoad load;
  DeltaPowerLoad delta_load;
  FlexibleParameter shared;
  FlexibleLoad flexible;
};

}  // namespace

TEST(SolvedNetworks, BusesJoinedByASwitchFixTheLayout) {
  Complex p1[4] = {1, 2, 3, 4}, p2[4] = {5, 6, 7, 8};
  Bus first(4, p1), second(4, p2);
  Switch line_switch(4);
  PotentialRef reference;
  line_switch.connect_side(first, kFourWires, true);
  line_switch.connect_side(second, kFourWires, false);
  first.connect(reference, {{3, 0}});
  ElectricalNetwork network({&first, &line_switch, &second, &reference});
  ASSERT_EQ(network.connections.size(), 8u);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(network.connections[k], first.ports[k].connection);
    EXPECT_EQ(network.connections[4 + k], second.ports[k].connection);
  }
  const auto [x, p] = network.initial_values();
  // The reference neutral gives nothing; the switch's four currents follow the potentials.
  EXPECT_EQ(x, (std::vector<double>{1, 0, 2, 0, 3, 0, 5, 0, 6, 0, 7, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(p.empty());
  Newton solver(&network, false);
  std::vector<double> residuals(x.size());
  solver.get_residuals(residuals.data());  // as many residuals as variables
  EXPECT_EQ(solver.compute_sparse_jacobian().rows(), static_cast<Eigen::Index>(x.size()));
}

TEST(SolvedNetworks, SharedFlexibleParameterIsGatheredOnce) {
  Feeder f;
  FlexibleLoad other(2, std::vector<Complex>{{10, 0}}.data(), 1, {&f.shared});
  ElectricalNetwork network({&f.bus0, &f.source, &f.reference, &f.line, &f.bus1, &f.line_switch, &f.bus2,
                             &f.load, &f.delta_load, &f.flexible, &other});
  EXPECT_EQ(network.flexible_parameters, (std::set<FlexibleParameter*>{&f.shared}));
  const auto p = network.initial_values().second;
  // Source voltages 6, line admittances 32, loads 6 + 6 + 6 + 2, then s_max, q_min, q_max.
  ASSERT_EQ(p.size(), 6u + 32 + 20 + 3);
  EXPECT_EQ(std::vector<double>(p.end() - 3, p.end()), (std::vector<double>{5000, -3000, 3000}));
  Newton solver(&network, false);
  f.shared.update_parameters(4000, -1000, 1000);
  EXPECT_EQ(solver.dynamic_parameters.tail(3), Eigen::Vector3d(4000, -1000, 1000));
}

TEST(SolvedNetworks, VoltageDividerInClosedForm) {
  const Complex u(230, 0), z(0.5, 0.25), y(0.1, -0.05);
  const Complex vb = u / (1.0 + z * y);
  for (const auto& [name, make] : kSolvers) {
    SCOPED_TRACE(name);
    VoltageSource source(2, &u);
    PotentialRef reference;
    SimplifiedLine line(1, &z, 1);
    AdmittanceLoad load(2, &y, 1);
    source.connect(reference, {{1, 0}});
    source.connect(line, {{0, 0}});
    line.connect(load, {{1, 0}});
    load.connect(source, {{1, 1}});
    ElectricalNetwork network({&source, &reference, &line, &load});
    auto solver = make(&network);
    const SolveResult result = solver->solve_load_flow(50, 1e-10);
    EXPECT_LE(result.residual, 1e-10);
    EXPECT_NEAR(std::abs(load.get_port_potential(0) - vb), 0, 1e-9);
    EXPECT_NEAR(std::abs(load.get_port_current(0) - y * vb), 0, 1e-9);
    EXPECT_NEAR(std::abs(source.get_port_current(0) + y * vb), 0, 1e-9);
  }
}

TEST(SolvedNetworks, BalancedLoadDrawsNoNeutralCurrent) {
  const Complex s(5000, 2000);
  for (const auto& [name, make] : kSolvers) {
    SCOPED_TRACE(name);
    Complex flat[4] = {phase(0), phase(1), phase(2), 0};
    Bus bus0(4, flat), bus1(4, flat);
    VoltageSource source(4, flat);
    PotentialRef reference;
    SimplifiedLine line(4, impedance(Complex(0.2, 0.1), Complex(0.05, 0.02)).data(), 16);
    const Complex powers[3] = {s, s, s};
    PowerLoad load(4, powers, 3);
    bus0.connect(source, kFourWires);
    bus0.connect(reference, {{3, 0}});
    line.connect_side(bus0, kFourWires, true);
    line.connect_side(bus1, kFourWires, false);
    bus1.connect(load, kFourWires);
    ElectricalNetwork network({&bus0, &source, &reference, &line, &bus1, &load});
    auto solver = make(&network);
    EXPECT_LE(solver->solve_load_flow(50, 1e-9).residual, 1e-9);
    EXPECT_NEAR(std::abs(load.get_port_current(3)), 0, 1e-9);
    EXPECT_NEAR(std::abs(bus1.get_port_potential(3)), 0, 1e-9);
    for (int k = 0; k < 3; ++k) {
      const Complex v = load.get_port_potential(k) - load.get_port_potential(3);
      EXPECT_NEAR(std::abs(v * std::conj(load.get_port_current(k)) - s), 0, 1e-6);
      EXPECT_NEAR(std::abs(v), std::abs(load.get_port_potential(0) - load.get_port_potential(3)), 1e-9);
    }
  }
}

TEST(SolvedNetworks, ConvergedSolutionBalancesEveryNode) {
  std::vector<Eigen::VectorXd> solutions;
  for (const auto& [name, make] : kSolvers) {
    SCOPED_TRACE(name);
    Feeder f;
    ElectricalNetwork network = f.network();
    auto solver = make(&network);
    const SolveResult result = solver->solve_load_flow(50, 1e-9);
    EXPECT_LE(result.residual, 1e-9);
    if (dynamic_cast<AbstractNewton*>(solver.get())) {
      for (const auto& node : network.connections) {
        if (node->reference) continue;
        EXPECT_NEAR(std::abs(node->sum_currents()), 0, 1e-8);
      }
      EXPECT_NEAR(std::abs(total_power(network)), 0, 1e-6);
    }
    // The node potentials (the first variables) agree across the solvers.
    solutions.push_back(solver->variables.head(2 * 11));
  }
  for (const auto& s : solutions) EXPECT_LT((s - solutions.front()).norm(), 1e-6);
}

TEST(SolvedNetworks, JacobianMatchesCentralDifferences) {
  Feeder f;
  ElectricalNetwork network = f.network();
  Newton solver(&network, false);
  solver.solve_load_flow(2, 1e-9);  // somewhere between the flat start and the solution
  const int n = solver.get_nb_variables();
  std::vector<double> x(n), jacobian(n * n), plus(n), minus(n);
  solver.get_variables(x.data());
  solver.get_jacobian(jacobian.data());
  const double h = 1e-5;
  for (int j = 0; j < n; ++j) {
    std::vector<double> shifted = x;
    shifted[j] = x[j] + h;
    solver.set_variables(shifted.data());
    solver.get_residuals(plus.data());
    shifted[j] = x[j] - h;
    solver.set_variables(shifted.data());
    solver.get_residuals(minus.data());
    for (int i = 0; i < n; ++i) {
      const double fd = (plus[i] - minus[i]) / (2 * h);
      EXPECT_NEAR(jacobian[i * n + j], fd, 1e-5 * std::max(1.0, std::abs(fd))) << i << ", " << j;
    }
  }
}

TEST(SolvedNetworks, FlexibleLoadFailingWhileRecordedLeavesTheNextSolverWhole) {
  Complex flat[2] = {phase(0), 0};
  Bus bus(2, flat);
  VoltageSource source(2, flat);
  PotentialRef reference;
  const Control q_u("q_u", 210, 220, 240, 250, 100, 1e-4);
  FlexibleParameter bad(q_u, q_u, Projection("euclidean", 100, 1e-4), 5000, -3000, 3000);
  const Complex s(1000, 0);
  FlexibleLoad load(2, &s, 1, {&bad});
  bus.connect(source, {{0, 0}, {1, 1}});
  bus.connect(load, {{0, 0}, {1, 1}});
  bus.connect(reference, {{1, 0}});
  ElectricalNetwork network({&bus, &source, &reference, &load});
  try {
    Newton solver(&network, false);
    FAIL() << "expected a throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Bad control type for P");
  }
  bad.control_p = Control("constant", 0, 0, 0, 0, 100, 1e-4);
  Newton solver(&network, false);
  EXPECT_LE(solver.solve_load_flow(20, 1e-9).residual, 1e-9);
}
