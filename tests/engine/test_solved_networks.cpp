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
#include "models/transformers/three_phase_transformer.hpp"
#include "solvers/backward_forward.hpp"
#include "solvers/newton.hpp"
#include "solvers/newton_goldstein.hpp"
#include "test_support.hpp"

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>

namespace {

const double kPi = std::acos(-1.0);
// Phase k of a balanced set, each phase 120 degrees behind the one before: phase(1) is 230 V at
// -120 degrees and phase(2) at -240 degrees.
Complex phase(int k, double magnitude = 230.0) { return std::polar(magnitude, -2 * kPi * k / 3); }
// Each pair is (own port, other element's port), as the Divider's connect calls show; these lists
// join port k to port k.
const std::vector<std::pair<int, int>> kFourWires = {{0, 0}, {1, 1}, {2, 2}, {3, 3}};
const std::vector<std::pair<int, int>> kThreeWires = {{0, 0}, {1, 1}, {2, 2}};

using SolverFactory = std::function<std::unique_ptr<AbstractSolver>(ElectricalNetwork*)>;
// Most tests loop over these three factories, so each network is solved by every kind. The
// Goldstein factory's 0.1 and 0.9 come back later as m1 and m2, which a refused update_params must
// leave as they are.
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
  // Only the elements handed to the network are summed, so each port counts once.
  for (const Element* e : network.elements)
    for (const Port& p : e->ports) sum += p.get_potential() * std::conj(p.current);
  return sum;
}

// A voltage u between node a and the reference, a line z from a to b, a one-phase load
// from b to the reference. Nodes start at 0.
template <class Load>
struct Divider {
  // The source, line and load each take a one-entry array. The load's second port joins the
  // source's port 1, which is the reference node, so the load hangs between b and the reference.
  Divider(Complex u, Complex z, Complex load_value) : source(2, &u), line(1, &z, 1), load(2, &load_value, 1) {
    source.connect(reference, {{1, 0}});
    source.connect(line, {{0, 0}});
    line.connect(load, {{1, 0}});
    load.connect(source, {{1, 1}});
  }
  // Several tests build more than one network from this same list, so the elements, and the nodes
  // they share, belong to each of those networks.
  std::vector<Element*> elements() { return {&source, &reference, &line, &load}; }
  VoltageSource source;
  PotentialRef reference;
  SimplifiedLine line;
  Load load;
};

// A source on bus0 (neutral at the reference), a line to bus1, a switch to bus2 with a
// star power load, a delta power load and a flexible load whose three phases share one
// flexible parameter. Flat start.
struct Feeder {
  // The three phases of the flexible load all point to `shared`, so the network must gather that
  // parameter once, not three times.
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
    bus2.connect(delta_load, kThreeWires);
    bus2.connect(flexible, kFourWires);
  }
  ElectricalNetwork network() {
    return ElectricalNetwork({&bus0, &source, &reference, &line, &bus1, &line_switch, &bus2, &load,
                              &delta_load, &flexible});
  }
  // `flat` must stay the first member. Members are built in declaration order, and the buses and
  // the source read it in the initializer list.
  Complex flat[4];
  Bus bus0, bus1, bus2;
  VoltageSource source;
  PotentialRef reference;
  SimplifiedLine line;
  Switch line_switch;
  PowerLoad load;
  DeltaPowerLoad delta_load;
  // Declared before `flexible`, so it exists when the flexible load takes its address.
  FlexibleParameter shared;
  FlexibleLoad flexible;
};

}  // namespace

