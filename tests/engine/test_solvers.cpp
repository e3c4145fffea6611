#include <gtest/gtest.h>
#include <unistd.h>

#include "test_support.hpp"
#include "models/loads/current_load.hpp"
#include "solvers/backward_forward.hpp"
#include "solvers/cppad_error_handler.hpp"
#include "solvers/newton.hpp"
#include "solvers/newton_goldstein.hpp"

#include <cmath>
#include <fstream>
#include <filesystem>
#include <functional>
#include <limits>

using namespace test_support;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const Complex kU(230, 0), kY1(2, -1), kY2(1, 0.5);

using NewtonFactory = std::function<std::unique_ptr<AbstractNewton>(ElectricalNetwork*)>;
using SolverFactory = std::function<std::unique_ptr<AbstractSolver>(ElectricalNetwork*)>;

const std::vector<std::pair<const char*, NewtonFactory>> kNewtons = {
    {"Newton", [](ElectricalNetwork* n) { return std::make_unique<Newton>(n, false); }},
    {"Newton optimised", [](ElectricalNetwork* n) { return std::make_unique<Newton>(n, true); }},
    {"NewtonGoldstein",
     [](ElectricalNetwork* n) { return std::make_unique<NewtonGoldstein>(n, false, 0.1, 0.9); }},
};

std::vector<std::pair<const char*, SolverFactory>> all_solvers() {
  std::vector<std::pair<const char*, SolverFactory>> out(kNewtons.begin(), kNewtons.end());
  out.emplace_back("BackwardForward",
                   [](ElectricalNetwork* n) { return std::make_unique<BackwardForward>(n); });
  return out;
}

// A CppAD handler that counts the reports it gets.
int g_reports = 0;
void counting_handler(bool, int, const char*, const char*, const char*) { ++g_reports; }

// True when the handler in force is `counting_handler` (it is called once).
bool counting_handler_in_force() {
  const int before = g_reports;
  CppAD::ErrorHandler::Call(true, 1, "file", "exp", "probe");
  return g_reports == before + 1;
}

// A current y sqrt(Re(v) - 229), NaN below 229 V.
struct SqrtLaw {
  template <class C>
  static C current(const C& y, const C& v) {
    using std::sqrt;
    return y * C(sqrt(v.real() - 229.0), 0.0);
  }
};

Complex divider_b() { return kU * kY1 / (kY1 + kY2); }

}  // namespace

// ---- Solver base ----

TEST(SolverBase, NetworkWithoutVariables) {
  for (const auto& [name, make] : all_solvers()) {
    SCOPED_TRACE(name);
    LogCapture log;
    Reference reference;
    ElectricalNetwork network({&reference});
    auto solver = make(&network);
    EXPECT_EQ(solver->get_nb_variables(), 0);
    solver->get_variables(nullptr);
    solver->set_variables(nullptr);
    solver->reset_inputs();
    reference.ports[0].current = Complex(5, 5);
    const SolveResult result = solver->solve_load_flow(10, 1e-8);
    const bool newton = dynamic_cast<AbstractNewton*>(solver.get()) != nullptr;
    EXPECT_EQ(result.iterations, newton ? 0 : 1);
    EXPECT_EQ(result.residual, 0.0);
    EXPECT_EQ(reference.get_port_current(0), Complex(0, 0));  // currents computed
    EXPECT_TRUE(log.at(spdlog::level::err).empty());
  }
}

TEST(SolverBase, VariablesStayInPlaceAndFollowSetAndReset) {
  for (const auto& [name, make] : all_solvers()) {
    SCOPED_TRACE(name);
    Divider d(kU, kY1, kY2);
    ElectricalNetwork network = d.network();
    auto solver = make(&network);
    ASSERT_EQ(solver->get_nb_variables(), Divider::kVariables);
    EXPECT_EQ(solver->variables, solver->initial_variables);
    std::vector<double> out(Divider::kVariables);
    solver->get_variables(out.data());
    EXPECT_EQ(Eigen::Map<Eigen::VectorXd>(out.data(), out.size()), solver->initial_variables);

    const double* x = solver->variables.data();
    const double* p = solver->dynamic_parameters.data();
    const std::vector<double> given = {1, 2, 3, 4, 5, 6};
    solver->set_variables(given.data());
    EXPECT_EQ(d.line.get_port_potential(1), Complex(3, 4));  // seen at once
    EXPECT_EQ(d.source.current.get_value(), Complex(5, 6));

    d.load.parameter.set_value(Complex(7, 8));
    solver->reset_inputs();
    EXPECT_EQ(solver->variables, solver->initial_variables);
    EXPECT_EQ(solver->dynamic_parameters[4], 7);  // updated parameters stay
    EXPECT_EQ(solver->dynamic_parameters[5], 8);
    if (name != std::string("BackwardForward")) solver->solve_load_flow(5, 1e-9);
    EXPECT_EQ(solver->variables.data(), x);
    EXPECT_EQ(solver->dynamic_parameters.data(), p);
  }
}

TEST(SolverBase, SolveStartsFromSetVariables) {
  const Complex s(8000, 3000);
  PowerFeeder probe(kU, Complex(5, -10), s);
  ElectricalNetwork probe_network = probe.network();
  Newton probe_solver(&probe_network, false);
  const SolveResult solved = probe_solver.solve_load_flow(20, 1e-9);
  ASSERT_GT(solved.iterations, 1);
  for (const auto& [name, make] : kNewtons) {
    SCOPED_TRACE(name);
    PowerFeeder f(kU, Complex(5, -10), s);
    ElectricalNetwork network = f.network();
    auto solver = make(&network);
    solver->set_variables(probe_solver.variables.data());
    const SolveResult result = solver->solve_load_flow(20, 1e-9);
    EXPECT_EQ(result.iterations, 0);
    EXPECT_EQ(result.residual, solved.residual);
    EXPECT_EQ(solver->variables, probe_solver.variables);
  }
}

