// Solves synthetic radial low-voltage feeders of 100, 1 000 and 10 000 buses and prints
// where the time goes: tape recording, each part of a Newton iteration, a re-solve after
// every load has changed, and the backward-forward sweeps.
//
// Each feeder: a star source on bus 0 whose neutral is the potential reference; bus i
// (i >= 1) hangs off bus (i - 1) / 2 through 50 m of four-wire cable (a shunt line whose
// ground port is earthed at the source neutral); every bus but the source's carries an
// unbalanced star power load and a delta power load. The total load stays about 150 kVA
// whatever the number of buses, so every size has the same, realistic loading.
#include "models/lines/shunt_line.hpp"
#include "models/loads/power_load.hpp"
#include "models/nodes/bus.hpp"
#include "models/nodes/ground.hpp"
#include "models/nodes/potential_ref.hpp"
#include "models/sources/voltage_source.hpp"
#include "solvers/backward_forward.hpp"
#include "solvers/held_cppad_memory.hpp"
#include "solvers/newton.hpp"
#include "solvers/newton_goldstein.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Pairs = std::vector<std::pair<int, int>>;
const Pairs kFourWires = {{0, 0}, {1, 1}, {2, 2}, {3, 3}};
const Pairs kThreeWires = {{0, 0}, {1, 1}, {2, 2}};
const double kPi = std::acos(-1.0);
constexpr double kTolerance = 1e-8;
constexpr int kMaxIterations = 50;

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

/// Mean time of one call in milliseconds, over at least 3 calls and 0.2 s.
double mean_ms(const std::function<void()>& call) {
  int calls = 0;
  const Clock::time_point start = Clock::now();
  do {
    call();
    ++calls;
  } while (calls < 3 || milliseconds_since(start) < 200.0);
  return milliseconds_since(start) / calls;
}

/// A 4 x 4 matrix per km of a 4 x 150 mm2 aluminium cable, scaled to `km`, row by row.
std::vector<Complex> cable_matrix(Complex self, Complex mutual, double km) {
  std::vector<Complex> m(16, mutual * km);
  for (int k = 0; k < 4; ++k) m[5 * k] = self * km;
  return m;
}

struct Feeder {
  explicit Feeder(int nb_buses) {
    const Complex flat[4] = {std::polar(230.0, 0.0), std::polar(230.0, -2 * kPi / 3), std::polar(230.0, 2 * kPi / 3),
                             0.0};
    const double km = 0.05;
    const std::vector<Complex> z = cable_matrix({0.206, 0.085}, {0.0, 0.035}, km);
    const std::vector<Complex> y = cable_matrix({0.0, 1.9e-4}, {0.0, -3e-5}, km);
    const int nb_loaded = nb_buses - 1;

    source = std::make_unique<VoltageSource>(4, flat);
    earth = std::make_unique<Ground>();
    elements = {&reference, earth.get()};
    for (int i = 0; i < nb_buses; ++i) {
      buses.push_back(std::make_unique<Bus>(4, flat));
      Bus& bus = *buses.back();
      if (i == 0) {
        bus.connect(*source, kFourWires);
        bus.connect(reference, {{3, 0}});
        bus.connect(*earth, {{3, 0}});
        elements.push_back(&bus);
        elements.push_back(source.get());
        continue;
      }
      lines.push_back(std::make_unique<ShuntLine>(4, y.data(), 16, z.data(), 16));
      ShuntLine& line = *lines.back();
      line.connect_side(*buses[(i - 1) / 2], kFourWires, true);
      line.connect_side(bus, kFourWires, false);
      earth->connect(line, {{0, 8}});

      star_powers.push_back(star_power(i, nb_loaded));
      delta_powers.push_back(delta_power(i, nb_loaded));
      star_loads.push_back(std::make_unique<PowerLoad>(4, star_powers.back().data(), 3));
      delta_loads.push_back(std::make_unique<DeltaPowerLoad>(3, delta_powers.back().data(), 3));
      bus.connect(*star_loads.back(), kFourWires);
      bus.connect(*delta_loads.back(), kThreeWires);
      // Upstream before downstream: the order the backward-forward sweeps need.
      for (Element* e : {static_cast<Element*>(&line), static_cast<Element*>(&bus),
                         static_cast<Element*>(star_loads.back().get()),
                         static_cast<Element*>(delta_loads.back().get())})
        elements.push_back(e);
    }
    network = std::make_unique<ElectricalNetwork>(elements);
    flat_start = network->initial_values().first;
  }