// A switch keeps its two buses as separate nodes: two four-port buses give eight connections,
// listed in element order.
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
  // Layout of x: (real, imaginary) per node except the reference, so seven nodes give 14 entries.
  // The switch's four currents add 8 zeros, for 22 in all.
  const auto [x, p] = network.initial_values();
  // The reference neutral gives nothing; the switch's four currents follow the potentials.
  EXPECT_EQ(x, (std::vector<double>{1, 0, 2, 0, 3, 0, 5, 0, 6, 0, 7, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(p.empty());
  Newton solver(&network, false);
  std::vector<double> residuals(x.size());
  // The buffer is sized by the variable count, so this call also checks that the solver yields
  // exactly one residual per variable.
  solver.get_residuals(residuals.data());  // as many residuals as variables
  EXPECT_EQ(solver.compute_sparse_jacobian().rows(), static_cast<Eigen::Index>(x.size()));
}

// `other` takes the same `shared` pointer as the feeder's flexible load, yet the set still holds
// one entry.
TEST(SolvedNetworks, SharedFlexibleParameterIsGatheredOnce) {
  Feeder f;
  FlexibleLoad other(2, std::vector<Complex>{{10, 0}}.data(), 1, {&f.shared});
  ElectricalNetwork network({&f.bus0, &f.source, &f.reference, &f.line, &f.bus1, &f.line_switch, &f.bus2,
                             &f.load, &f.delta_load, &f.flexible, &other});
  EXPECT_EQ(network.flexible_parameters, (std::set<FlexibleParameter*>{&f.shared}));
  // Loads give 20 parameters: 6 star, 6 delta, 6 flexible and 2 for `other`. The shared
  // parameter's three come last, once.
  const auto p = network.initial_values().second;
  // Source voltages 6, line admittances 32, loads 6 + 6 + 6 + 2, then s_max, q_min, q_max.
  ASSERT_EQ(p.size(), 6u + 32 + 20 + 3);
  EXPECT_EQ(std::vector<double>(p.end() - 3, p.end()), (std::vector<double>{5000, -3000, 3000}));
  Newton solver(&network, false);
  // The update comes after the solver was built and still shows in its dynamic parameters, with no
  // new solver.
  f.shared.update_parameters(4000, -1000, 1000);
  EXPECT_EQ(solver.dynamic_parameters.tail(3), Eigen::Vector3d(4000, -1000, 1000));
}

// The line z and load admittance y form a series divider. Here z·y = (0.5+0.25i)(0.1-0.05i) =
// 0.0625, so vb = 230 / 1.0625 ≈ 216.47 V and the load draws y·vb.
TEST(SolvedNetworks, VoltageDividerInClosedForm) {
  const Complex u(230, 0), z(0.5, 0.25), y(0.1, -0.05);
  const Complex vb = u / (1.0 + z * y);
  for (const auto& [name, make] : kSolvers) {
    SCOPED_TRACE(name);
    Divider<AdmittanceLoad> d(u, z, y);
    ElectricalNetwork network(d.elements());
    auto solver = make(&network);
    const SolveResult result = solver->solve_load_flow(50, 1e-10);
    EXPECT_LE(result.residual, 1e-10);
    EXPECT_NEAR(std::abs(d.load.get_port_potential(0) - vb), 0, 1e-9);
    EXPECT_NEAR(std::abs(d.load.get_port_current(0) - y * vb), 0, 1e-9);
    // The source's port current is the load current's negative: the current leaves the source at
    // port 0.
    EXPECT_NEAR(std::abs(d.source.get_port_current(0) + y * vb), 0, 1e-9);
  }
}

// Equal powers on three phases and a symmetric line matrix. With no current returning in the
// neutral, bus1's neutral stays at the reference's zero.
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
      // Every phase-to-neutral magnitude must equal phase a's, so the three voltages stay
      // balanced.
      EXPECT_NEAR(std::abs(v), std::abs(load.get_port_potential(0) - load.get_port_potential(3)), 1e-9);
    }
  }
}

// The node-balance, power and iteration checks run only for the Newton kinds; the backward-forward
// solver is judged by its potentials alone.
TEST(SolvedNetworks, ConvergedSolutionBalancesEveryNode) {
  std::vector<Eigen::VectorXd> solutions;
  for (const auto& [name, make] : kSolvers) {
    SCOPED_TRACE(name);
    Feeder f;
    ElectricalNetwork network = f.network();
    auto solver = make(&network);
    const SolveResult result = solver->solve_load_flow(50, 1e-9);
    EXPECT_LE(result.residual, 1e-9);
    // dynamic_cast returns null for BackwardForward, which skips this block.
    if (dynamic_cast<AbstractNewton*>(solver.get())) {
      EXPECT_LE(result.iterations, 5);
      for (const auto& node : network.connections) {
        if (node->reference) continue;
        EXPECT_LE(std::abs(node->sum_currents().real()), 1e-9);
        EXPECT_LE(std::abs(node->sum_currents().imag()), 1e-9);
      }
      EXPECT_NEAR(std::abs(total_power(network)), 0, 1e-6);
    }
    // The node potentials (the first variables) agree across the solvers.
    solutions.push_back(solver->variables.head(2 * 11));
  }
  for (const auto& s : solutions) EXPECT_LT((s - solutions.front()).norm(), 1e-6);
}