TEST(SolverBase, SecondSolverStartsFromTheOwnValuesAndTakesTheBinding) {
  Divider d(kU, kY1, kY2);
  ElectricalNetwork network = d.network();
  Newton first(&network, false);
  first.solve_load_flow(10, 1e-9);
  const Complex solved = d.load.get_port_potential(0);
  EXPECT_NEAR(std::abs(solved - divider_b()), 0, 1e-9);

  Newton second(&network, false);
  EXPECT_EQ(second.variables, first.initial_variables);  // the own values, not first's solution
  EXPECT_EQ(second.initial_variables, first.initial_variables);
  second.variables = first.variables;
  second.variables[2] = 7;  // node b's real part
  EXPECT_EQ(d.load.get_port_potential(0), Complex(7, solved.imag()));  // reads the second's iterate
  EXPECT_EQ(first.variables[2], solved.real());
  BackwardForward third(&network);
  d.source.voltage.set_value(Complex(400, 0));
  EXPECT_EQ(third.dynamic_parameters[0], 400);
  EXPECT_EQ(second.dynamic_parameters[0], 230);  // no longer seen
}

// Reads after a solver is gone give its last values until the next solver binds them;
// the next solver starts from the own values, whichever kind either solver is.
TEST(SolverBase, GoneSolverLeavesItsLastValues) {
  const double last[Divider::kVariables] = {1, 2, 3, 4, 5, 6};
  for (const auto& [name, make] : all_solvers()) {
    SCOPED_TRACE(name);
    Divider d(kU, kY1, kY2);
    ElectricalNetwork network = d.network();
    Eigen::VectorXd own;
    {
      auto solver = make(&network);
      own = solver->initial_variables;
      solver->set_variables(last);
      d.load.parameter.set_value(Complex(3, 0));
    }
    EXPECT_EQ(d.line.get_port_potential(0), Complex(1, 2));
    EXPECT_EQ(d.load.get_port_potential(0), Complex(3, 4));
    EXPECT_EQ(d.load.parameter.get_value(), Complex(3, 0));
    d.load.parameter.set_value(Complex(4, 0));  // the solver is gone: no harm done
    for (const auto& [next_name, make_next] : all_solvers()) {
      SCOPED_TRACE(next_name);
      auto next = make_next(&network);
      EXPECT_EQ(next->variables, own);
      EXPECT_EQ(next->dynamic_parameters[4], 4);  // the load's admittance
    }
  }
}

TEST(SolverBase, SolvedValuesSurviveTheSolver) {
  Divider d(kU, kY1, kY2);
  ElectricalNetwork network = d.network();
  Eigen::VectorXd solved, own;
  {
    Newton solver(&network, false);
    own = solver.initial_variables;
    solver.solve_load_flow(10, 1e-9);
    solved = solver.variables;
  }
  EXPECT_EQ(d.load.get_port_potential(0), Complex(solved[2], solved[3]));
  BackwardForward next(&network);
  EXPECT_EQ(next.variables, own);  // a Newton solve changes no own value
  EXPECT_EQ(d.load.get_port_potential(0), Complex(own[2], own[3]));
}

TEST(SolverBase, SolverMayOutliveItsNetwork) {
  // A node element that counts the calls it gets.
  class Watched : public ElementImpl<Watched> {
   public:
    Watched() : ElementImpl(1) {}
    void push_variables(std::vector<double>&) override { ++calls; }
    void push_parameters(std::vector<double>&) override { ++calls; }
    void bind_variables(const ADVector&, Eigen::VectorXd&, int&) override { ++calls; }
    void bind_parameters(const ADVector&, Eigen::VectorXd&, int&) override { ++calls; }
    void compute_currents(bool ad) override {
      ++calls;
      draw_no_current(*this, ad);
    }
    void push_equations(ADVector&, int&) override { ++calls; }
    void backward_step() override {
      ++calls;
      draw_no_current(*this, false);
    }
    double forward_step() override { return ++calls, 0.0; }
    int calls = 0;
  };
  for (const auto& [name, make] : all_solvers()) {
    SCOPED_TRACE(name);
    auto d = std::make_unique<Divider>(kU, kY1, kY2);
    Watched watched;
    d->load.connect(watched, {{0, 0}});
    auto network = std::make_unique<ElectricalNetwork>(
        std::vector<Element*>{&d->source, &d->line, &d->load, &d->reference, &watched});
    auto solver = make(network.get());
    std::vector<double> solved(solver->get_nb_variables());
    for (std::size_t k = 0; k < solved.size(); ++k) solved[k] = 10.0 + k;  // an iterate of its own
    solver->set_variables(solved.data());

    // Destroying a solver walks neither the network nor its elements, so either may go first.
    const int calls = watched.calls;
    auto other = make(network.get());
    const int calls_of_other = watched.calls;
    const Complex own = d->load.ports[0].connection->potential.own_value();
    other.reset();
    EXPECT_EQ(watched.calls, calls_of_other);
    EXPECT_GT(calls_of_other, calls);
    EXPECT_EQ(d->load.ports[0].connection->potential.own_value(), own);

    network.reset();
    d.reset();
    // The solver keeps its values, though, taken over by `other`, it refuses to hand them out.
    EXPECT_EQ(std::vector<double>(solver->variables.begin(), solver->variables.end()), solved);
    std::vector<double> after(solved.size());
    EXPECT_THROW(solver->get_variables(after.data()), std::runtime_error);
    solver.reset();
  }
}

// ---- Newton family ----