  /// A solver built on the network starts from the last solver's values: this puts it
  /// back at the flat start, so that every solver kind solves the same problem.
  void restart(AbstractSolver& solver) const { solver.set_variables(flat_start.data()); }

  /// Sets every load's powers to `factor` times their initial values.
  void scale_loads(double factor) {
    for (std::size_t k = 0; k < star_loads.size(); ++k) {
      std::vector<Complex> s = star_powers[k], d = delta_powers[k];
      for (Complex& v : s) v *= factor;
      for (Complex& v : d) v *= factor;
      star_loads[k]->update_powers(s.data(), 3);
      delta_loads[k]->update_powers(d.data(), 3);
    }
  }

  // Per bus: 120 kW + 30 kvar of star load and 30 kW of delta load over the feeder, each
  // phase or branch unbalanced by up to 30 %.
  static std::vector<Complex> star_power(int i, int nb_loaded) {
    std::vector<Complex> s;
    for (int k = 0; k < 3; ++k) s.push_back(Complex(40e3, 10e3) * (1.0 + 0.3 * std::sin(i + 2.0 * k)) / double(nb_loaded));
    return s;
  }
  static std::vector<Complex> delta_power(int i, int nb_loaded) {
    std::vector<Complex> s;
    for (int k = 0; k < 3; ++k) s.push_back(Complex(10e3, 0.0) * (1.0 + 0.3 * std::cos(i + 2.0 * k)) / double(nb_loaded));
    return s;
  }

  PotentialRef reference;
  std::unique_ptr<Ground> earth;
  std::unique_ptr<VoltageSource> source;
  std::vector<std::unique_ptr<Bus>> buses;
  std::vector<std::unique_ptr<ShuntLine>> lines;
  std::vector<std::unique_ptr<PowerLoad>> star_loads;
  std::vector<std::unique_ptr<DeltaPowerLoad>> delta_loads;
  std::vector<std::vector<Complex>> star_powers, delta_powers;
  std::vector<Element*> elements;
  std::unique_ptr<ElectricalNetwork> network;
  std::vector<double> flat_start;
};

/// Keeps what the solvers log: the tape operator counts and whether a tape was recorded.
class SolverLog : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines;
  void clear() { lines.clear(); }
  /// The numbers of "Number of tape operators: N" lines, in order.
  std::vector<long> operator_counts() const {
    std::vector<long> counts;
    const std::string key = "Number of tape operators: ";
    for (const std::string& line : lines)
      if (line.rfind(key, 0) == 0) counts.push_back(std::stol(line.substr(key.size())));
    return counts;
  }
  /// How many tapes were recorded or sparsity patterns computed since the last clear.
  int recordings() const {
    int n = 0;
    for (const std::string& line : lines)
      if (line == "----- Tape evaluation -----" || line == "----- Sparse pattern initialisation -----") ++n;
    return n;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override { lines.emplace_back(msg.payload.data(), msg.payload.size()); }
  void flush_() override {}
};

/// The lowest phase-to-neutral voltage magnitude over the feeder, in volts.
double lowest_voltage(const Feeder& feeder) {
  double lowest = 1e300;
  for (const auto& bus : feeder.buses)
    for (int k = 0; k < 3; ++k)
      lowest = std::min(lowest, std::abs(bus->get_port_potential(k) - bus->get_port_potential(3)));
  return lowest;
}