// Two Newton iterations leave the variables off the solution, so the Jacobian is tested where the
// residuals are nonlinear and non-zero.
TEST(SolvedNetworks, JacobianMatchesCentralDifferences) {
  Feeder f;
  ElectricalNetwork network = f.network();
  Newton solver(&network, false);
  solver.solve_load_flow(2, 1e-9);  // somewhere between the flat start and the solution
  const int n = solver.get_nb_variables();
  std::vector<double> x(n), jacobian(n * n), plus(n), minus(n);
  solver.get_variables(x.data());
  // Row-major: jacobian[i*n + j] is the derivative of residual i with respect to variable j.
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
      // A central difference has an error of order h², about 1e-10 here, well inside the relative
      // tolerance with its floor of 1.
      const double fd = (plus[i] - minus[i]) / (2 * h);
      EXPECT_NEAR(jacobian[i * n + j], fd, 1e-5 * std::max(1.0, std::abs(fd))) << i << ", " << j;
    }
  }
}

// ---- Solvers that share values ----

// Every operation on the values or equations of a solver whose values a later solver has
// bound refuses, changing nothing, whatever its kind; the later solver solves on.
TEST(SolvedNetworks, ASolverWhoseValuesWereTakenOverRefusesEveryOperation) {
  // Each operation, on the kinds that have it: every solver, the Newton kinds, or
  // Newton-Goldstein alone.
  struct Row {
    const char* name;
    std::function<void(AbstractSolver&)> call;
    // A captureless lambda converts to a plain function pointer, so `applies` defaults to true.
    // The newton and goldstein lambdas below fill it the same way.
    bool (*applies)(const AbstractSolver&) = [](const AbstractSolver&) { return true; };
  };
  const auto newton = [](const AbstractSolver& s) { return dynamic_cast<const AbstractNewton*>(&s) != nullptr; };
  const auto goldstein = [](const AbstractSolver& s) { return dynamic_cast<const NewtonGoldstein*>(&s) != nullptr; };
  // Throws std::bad_cast on a solver that is not a Newton kind. The rows that use it are filtered
  // by `applies` first, so it is never reached for one.
  const auto as_newton = [](AbstractSolver& s) -> AbstractNewton& { return dynamic_cast<AbstractNewton&>(s); };
  const std::string prefix = ::testing::TempDir() + "taken_over_" + std::to_string(::getpid());
  const Row operations[] = {
      {"solve_load_flow", [](AbstractSolver& s) { s.solve_load_flow(50, 1e-10); }},
      {"get_variables",
       [](AbstractSolver& s) {
         std::vector<double> out(s.get_nb_variables());
         s.get_variables(out.data());
       }},
      {"set_variables",
       [](AbstractSolver& s) {
         const std::vector<double> in(s.get_nb_variables(), 1.0);
         s.set_variables(in.data());
       }},
      {"reset_inputs", [](AbstractSolver& s) { s.reset_inputs(); }},
      {"get_residuals",
       [&](AbstractSolver& s) {
         std::vector<double> out(s.get_nb_variables());
         as_newton(s).get_residuals(out.data());
       },
       newton},
      {"get_jacobian",
       [&](AbstractSolver& s) {
         std::vector<double> out(s.get_nb_variables() * s.get_nb_variables());
         as_newton(s).get_jacobian(out.data());
       },
       newton},
      {"analyse_jacobian", [&](AbstractSolver& s) { as_newton(s).analyse_jacobian(); }, newton},
      {"save_matrix", [&](AbstractSolver& s) { as_newton(s).save_matrix(prefix); }, newton},
      {"update_params", [](AbstractSolver& s) { dynamic_cast<NewtonGoldstein&>(s).update_params(0.3, 0.7); },
       goldstein},
  };
  const Complex u(230, 0), z(0.5, 0.25), y(0.1, -0.05), raised(400, 0);
  for (const auto& [name, make] : kSolvers)
    for (const auto& [operation, call, applies] : operations) {
      SCOPED_TRACE(std::string(name) + ": " + operation);
      Divider<AdmittanceLoad> d(u, z, y);
      ElectricalNetwork network(d.elements());
      auto first = make(&network);
      // `first` is built before this check only because the check needs an instance; rows that do
      // not apply leave it unused.
      if (!applies(*first)) continue;
      ASSERT_LE(first->solve_load_flow(50, 1e-10).residual, 1e-10);
      EXPECT_FALSE(first->values_taken_over());
      // The second network has the same elements and so the same nodes. Building a Newton on it is
      // what marks the first solver as taken over.
      ElectricalNetwork other(d.elements());
      Newton second(&other, false);
      EXPECT_TRUE(first->values_taken_over());
      EXPECT_FALSE(second.values_taken_over());
      // After this, any solve the first solver were allowed would move its variables, so equal
      // variables below show the refusal changed nothing.
      d.source.update_voltages(&raised, 1);  // a solve of the first would move its variables
      const Eigen::VectorXd variables = first->variables;
      const Complex potential = d.load.get_port_potential(0);
      try {
        // Each call must throw runtime_error with exactly kValuesTakenOver. Any other exception
        // type escapes the catch and fails the test.
        call(*first);
        ADD_FAILURE() << "expected a refusal";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), AbstractSolver::kValuesTakenOver);
      }
      EXPECT_EQ(first->get_nb_variables(), variables.size());  // the count still answers
      EXPECT_EQ(first->variables, variables);
      EXPECT_EQ(d.load.get_port_potential(0), potential);
      if (const auto* g = dynamic_cast<const NewtonGoldstein*>(first.get())) {
        // Had update_params run, these would read 0.3 and 0.7.
        EXPECT_EQ(g->m1, 0.1);
        EXPECT_EQ(g->m2, 0.9);
      }
      EXPECT_FALSE(std::ifstream(prefix + ".mtx").good());
      // The second solver reaches the raised divider's answer: 400 / 1.0625 ≈ 376.47 V.
      EXPECT_LE(second.solve_load_flow(50, 1e-10).residual, 1e-10);
      EXPECT_NEAR(std::abs(d.load.get_port_potential(0) - raised / (1.0 + z * y)), 0, 1e-9);
    }
}