TEST(Newton, DividerInOneStep) {
  for (const auto& [name, make] : kNewtons) {
    SCOPED_TRACE(name);
    Divider d(kU, kY1, kY2);
    ElectricalNetwork network = d.network();
    auto solver = make(&network);
    const SolveResult result = solver->solve_load_flow(10, 1e-9);
    EXPECT_EQ(result.iterations, 1);
    EXPECT_LE(result.residual, 1e-9);
    const Complex vb = divider_b();
    EXPECT_NEAR(std::abs(d.load.get_port_potential(0) - vb), 0, 1e-10);
    EXPECT_NEAR(std::abs(d.source.get_port_current(0) + kY1 * (kU - vb)), 0, 1e-9);
    EXPECT_NEAR(std::abs(d.load.get_port_current(0) - kY2 * vb), 0, 1e-9);
  }
}

TEST(Newton, ConstantPowerLoadBalancesEveryNode) {
  const Complex s(8000, 3000);
  for (const auto& [name, make] : kNewtons) {
    SCOPED_TRACE(name);
    PowerFeeder f(kU, Complex(5, -10), s);
    ElectricalNetwork network = f.network();
    auto solver = make(&network);
    const SolveResult result = solver->solve_load_flow(20, 1e-9);
    EXPECT_GT(result.iterations, 1);
    EXPECT_LE(result.residual, 1e-9);
    for (const auto& node : network.connections) {
      if (node->reference) continue;
      EXPECT_NEAR(std::abs(node->sum_currents()), 0, 1e-9);
    }
    const Complex v = f.load.get_port_potential(0);
    EXPECT_NEAR(std::abs(v * std::conj(f.load.get_port_current(0)) - s), 0, 1e-6);
    EXPECT_NEAR(std::abs(f.source.get_port_potential(0) - kU), 0, 1e-9);
  }
}

TEST(Newton, StoppingRules) {
  // err0: the largest absolute residual at the flat start.
  PowerFeeder probe(kU, Complex(5, -10), Complex(8000, 3000));
  ElectricalNetwork probe_network = probe.network();
  Newton probe_solver(&probe_network, false);
  const double err0 = probe_solver.solve_load_flow(0, 0.0).residual;
  ASSERT_GT(err0, 0.0);

  const struct {
    const char* what;
    int max_iterations;
    double tolerance;
    int iterations;  // -1: converged after some steps
  } cases[] = {
      {"no iteration allowed", 0, 1e-9, 0},
      {"already within tolerance", 10, 2 * err0, 0},
      {"err equal to tolerance converges", 10, err0, 0},
      {"negative tolerance runs every step", 3, -1.0, 3},
      {"negative max_iterations", -2, 1e-9, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PowerFeeder f(kU, Complex(5, -10), Complex(8000, 3000));
    ElectricalNetwork network = f.network();
    Newton solver(&network, false);
    f.load.ports[0].current = Complex(-1, -1);
    const SolveResult result = solver.solve_load_flow(c.max_iterations, c.tolerance);
    EXPECT_EQ(result.iterations, c.iterations);
    if (c.iterations == 0) {
      EXPECT_EQ(result.residual, err0);
      EXPECT_FALSE(solver.pattern_analysed());  // no Jacobian was computed
      EXPECT_EQ(f.load.get_port_current(0), std::conj(Complex(8000, 3000) / kU));
    }
  }

  // A second solve right after a converged one does no step.
  PowerFeeder f(kU, Complex(5, -10), Complex(8000, 3000));
  ElectricalNetwork network = f.network();
  Newton solver(&network, false);
  const SolveResult first = solver.solve_load_flow(20, 1e-9);
  const SolveResult second = solver.solve_load_flow(20, 1e-9);
  EXPECT_EQ(second.iterations, 0);
  EXPECT_EQ(second.residual, first.residual);
}

TEST(Newton, NaNResidualNeverConverges) {
  LogCapture log;
  PowerFeeder f(kU, Complex(5, -10), Complex(kNaN, 0));
  ElectricalNetwork network = f.network();
  Newton solver(&network, false);
  // Within any tolerance, but NaN: the iteration goes on to the Jacobian.
  const SolveResult limited = solver.solve_load_flow(0, 1e300);
  EXPECT_EQ(limited.iterations, 0);
  EXPECT_TRUE(std::isnan(limited.residual)) << limited.residual;  // not the largest finite one
  try {
    solver.solve_load_flow(5, 1e300);
    FAIL() << "expected a throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "1 NaN value encountered at iteration 0. ");
  }
  EXPECT_FALSE(solver.pattern_analysed());  // checked before the LU's analysis
  // CppAD's NaN check reported each NaN evaluation through the handler, at error level.
  const auto errors = log.at(spdlog::level::err);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.front().rfind("Error from a known source:\n", 0), 0u);
  EXPECT_GT(log.remove_nan_files(), 0);
}