struct NewtonRow {
  double record_ms = 0, optimise_ms = 0;
  long operators = 0, operators_optimised = 0;
  SolveResult solved{}, resolved{};
  double solve_ms = 0, resolve_ms = 0;
  int resolve_recordings = 0;
  double residuals_ms = 0, jacobian_ms = 0, factorise_ms = 0, lu_solve_ms = 0;
  long nnz = 0;
  double lowest_voltage = 0;
};

template <class Solver, class... Options>
NewtonRow run_newton(Feeder& feeder, SolverLog& log, Options... options) {
  NewtonRow row;
  ElectricalNetwork* network = feeder.network.get();
  {
    log.clear();
    const Clock::time_point start = Clock::now();
    Solver plain(network, false, options...);
    row.record_ms = milliseconds_since(start);
    row.operators = log.operator_counts().at(0);
  }
  log.clear();
  Clock::time_point start = Clock::now();
  Solver solver(network, true, options...);
  row.optimise_ms = milliseconds_since(start) - row.record_ms;
  feeder.restart(solver);
  row.operators_optimised = log.operator_counts().at(1);

  start = Clock::now();
  row.solved = solver.solve_load_flow(kMaxIterations, kTolerance);
  row.solve_ms = milliseconds_since(start);
  row.lowest_voltage = lowest_voltage(feeder);

  {
    // One iteration's parts at the solution, as a solve runs them: CppAD's memory held,
    // the solver's own LU type, its sparsity pattern analysed once.
    const HeldCppADMemory held;
    const Eigen::VectorXd residuals = solver.compute_residuals();
    const AbstractNewton::SparseMatrix jacobian = solver.compute_sparse_jacobian();
    row.nnz = jacobian.nonZeros();
    row.residuals_ms = mean_ms([&] { solver.compute_residuals(); });
    row.jacobian_ms = mean_ms([&] { solver.compute_sparse_jacobian(); });
    Eigen::SparseLU<AbstractNewton::SparseMatrix, Eigen::COLAMDOrdering<int>> lu;
    lu.analyzePattern(jacobian);
    row.factorise_ms = mean_ms([&] { lu.factorize(jacobian); });
    Eigen::VectorXd delta;
    row.lu_solve_ms = mean_ms([&] { delta = lu.solve(residuals); });
  }

  feeder.scale_loads(1.1);
  log.clear();
  start = Clock::now();
  row.resolved = solver.solve_load_flow(kMaxIterations, kTolerance);
  row.resolve_ms = milliseconds_since(start);
  row.resolve_recordings = log.recordings();
  feeder.scale_loads(1.0);
  return row;
}

struct SweepRow {
  SolveResult solved{};
  double solve_ms = 0;
};

SweepRow run_backward_forward(Feeder& feeder) {
  SweepRow row;
  BackwardForward solver(feeder.network.get());
  feeder.restart(solver);
  const Clock::time_point start = Clock::now();
  row.solved = solver.solve_load_flow(1000, kTolerance);
  row.solve_ms = milliseconds_since(start);
  return row;
}

/// Time per iteration of the re-solve (no recording, no pattern analysis), in ms.
double per_iteration(const NewtonRow& r) {
  return r.resolved.iterations > 0 ? r.resolve_ms / r.resolved.iterations : 0.0;
}

double iteration_over_lu(const NewtonRow& r) { return per_iteration(r) / (r.factorise_ms + r.lu_solve_ms); }

void print_newton_header() {
  std::printf("\n%-15s %6s %7s %8s %8s %8s %3s %8s %8s %8s %3s %4s | %8s %7s %8s %7s %7s %6s\n", "solver", "buses",
              "record", "optimise", "ops", "ops opt", "its", "residual", "solve", "re-solve", "its", "tape",
              "per it", "resid", "jacobian", "LU fact", "LU solv", "it/LU");
}

void print_newton(const char* name, int buses, const NewtonRow& r) {
  std::printf("%-15s %6d %7.1f %8.1f %8ld %8ld %3d %8.1e %8.1f %8.1f %3d %4s | %8.1f %7.2f %8.2f %7.2f %7.2f %6.1f\n", name,
              buses, r.record_ms, r.optimise_ms, r.operators, r.operators_optimised, r.solved.iterations, r.solved.residual,
              r.solve_ms, r.resolve_ms, r.resolved.iterations, r.resolve_recordings == 0 ? "same" : "NEW",
              per_iteration(r), r.residuals_ms, r.jacobian_ms, r.factorise_ms, r.lu_solve_ms, iteration_over_lu(r));
}