// A flexible load whose P control has no law for P makes a Newton construction throw
// while it records its tape. That construction takes nothing over: the solver built
// before solves on, every value reads what it read, and the next solver is whole.
TEST(SolvedNetworks, FlexibleLoadFailingWhileRecordedTakesNothingOver) {
  const Complex u(230, 0), z(0.5, 0.25), y(0.1, -0.05), raised(400, 0), s(1000, 0);
  for (const auto& [name, make] : kSolvers)
    for (const auto& [failing, make_failing] : kSolvers) {
      // Only the Newton kinds are made to fail here; the outer loop still tries every kind as the
      // first solver.
      if (failing == std::string("BackwardForward")) continue;  // it records no tape
      SCOPED_TRACE(std::string(name) + ", then " + failing);
      Divider<AdmittanceLoad> d(u, z, y);
      ElectricalNetwork network(d.elements());
      auto first = make(&network);
      ASSERT_LE(first->solve_load_flow(50, 1e-10).residual, 1e-10);
      const Eigen::VectorXd variables = first->variables;
      const Complex potential = d.load.get_port_potential(0);

      // The same q_u control is given for both P and Q, which the Newton construction rejects with
      // "Bad control type for P".
      const Control q_u("q_u", 210, 220, 240, 250, 100, 1e-4);
      FlexibleParameter bad(q_u, q_u, Projection("euclidean", 100, 1e-4), 5000, -3000, 3000);
      FlexibleLoad load(2, &s, 1, {&bad});
      // The flexible load's two ports join the divider load's two nodes, so both networks share
      // those nodes.
      d.load.connect(load, {{0, 0}, {1, 1}});
      std::vector<Element*> elements = d.elements();
      elements.push_back(&load);
      ElectricalNetwork with_load(elements);
      try {
        make_failing(&with_load);
        ADD_FAILURE() << "expected a throw";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Bad control type for P");
      }

      EXPECT_FALSE(first->values_taken_over());
      EXPECT_EQ(d.load.get_port_potential(0), potential);
      // The failed construction left no binding behind on the parameter.
      EXPECT_FALSE(bad.s_max.bound());  // bound by nothing, as before
      EXPECT_EQ(first->variables, variables);
      d.source.update_voltages(&raised, 1);
      EXPECT_LE(first->solve_load_flow(50, 1e-10).residual, 1e-10);
      EXPECT_NEAR(std::abs(d.load.get_port_potential(0) - raised / (1.0 + z * y)), 0, 1e-9);

      // The recording was abandoned: the next one records, and takes the values over.
      bad.control_p = Control("constant", 0, 0, 0, 0, 100, 1e-4);
      const auto next = make_failing(&with_load);
      EXPECT_TRUE(bad.s_max.bound());
      EXPECT_TRUE(first->values_taken_over());
    }
}