// Beyond about 1.3e154 V the taped magnitude of a potential overflows to infinity, and a
// current divided by it vanishes: a residual that reads 0 there is no solution.
TEST(Newton, APointWhereAMagnitudeMayOverflowNeverConverges) {
  // A current load whose phase is alone on a node: drawing a current, it has no solution.
  struct LoneLoad {
    explicit LoneLoad(double amperes) : current(amperes, 0), bus(1, &start), load(2, &current, 1) {
      bus.connect(load, {{0, 0}});
      reference.connect(load, {{0, 1}});
    }
    ElectricalNetwork network() { return ElectricalNetwork({&bus, &load, &reference}); }
    Complex current, start{230, 10};
    Bus bus;
    CurrentLoad load;
    Reference reference;
  };
  const double bound = std::ldexp(1.0, 510);  // the largest magnitude a variable may have
  const struct {
    const char* name;
    double current;  // of the load, in amperes
    double at;       // the phase node's potential (real part)
    bool within;     // the residuals, all 0 there, are a solution
  } cases[] = {
      {"the current vanished far beyond the bound", 1.0, -6.9e164, false},
      {"the current vanished beyond the bound", 1.0, std::ldexp(1.0, 513), false},
      {"no current, just beyond the bound", 0.0, std::nextafter(bound, 2 * bound), false},
      {"no current, at the bound", 0.0, -bound, true},
      {"no current, just inside the bound", 0.0, std::nextafter(bound, 0.0), true},
  };
  for (const auto& [name, make] : kNewtons) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name) + ": " + c.name);
      LoneLoad lone(c.current);
      ElectricalNetwork network = lone.network();
      auto solver = make(&network);
      const double at[] = {c.at, 0.0};
      solver->set_variables(at);
      EXPECT_EQ(solver->compute_residuals().cwiseAbs().maxCoeff(), 0.0);
      const SolveResult result = solver->solve_load_flow(0, 1e-8);
      EXPECT_EQ(result.iterations, 0);
      if (c.within)
        EXPECT_EQ(result.residual, 0.0);
      else
        EXPECT_TRUE(std::isnan(result.residual)) << result.residual;
    }
    // From the start, the iterate of a 1 A load runs off to where the magnitude
    // overflows: the solve reports no convergence there, or fails.
    SCOPED_TRACE(name);
    LoneLoad lone(1.0);
    ElectricalNetwork network = lone.network();
    auto solver = make(&network);
    try {
      const SolveResult result = solver->solve_load_flow(50, 1e-8);
      EXPECT_FALSE(result.residual <= 1e-8) << result.iterations << ", " << result.residual;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("1 ", 0), 0u) << e.what();
    }
  }
}

TEST(Newton, ExactStartReturnsPositiveZero) {
  // No load: the flat start solves the network, every residual is zero.
  for (const auto& [name, make] : kNewtons) {
    SCOPED_TRACE(name);
    Divider d(kU, kY1, Complex(0, 0));
    ElectricalNetwork network = d.network();
    const SolveResult result = make(&network)->solve_load_flow(10, 0.0);
    EXPECT_EQ(result.iterations, 0);
    EXPECT_EQ(result.residual, 0.0);
    EXPECT_FALSE(std::signbit(result.residual));
  }
}

// The solver's message, then the LU's own, which names the column where it stopped.
const std::string kSingularAtColumn =
    "1 Decomposition failed, singular matrix at iteration 0. "
    "THE MATRIX IS STRUCTURALLY SINGULAR ... ZERO COLUMN AT ";

TEST(Newton, StructurallySingularJacobian) {
  Divider d(kU, kY1, kY2);
  Bus isolated(1);
  ElectricalNetwork network({&d.source, &d.line, &d.load, &d.reference, &isolated});
  Newton solver(&network, false);
  d.load.ports[0].current = Complex(9, 9);
  try {
    solver.solve_load_flow(5, 1e-9);
    FAIL() << "expected a throw";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), kSingularAtColumn + "7");
  }
  EXPECT_TRUE(solver.pattern_analysed());
  EXPECT_EQ(d.load.get_port_current(0), Complex(9, 9));  // no currents computed
}

TEST(Newton, FewJacobianEntriesAmongManyVariablesFailAtOnce) {
  // The feeder's Jacobian stores 20 entries. Once the variables outnumber 20 times the
  // entries plus one (from 208 isolated buses on), the LU's first memory estimate is empty;
  // the factorisation must still fail as it does for one isolated bus, not wait for ever.
  // Each solve runs in a child process that a timer stops.
  const struct {
    int isolated;
    bool feeder;  // without it the Jacobian stores no entry and every residual is zero
  } cases[] = {{207, true}, {208, true}, {1000, true}, {40, false}};
  for (const auto& c : cases) {
    for (const auto& solver : kNewtons) {
      SCOPED_TRACE(std::string(solver.first) + ", " + std::to_string(c.isolated) + " isolated buses" +
                   (c.feeder ? "" : " alone"));
      const auto solve = [&] {
        alarm(10);
        PowerFeeder f(kU, Complex(5, -10), Complex(8000, 3000));
        std::vector<std::unique_ptr<Bus>> buses;
        std::vector<Element*> elements;
        if (c.feeder) elements = {&f.source, &f.line, &f.load, &f.reference};
        for (int k = 0; k < c.isolated; ++k) {
          buses.push_back(std::make_unique<Bus>(1));
          elements.push_back(buses.back().get());
        }
        ElectricalNetwork network(elements);
        std::string text = "no exception";
        try {
          solver.second(&network)->solve_load_flow(5, -1.0);
        } catch (const std::runtime_error& e) {
          text = e.what();
        }
        std::fputs(text.c_str(), stderr);
        std::_Exit(text == kSingularAtColumn + "1" ? 0 : 1);
      };
      EXPECT_EXIT(solve(), ::testing::ExitedWithCode(0), "");
    }
  }
}

TEST(Newton, MessagesCarryTheIndexOfTheFailingStep) {
  // The load draws y sqrt(Re(v) - 229): finite at the flat start (230 V); the first step
  // takes Re(v) below 229, where residuals and Jacobian are NaN.
  LogCapture log;
  Feeder<TwoPort<SqrtLaw>> f(kU, Complex(1, 0), Complex(1000, 0));
  ElectricalNetwork network = f.network();
  Newton solver(&network, false);
  try {
    solver.solve_load_flow(5, 1e-9);
    FAIL() << "expected a throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "1 NaN value encountered at iteration 1. ");
  }
  EXPECT_LT(f.load.get_port_potential(0).real(), 229);  // the last iterate is kept
  log.remove_nan_files();
}