long peak_memory_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main() {
  auto log = std::make_shared<SolverLog>();
  auto logger = std::make_shared<spdlog::logger>("benchmark", log);
  logger->set_level(spdlog::level::debug);
  spdlog::set_default_logger(logger);

#ifdef NDEBUG
  const char* assertions = "NDEBUG defined (no CppAD checks)";
#else
  const char* assertions = "NDEBUG undefined (CppAD checks on)";
#endif
  std::printf("Radial four-wire feeders, star and delta power loads at every bus; %u cores (one used); %s\n",
              std::thread::hardware_concurrency(), assertions);
  std::printf(
      "Times in ms. Newton tolerance %.0e. record: building the solver without, optimise: the extra time with the\n"
      "tape optimisation (ops: tape operators before and after it). solve: the first solve (sparsity pattern,\n"
      "colouring and LU analysis included); re-solve: after every load's power changed by 10 %% (tape: same = nothing\n"
      "recorded). per it: re-solve time per iteration; resid, jacobian, LU fact, LU solv: one iteration's parts at\n"
      "the solution; it/LU: per it over (LU fact + LU solv).\n\n",
      kTolerance);

  const int sizes[] = {100, 1000, 10000};
  std::vector<std::unique_ptr<Feeder>> feeders;
  std::printf("%6s %9s %9s %9s %9s\n", "buses", "variables", "jac nnz", "build", "min |V|");
  std::vector<NewtonRow> newton, goldstein;
  std::vector<SweepRow> sweeps;
  std::vector<double> build_ms;
  for (const int n : sizes) {
    const Clock::time_point start = Clock::now();
    feeders.push_back(std::make_unique<Feeder>(n));
    build_ms.push_back(milliseconds_since(start));
    Feeder& f = *feeders.back();
    newton.push_back(run_newton<Newton>(f, *log));
    goldstein.push_back(run_newton<NewtonGoldstein>(f, *log, 0.1, 0.9));
    sweeps.push_back(run_backward_forward(f));
    std::printf("%6d %9d %9ld %9.1f %9.2f\n", n, static_cast<int>(f.network->initial_values().first.size()),
                newton.back().nnz, build_ms.back(), newton.back().lowest_voltage);
    feeders.back().reset();
  }

  print_newton_header();
  for (std::size_t k = 0; k < std::size(sizes); ++k) print_newton("Newton", sizes[k], newton[k]);
  for (std::size_t k = 0; k < std::size(sizes); ++k) print_newton("NewtonGoldstein", sizes[k], goldstein[k]);

  std::printf("\n%-16s %6s %6s %9s %9s %9s\n", "solver", "buses", "sweeps", "error", "solve", "per sweep");
  for (std::size_t k = 0; k < std::size(sizes); ++k) {
    const SweepRow& r = sweeps[k];
    std::printf("%-16s %6d %6d %9.2e %9.1f %9.3f\n", "BackwardForward", sizes[k], r.solved.iterations, r.solved.residual,
                r.solve_ms, r.solve_ms / r.solved.iterations);
  }
  std::printf("\nPeak memory of the process: %.1f MB\n", peak_memory_kb() / 1024.0);

  const NewtonRow& largest = newton.back();
  std::printf("\nTargets at %d buses (Newton): per it / (LU fact + LU solv) = %.1f (at most 3); first solve %.0f ms, "
              "re-solve %.0f ms (under 1000); re-solve records %s\n",
              sizes[std::size(sizes) - 1], iteration_over_lu(largest), largest.solve_ms, largest.resolve_ms,
              largest.resolve_recordings == 0 ? "nothing new (met)" : "a NEW tape or pattern (missed)");
  return 0;
}