TEST(SolvedNetworks, UpdatedPowersReachTheNextSolveWithoutRecording) {
  const std::vector<Complex> powers = {{6000, 2000}, {500, 100}, {4000, -1000}};
  for (const auto& [name, make] : kSolvers) {
    // The backward-forward solver is left out of this test.
    if (name == std::string("BackwardForward")) continue;
    SCOPED_TRACE(name);
    Feeder f;
    ElectricalNetwork network = f.network();
    auto solver = make(&network);
    solver->solve_load_flow(50, 1e-9);
    const Eigen::VectorXd first = solver->variables;
    // Messages are captured from here, so the count covers only the power update and the re-solve.
    test_support::LogCapture log;
    f.load.update_powers(powers.data(), 3);
    EXPECT_LE(solver->solve_load_flow(50, 1e-9).residual, 1e-9);
    EXPECT_EQ(log.count(), 0u);  // no tape recorded, no pattern computed
    // A norm above 1 shows the new powers really moved the solution, not just that the solve
    // converged again.
    EXPECT_GT((solver->variables - first).norm(), 1.0);
    for (int k = 0; k < 3; ++k) {
      const Complex v = f.load.get_port_potential(k) - f.load.get_port_potential(3);
      EXPECT_NEAR(std::abs(v * std::conj(f.load.get_port_current(k)) - powers[k]), 0, 1e-6);
    }
  }
}

TEST(SolvedNetworks, BackwardForwardAgreesWithNewtonOnARadialFeeder) {
  // bus0 (source, neutral at the reference), then four sections of line, bus, star load;
  // every second bus also feeds a delta load. Upstream elements first.
  Complex flat[4] = {phase(0), phase(1), phase(2), 0};
  std::vector<std::unique_ptr<Element>> owned;
  // `owned` keeps every element alive until the test ends. `add` returns the same typed pointer it
  // stores, so each construction can be used inline.
  const auto add = [&](auto* element) {
    owned.emplace_back(element);
    return element;
  };
  Bus* bus = add(new Bus(4, flat));
  bus->connect(*add(new VoltageSource(4, flat)), kFourWires);
  bus->connect(*add(new PotentialRef()), {{3, 0}});
  for (int k = 1; k <= 4; ++k) {
    SimplifiedLine* line = add(new SimplifiedLine(4, impedance(Complex(0.1, 0.05), Complex(0.02, 0.01)).data(), 16));
    line->connect_side(*bus, kFourWires, true);
    bus = add(new Bus(4, flat));
    line->connect_side(*bus, kFourWires, false);
    // Phase a's power grows down the feeder: 2000, 4000, 6000 and 8000 W. Phases b and c stay
    // fixed.
    const std::vector<Complex> star = {{2000.0 * k, 500}, {1500, 300}, {1000, -200}};
    bus->connect(*add(new PowerLoad(4, star.data(), 3)), kFourWires);
    // Delta loads sit on the second and fourth new buses only. They join three of the bus's
    // existing nodes and add no node.
    if (k % 2 == 0) {
      const std::vector<Complex> delta = {{1200, 400}, {800, 0}, {600, 100}};
      bus->connect(*add(new DeltaPowerLoad(3, delta.data(), 3)), kThreeWires);
    }
  }
  std::vector<Element*> elements;
  for (const auto& e : owned) elements.push_back(e.get());
  ElectricalNetwork network(elements);
  // Every connection but the reference has a real and an imaginary variable. Five four-port buses
  // give 20 nodes, so 38 entries.
  const int potentials = 2 * (static_cast<int>(network.connections.size()) - 1);

  Newton newton(&network, false);
  EXPECT_LE(newton.solve_load_flow(20, 1e-10).residual, 1e-10);
  // Copied into its own vector, so whatever happens to `newton` afterwards does not alter the
  // expected values.
  const Eigen::VectorXd expected = newton.variables.head(potentials);
  test_support::LogCapture log;
  BackwardForward sweeps(&network);
  const SolveResult result = sweeps.solve_load_flow(200, 1e-12);
  EXPECT_LT(result.iterations, 200);
  // The sweeps converge to 1e-12 but are compared at 1e-8, leaving room for their slower
  // convergence.
  EXPECT_LE((sweeps.variables.head(potentials) - expected).cwiseAbs().maxCoeff(), 1e-8);
  EXPECT_EQ(log.count(), 0u);  // the sweeps log nothing
}