TEST(NewtonGoldstein, AcceptedFullStepsAreNewtonExactly) {
  const Complex s(8000, 3000);
  PowerFeeder a(kU, Complex(5, -10), s), b(kU, Complex(5, -10), s);
  ElectricalNetwork network_a = a.network(), network_b = b.network();
  Newton newton(&network_a, false);
  NewtonGoldstein goldstein(&network_b, false, 0.1, 0.9);
  const SolveResult expected = newton.solve_load_flow(20, 1e-12);
  const SolveResult result = goldstein.solve_load_flow(20, 1e-12);
  EXPECT_GT(result.iterations, 2);
  EXPECT_EQ(result.iterations, expected.iterations);
  EXPECT_EQ(result.residual, expected.residual);
  EXPECT_EQ(goldstein.variables, newton.variables);
}

TEST(Newton, ParameterChangeReachesTheNextSolve) {
  Divider d(kU, kY1, kY2);
  ElectricalNetwork network = d.network();
  Newton solver(&network, false);
  solver.solve_load_flow(10, 1e-9);
  d.source.voltage.set_value(Complex(400, 0));
  d.load.parameter.set_value(Complex(3, 0));
  const SolveResult result = solver.solve_load_flow(10, 1e-9);
  EXPECT_EQ(result.iterations, 1);
  const Complex vb = Complex(400, 0) * kY1 / (kY1 + Complex(3, 0));
  EXPECT_NEAR(std::abs(d.load.get_port_potential(0) - vb), 0, 1e-9);
}

// CppAD's memory: kept from a solver's first solve until the last solved solver goes.
TEST(Newton, CppADMemoryIsKeptWhileASolvedSolverLives) {
  const std::size_t thread = CppAD::thread_alloc::thread_num();
  const auto kept = [thread] { return CppAD::thread_alloc::available(thread); };
  const Complex s(8000, 3000), z(5, -10);
  PowerFeeder f1(kU, z, s), f2(kU, z, s);
  ElectricalNetwork n1 = f1.network(), n2 = f2.network();
  // A recording far larger than the first solver's tape: its buffers grow past anything kept.
  std::vector<std::unique_ptr<PowerFeeder>> many;
  std::vector<Element*> elements;
  for (int k = 0; k < 300; ++k) {
    many.push_back(std::make_unique<PowerFeeder>(kU, z, s));
    for (Element* e : std::initializer_list<Element*>{&many.back()->source, &many.back()->line, &many.back()->load,
                                                      &many.back()->reference})
      elements.push_back(e);
  }
  ElectricalNetwork n3(elements);

  auto first = std::make_unique<Newton>(&n1, false);
  ASSERT_EQ(kept(), 0u);
  first->solve_load_flow(20, 1e-9);
  EXPECT_GT(kept(), 0u) << "what the solve gave back waits for the next solve";

  auto second = std::make_unique<NewtonGoldstein>(&n2, true, 0.1, 0.9);
  second->solve_load_flow(20, 1e-9);
  second.reset();
  EXPECT_GT(kept(), 0u) << "the first solver still lives";

  const std::size_t before = kept();
  auto third = std::make_unique<Newton>(&n3, true);
  EXPECT_LE(kept(), before) << "a recording's discarded buffers are not kept";
  third.reset();
  EXPECT_GT(kept(), 0u);

  const SolveResult again = first->solve_load_flow(20, 1e-9);
  EXPECT_EQ(again.iterations, 0);
  first.reset();
  EXPECT_EQ(kept(), 0u) << "the last solver gone, everything kept goes back";
  std::size_t capacity = 0;
  void* block = CppAD::thread_alloc::get_memory(1000, capacity);
  CppAD::thread_alloc::return_memory(block);
  EXPECT_EQ(kept(), 0u) << "and nothing is kept any more";
}

TEST(Newton, ConstructionLogsTapeSizes) {
  for (const bool optimize : {false, true}) {
    SCOPED_TRACE(optimize);
    LogCapture log;
    PowerFeeder f(kU, Complex(5, -10), Complex(8000, 3000));
    ElectricalNetwork network = f.network();
    Newton solver(&network, optimize);
    const auto lines = log.at(spdlog::level::debug);
    EXPECT_EQ(log.count(), lines.size());  // nothing above debug
    ASSERT_EQ(lines.size(), optimize ? 4u : 2u);
    EXPECT_EQ(lines[0], "----- Tape evaluation -----");
    EXPECT_EQ(lines[1].rfind("Number of tape operators: ", 0), 0u);
    if (optimize) {
      EXPECT_EQ(lines[2], "----- Tape optimization -----");
      const auto count = [](const std::string& l) { return std::stoi(l.substr(26)); };
      EXPECT_LT(count(lines[3]), count(lines[1]));
    }
  }
  LogCapture quiet(spdlog::level::info);
  Divider d(kU, kY1, kY2);
  ElectricalNetwork network = d.network();
  Newton solver(&network, true);
  EXPECT_EQ(quiet.count(), 0u);
}

TEST(Newton, PatternIsRecomputedUntilTheFirstAnalysis) {
  LogCapture log;
  Divider d(kU, Complex(0, 0), kY2);  // y1 = 0: entries that are structurally there but zero
  ElectricalNetwork network = d.network();
  Newton solver(&network, false);
  log.clear();
  const auto first = solver.compute_sparse_jacobian();
  const auto second = solver.compute_sparse_jacobian();
  EXPECT_EQ(log.at(spdlog::level::debug),
            (std::vector<std::string>{"----- Sparse pattern initialisation -----", "n: 6 nnz: 20",
                                      "----- Sparse pattern initialisation -----", "n: 6 nnz: 20"}));
  EXPECT_EQ(first.nonZeros(), 20);
  EXPECT_EQ(second.nonZeros(), 20);
  // Row 0 (balance of node a) depends on node b through y1 = 0: stored, value 0.
  bool stored_zero = false;
  for (AbstractNewton::SparseMatrix::InnerIterator it(first, 2); it; ++it)
    if (it.row() == 0) stored_zero = it.value() == 0.0;
  EXPECT_TRUE(stored_zero);

  d.line.parameter.set_value(kY1);
  solver.solve_load_flow(10, 1e-9);
  log.clear();
  EXPECT_EQ(solver.compute_sparse_jacobian().nonZeros(), 20);
  EXPECT_TRUE(log.at(spdlog::level::debug).empty());
}

TEST(Newton, ElementThrowingWhileRecordingLeavesNoTapeBehind) {
  class Thrower : public ElementImpl<Thrower> {
   public:
    Thrower() : ElementImpl(1) {}
    void compute_currents(bool ad) override {
      if (ad) throw std::runtime_error("bad law");
    }
  };
  CppAD::ErrorHandler outer(counting_handler);
  LogCapture log;
  Divider d(kU, kY1, kY2);
  Thrower thrower;
  d.load.connect(thrower, {{0, 0}});
  ElectricalNetwork bad_network({&d.source, &d.line, &d.load, &d.reference, &thrower});
  EXPECT_THROW(Newton(&bad_network, false), std::runtime_error);
  EXPECT_TRUE(counting_handler_in_force());
  EXPECT_EQ(d.load.get_port_potential(0), kU);  // the failed solver's binding is gone

  ElectricalNetwork network = d.network();
  Newton solver(&network, false);
  EXPECT_TRUE(log.at(spdlog::level::err).empty());  // no tape left active
  EXPECT_EQ(solver.solve_load_flow(10, 1e-9).iterations, 1);
}

TEST(Newton, LibraryErrorWhileRecordingIsLoggedAndConstructionGoesOn) {
  // Reports an error to the AD library's handler while its currents are recorded.
  class Reporter : public ElementImpl<Reporter> {
   public:
    Reporter() : ElementImpl(1) {}
    void compute_currents(bool ad) override {
      if (ad) CppAD::ErrorHandler::Call(true, 7, "law.hpp", "x > 0", "while recording");
      draw_no_current(*this, ad);
    }
  };
  CppAD::ErrorHandler outer(counting_handler);
  const int reports = g_reports;
  for (const auto& [name, make] : kNewtons) {
    SCOPED_TRACE(name);
    LogCapture log;
    Divider d(kU, kY1, kY2);
    Reporter reporter;
    d.load.connect(reporter, {{0, 0}});
    ElectricalNetwork network({&d.source, &d.line, &d.load, &d.reference, &reporter});
    auto solver = make(&network);
    EXPECT_EQ(log.at(spdlog::level::err),
              std::vector<std::string>{cppad_error_text(true, 7, "law.hpp", "x > 0", "while recording")});
    EXPECT_EQ(g_reports, reports);
    EXPECT_EQ(solver->solve_load_flow(10, 1e-9).iterations, 1);  // the tape was recorded
  }
  EXPECT_TRUE(counting_handler_in_force());
}

TEST(NewtonGoldstein, LineSearchStepLength) {
  // On a linear network, the residuals along x0 - t delta are (1 - t) r0, so the accepted
  // (or tenth) step length t leaves x1 - x* = (1 - t) (x0 - x*).
  const struct {
    double m1, m2, t;
  } cases[] = {
      {0.1, 0.9, 1.0},            // the full step is accepted: plain Newton
      {0.7, 0.9, 0.5},            // too long, then halved
      {0.1, 0.2, 1.75},           // doubled, then bisected
      {0.3, 0.3, 1.40234375},     // never accepted: the tenth trial stands
      {0.9, 0.1, 0.201171875},    // m1 above m2: never accepted either
  };
  Divider d(kU, kY1, kY2);
  ElectricalNetwork network = d.network();
  Newton reference(&network, false);
  reference.solve_load_flow(10, 1e-12);
  const Eigen::VectorXd solution = reference.variables;
  NewtonGoldstein solver(&network, false, 0.0, -1.0);  // any factors are taken
  const Eigen::VectorXd x0 = solver.variables;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    solver.reset_inputs();
    solver.update_params(c.m1, c.m2);
    EXPECT_EQ(solver.solve_load_flow(1, -1.0).iterations, 1);
    const Eigen::VectorXd expected = solution + (1 - c.t) * (x0 - solution);
    EXPECT_LT((solver.variables - expected).norm(), 1e-9 * x0.norm());
  }
}

TEST(NewtonGoldstein, NaNTrialIsTooLong) {
  // The load draws y sqrt(Re(v) - 229). From the flat start the Newton step takes node b
  // from 230 V to 228.8 V, where the residuals are NaN; half of it, to 229.4 V, does not.
  LogCapture log;
  Feeder<TwoPort<SqrtLaw>> f(kU, Complex(1, 0), Complex(3, 0)), g(kU, Complex(1, 0), Complex(3, 0));
  ElectricalNetwork network_f = f.network(), network_g = g.network();
  Newton newton(&network_f, false);
  NewtonGoldstein goldstein(&network_g, false, 0.1, 0.9);
  const Eigen::VectorXd x0 = goldstein.variables;
  newton.solve_load_flow(1, -1.0);
  ASSERT_LT(f.load.get_port_potential(0).real(), 229);
  goldstein.solve_load_flow(1, -1.0);
  const Eigen::VectorXd newton_step = x0 - newton.variables;
  const Eigen::VectorXd step = x0 - goldstein.variables;
  EXPECT_LT((step - 0.5 * newton_step).norm(), 1e-12 * newton_step.norm());

  goldstein.reset_inputs();
  const SolveResult result = goldstein.solve_load_flow(20, 1e-9);
  EXPECT_LE(result.residual, 1e-9);
  EXPECT_GT(g.load.get_port_potential(0).real(), 229);
  log.remove_nan_files();
}