TEST(SolvedNetworks, BackwardForwardKeepsTheLastBackwardSweepsCurrents) {
  // No currents are computed after the sweeps: the load's current is the one of the
  // last backward sweep, from the potential before the last forward sweep.
  const Complex y(0.1, -0.05);
  Divider<AdmittanceLoad> d(Complex(230, 0), Complex(0.5, 0.25), y);
  ElectricalNetwork network(d.elements());
  BackwardForward solver(&network);
  const Complex before = d.load.get_port_potential(0);
  // A tolerance of 0 cannot be met, so the solve stops after its single allowed iteration.
  EXPECT_EQ(solver.solve_load_flow(1, 0.0).iterations, 1);
  EXPECT_NE(d.load.get_port_potential(0), before);
  // y × the potential before the sweep: the backward sweep used the old potential, and nothing
  // recomputed the current afterwards.
  EXPECT_EQ(d.load.get_port_current(0), y * before);
}

// A sweep in which a switch or a source moved a potential is not the last: the loads'
// currents returned are those their laws give at the potentials returned.
TEST(SolvedNetworks, BackwardForwardReturnsCurrentsThatFitItsPotentials) {
  struct SwitchedLoads {
    // `flat` is again first, so the buses and the source read it after it is set.
    SwitchedLoads()
        : flat{phase(0), phase(1), phase(2), 0},
          bus0(4, flat),
          bus1(4, flat),
          source(4, flat),
          closed(4),
          load(4, std::vector<Complex>{{3000, 1000}, {1000, 500}, {2000, 0}}.data(), 3),
          delta_load(3, std::vector<Complex>{{1500, 300}, {0, 0}, {800, -200}}.data(), 3) {
      bus0.connect(source, kFourWires);
      bus0.connect(reference, {{3, 0}});
      closed.connect_side(bus0, kFourWires, true);
      closed.connect_side(bus1, kFourWires, false);
      bus1.connect(load, kFourWires);
      bus1.connect(delta_load, kThreeWires);
    }
    Complex flat[4];
    Bus bus0, bus1;
    VoltageSource source;
    PotentialRef reference;
    Switch closed;
    PowerLoad load;
    DeltaPowerLoad delta_load;
  };
  const auto scaled = [](const Complex* values, double factor) {
    // Scales all four entries, the zero neutral included.
    return std::vector<Complex>{factor * values[0], factor * values[1], factor * values[2], factor * values[3]};
  };
  const struct {
    const char* name;
    bool solve_first;
    std::function<void(SwitchedLoads&)> change;
  } cases[] = {
      {"the loads' bus starts low", false,
       [&](SwitchedLoads& f) { f.bus1.initialize_potentials(scaled(f.flat, 0.9).data(), 4); }},
      {"the loads' bus set low after a solve", true,
       [&](SwitchedLoads& f) { f.bus1.initialize_potentials(scaled(f.flat, 0.9).data(), 4); }},
      {"the source raised after a solve", true,
       [&](SwitchedLoads& f) { f.source.update_voltages(scaled(f.flat, 1.05).data(), 3); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SwitchedLoads f;
    ElectricalNetwork network({&f.bus0, &f.source, &f.reference, &f.closed, &f.bus1, &f.load, &f.delta_load});
    BackwardForward solver(&network);
    if (c.solve_first) solver.solve_load_flow(50, 1e-9);
    c.change(f);
    const SolveResult result = solver.solve_load_flow(50, 1e-9);
    // Two iterations, not one, whichever way the potentials were moved.
    EXPECT_EQ(result.iterations, 2);  // the sweep that moved the potentials, then one that fits
    for (Element* load : std::initializer_list<Element*>{&f.load, &f.delta_load}) {
      std::vector<Complex> swept;
      for (const Port& port : load->ports) swept.push_back(port.current);
      // Recomputing with each load's own law at the returned potentials must reproduce the swept
      // currents to 1e-12 relative.
      load->compute_currents(false);  // the law at the potentials returned
      for (int k = 0; k < load->nb_ports(); ++k)
        EXPECT_LE(std::abs(swept[k] - load->ports[k].current), 1e-12 * std::abs(load->ports[k].current))
            << "port " << k;
    }
  }
}

TEST(SolvedNetworks, ThreePhaseTransformerStopsTheBackwardSweep) {
  Complex flat[4] = {phase(0), phase(1), phase(2), 0};
  Bus hv(3, flat), lv(4, flat);
  VoltageSource source(4, flat);
  PotentialRef reference;
  ThreePhaseTransformer transformer(3, 4, "D", "y", Complex(0.01, 0.03), Complex(0, 0), 0.02, 11);
  const std::vector<Complex> powers = {{1000, 0}, {1000, 0}, {1000, 0}};
  PowerLoad load(4, powers.data(), 3);
  hv.connect(source, kThreeWires);
  // The source's neutral and, below, the LV neutral both join the same PotentialRef, so one
  // reference node serves both sides.
  source.connect(reference, {{3, 0}});
  transformer.connect_side(hv, kThreeWires, true);
  transformer.connect_side(lv, kFourWires, false);
  lv.connect(load, kFourWires);
  lv.connect(reference, {{3, 0}});
  ElectricalNetwork network({&hv, &source, &reference, &transformer, &lv, &load});
  BackwardForward solver(&network);
  // A marker value: if the source's step ran, it would overwrite this.
  source.ports[0].current = Complex(7, 7);
  try {
    solver.solve_load_flow(10, 1e-9);
    FAIL() << "expected a throw";
  } catch (const std::runtime_error& e) {
    // The message text, including its leading "2 ", must match exactly.
    EXPECT_STREQ(e.what(), "2 No backward-forward method has been defined for transformers yet.");
  }
  // The load saw its flat potential of 230 V, so its current is 1000 / 230 ≈ 4.35 A. It was
  // computed before the transformer threw.
  EXPECT_EQ(load.get_port_current(0), std::conj(powers[0] / phase(0)));  // listed after: ran
  EXPECT_EQ(source.ports[0].current, Complex(7, 7));                     // listed before: not
}

TEST(SolvedNetworks, AnalyseJacobianNamesAnIsolatedBusAndANaNPowerLoad) {
  // A NaN active power for the divider's load, so the load's equation yields NaN entries.
  Divider<PowerLoad> d(Complex(230, 0), Complex(0.5, 0.25), Complex(std::numeric_limits<double>::quiet_NaN(), 0));
  // A two-port bus that no element joins, with no starting potentials.
  Bus isolated(2, nullptr);
  std::vector<Element*> elements = d.elements();
  elements.push_back(&isolated);
  ElectricalNetwork network(elements);
  test_support::LogCapture log;
  Newton solver(&network, false);
  // Returns the indices of all-zero Jacobian columns and of rows holding bad values. Each list
  // here must hold exactly one index.
  const auto [zero_columns, bad_rows] = solver.analyse_jacobian();
  EXPECT_EQ(zero_columns, std::vector<int>{4});
  EXPECT_EQ(bad_rows, std::vector<int>{3});
  // Run before the capture ends, so the helper's cleanup happens while the log is still captured.
  log.remove_nan_files();
}