// ---- Backward-forward ----

TEST(BackwardForward, SweepPairsAndStoppingRule) {
  const struct {
    std::vector<double> errors;  // the forward errors, one per sweep pair
    int max_iterations;
    double tolerance;
    int iterations;
    double residual;
  } cases[] = {
      {{0.0}, 0, 0.0, 1, 0.0},          // at least one sweep pair
      {{0.0}, 10, 0.0, 1, 0.0},         // every forward error 0: one sweep pair
      {{5, 4, 3, 2, 1}, 1, 0.0, 1, 5},  // stops at the limit, whatever the error
      {{5, 4, 3, 2, 1}, 10, 3.0, 3, 3},  // error equal to the tolerance stops
      {{5, 4, 3, 2, 1}, 3, -1.0, 3, 3},  // a negative tolerance is never met
      {{5}, 0, -1.0, 1, 5},
      {{kNaN, 2, 0}, 10, 0.0, 3, 0.0},    // a NaN error is never within the tolerance
      {{kNaN}, 4, 1e300, 4, kNaN},        // ... and is returned at the limit
      {{kNaN, 0}, 1, 0.0, 1, kNaN},
  };
  for (const auto& c : cases) {
    std::vector<std::string> log;
    Scripted element("e", c.errors, &log);
    ElectricalNetwork network({&element});
    BackwardForward solver(&network);
    const SolveResult result = solver.solve_load_flow(c.max_iterations, c.tolerance);
    EXPECT_EQ(result.iterations, c.iterations);
    if (std::isnan(c.residual))
      EXPECT_TRUE(std::isnan(result.residual)) << result.residual;
    else
      EXPECT_EQ(result.residual, c.residual);
    ASSERT_EQ(log.size(), 2u * c.iterations);
    for (int k = 0; k < c.iterations; ++k) {
      EXPECT_EQ(log[2 * k], "b:e");
      EXPECT_EQ(log[2 * k + 1], "f:e");
    }
  }
}

namespace {
// One port; its backward step draws the scripted currents in turn (the last one again and
// again), its forward step moves nothing.
class Drawing : public ElementImpl<Drawing> {
 public:
  explicit Drawing(std::vector<Complex> currents) : ElementImpl(1), currents_(std::move(currents)) {}
  void compute_currents(bool) override {}
  void backward_step() override {
    ports[0].current = currents_.front();
    if (currents_.size() > 1) currents_.erase(currents_.begin());
  }

 private:
  std::vector<Complex> currents_;
};
}  // namespace

TEST(BackwardForward, ASettledSweepEndsTheSolveOnlyOnAResultThatFits) {
  const double kInf = std::numeric_limits<double>::infinity();
  const double kAbove = std::nextafter(1e-9, kInf);  // the least error above the tolerance
  const struct {
    const char* name;
    std::vector<Complex> a, b;  // what the two elements on one node draw, sweep by sweep
    bool reference;
    Complex potential;
    int iterations;
    double residual;
    bool b_leaves = false;  // b's port leaves the node: its current counts no more
    Complex on_reference = 0;  // what a third element draws, alone on a reference node
  } cases[] = {
      {"balanced", {{5, 1}}, {{-5, -1}}, false, 230, 1, 0.0},
      {"balanced to rounding", {0.1 + 0.2}, {-0.3}, false, 230, 1, 0.0},
      {"out of balance: its imbalance, the larger part", {{2, -3}}, {0}, false, 230, 4, 3.0},
      {"out of balance by a millionth", {1.0}, {-1.0 + 1e-6}, false, 230, 4, 1.0 - (1.0 - 1e-6)},
      {"out of balance within the tolerance", {1e-12}, {0}, false, 230, 4, kAbove},
      {"balanced from the second sweep on", {2, 0}, {0}, false, 230, 2, 0.0},
      {"out of balance on the reference", {2}, {0}, true, 230, 1, 0.0},
      {"a NaN current", {{0, kNaN}}, {0}, false, 230, 4, kNaN},
      {"an infinite current", {kInf}, {0}, false, 230, 4, kNaN},
      {"a NaN potential", {0}, {0}, false, {kNaN, 0}, 4, kNaN},
      {"an infinite potential", {0}, {0}, false, {0, -kInf}, 4, kNaN},
      {"a NaN potential on the reference", {0}, {0}, true, kNaN, 1, 0.0},
      // The reference's currents set no scale: the node beside it is judged on its own.
      {"out of balance beside an infinite current on the reference", {2}, {0}, false, 230, 4, 2.0, false, kInf},
      {"out of balance beside a NaN current on the reference", {2}, {0}, false, 230, 4, 2.0, false, kNaN},
      {"out of balance beside a stale 1e12 A on the reference", {2}, {0}, false, 230, 4, 2.0, false, 1e12},
      {"balanced beside an infinite current on the reference", {2}, {-2}, false, 230, 1, 0.0, false, kInf},
      {"a current of a port that left the node", {0}, {2}, false, 230, 1, 0.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Drawing a(c.a), b(c.b), r({c.on_reference});
    a.connect(b, {{0, 0}});
    a.ports[0].connection->reference = c.reference;
    a.ports[0].connection->potential.set_value(c.potential);
    r.ports[0].connection->reference = true;
    if (c.b_leaves) b.disconnect();
    ElectricalNetwork network({&a, &b, &r});
    BackwardForward solver(&network);
    const SolveResult result = solver.solve_load_flow(4, 1e-9);
    EXPECT_EQ(result.iterations, c.iterations);
    if (std::isnan(c.residual))
      EXPECT_TRUE(std::isnan(result.residual)) << result.residual;
    else
      EXPECT_EQ(result.residual, c.residual);
  }
}

TEST(BackwardForward, ElementWithoutMethodStopsTheSolve) {
  std::vector<std::string> log;
  Scripted before("before", {}, &log), after("after", {}, &log);
  Source source(kU);
  ElectricalNetwork network({&before, &source, &after});
  BackwardForward solver(&network);
  try {
    solver.solve_load_flow(10, 1e-9);
    FAIL() << "expected a throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "2 No backward-forward method has been defined for this element");
  }
  EXPECT_EQ(log, (std::vector<std::string>{"b:after"}));
}

// ---- Error reporting ----

TEST(CppadErrorHandler, Text) {
  const struct {
    bool known;
    const char* msg;
    const char* expected;
  } cases[] = {
      {true, "",
       "Error from a known source:\nError detected by false result for\n    x > 0\n"
       "at line 12 in the file \n    f.hpp\n"},
      {false, "",
       "Error from unknown source\nError detected by false result for\n    x > 0\n"
       "at line 12 in the file \n    f.hpp\n"},
      {true, "two\nlines",
       "Error from a known source:\ntwo\nlines\nError detected by false result for\n    x > 0\n"
       "at line 12 in the file \n    f.hpp\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(cppad_error_text(c.known, 12, "f.hpp", "x > 0", c.msg), c.expected);
}

TEST(CppadErrorHandler, LogsAtErrorLevelUnlessSilenced) {
  {
    LogCapture log(spdlog::level::info);
    cppad_error_handler(true, 3, "a", "b", "c {}");  // logged as it stands, not as a format
    EXPECT_EQ(log.at(spdlog::level::err),
              (std::vector<std::string>{cppad_error_text(true, 3, "a", "b", "c {}")}));
  }
  for (const auto level : {spdlog::level::critical, spdlog::level::off}) {
    LogCapture log(level);
    cppad_error_handler(true, 3, "a", "b", "c");
    EXPECT_EQ(log.count(), 0u);
  }
}

TEST(CppadErrorHandler, InstalledOnlyForNewtonOperations) {
  CppAD::ErrorHandler outer(counting_handler);
  LogCapture log;
  Divider d(kU, kY1, kY2);
  Bus isolated(1);
  ElectricalNetwork network({&d.source, &d.line, &d.load, &d.reference, &isolated});
  auto solver = std::make_unique<Newton>(&network, false);
  EXPECT_TRUE(counting_handler_in_force());
  std::vector<double> buffer(8 * 8);
  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"get_jacobian", [&] { solver->get_jacobian(buffer.data()); }},
      {"get_residuals", [&] { solver->get_residuals(buffer.data()); }},
      {"analyse_jacobian", [&] { solver->analyse_jacobian(); }},
      {"save_matrix (throws)",
       [&] { EXPECT_THROW(solver->save_matrix("/nonexistent-directory/m"), std::filesystem::filesystem_error); }},
      {"solve_load_flow", [&] { solver->solve_load_flow(0, 1e-9); }},
      {"solve_load_flow (throws)", [&] { EXPECT_THROW(solver->solve_load_flow(3, 1e-9), std::runtime_error); }},
  };
  for (const auto& [name, run] : operations) {
    SCOPED_TRACE(name);
    run();
    EXPECT_TRUE(counting_handler_in_force());
  }
}

TEST(CppadErrorHandler, NaNEvaluationWritesTheVariablesAndLogsTwoReports) {
  LogCapture log;
  PowerFeeder f(kU, Complex(5, -10), Complex(kNaN, 0));
  ElectricalNetwork network = f.network();
  Newton solver(&network, false);
  const std::vector<double> variables = {1, 2, 3, 4, 5, 6};
  solver.set_variables(variables.data());
  std::vector<std::string> files;
  for (int evaluation = 0; evaluation < 2; ++evaluation) {
    log.clear();
    std::vector<double> residuals(Divider::kVariables);
    solver.get_residuals(residuals.data());
    EXPECT_TRUE(std::isnan(residuals[2]));  // the values come back, NaN included
    const auto reports = log.at(spdlog::level::err);
    // The file report, then "with the value nan."; this CppAD release adds a third, its
    // check of the higher orders seeing the same failed test once the handler returns.
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports[0].rfind("Error from a known source:\n", 0), 0u);
    EXPECT_NE(reports[1].find("with the value nan."), std::string::npos);
    // The first report names a new file holding the variables as raw doubles.
    const std::string key = "file_name = ";
    const auto at = reports[0].find(key);
    ASSERT_NE(at, std::string::npos);
    files.push_back(reports[0].substr(at + key.size(), reports[0].find('\n', at) - at - key.size()));
    std::ifstream in(files.back(), std::ios::binary);
    std::vector<double> written(variables.size() + 1);
    in.read(reinterpret_cast<char*>(written.data()), sizeof(double) * written.size());
    EXPECT_EQ(in.gcount(), static_cast<std::streamsize>(sizeof(double) * variables.size()));
    written.pop_back();
    EXPECT_EQ(written, variables);
    EXPECT_EQ(log.remove_nan_files(), 1);
  }
  EXPECT_NE(files[0], files[1]);

  // compute_residuals reports to the handler in force; it installs none of its own.
  static std::vector<std::string> messages;
  CppAD::ErrorHandler outer([](bool, int, const char*, const char*, const char* msg) { messages.push_back(msg); });
  log.clear();
  solver.compute_residuals();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(log.count(), 0u);
  const auto at = messages[0].find("file_name = ") + 12;
  EXPECT_EQ(std::remove(messages[0].substr(at, messages[0].find('\n', at) - at).c_str()), 0);
}
