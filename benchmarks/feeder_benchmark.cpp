// Solves synthetic radial low-voltage feeders (feeder.hpp) of 100, 1 000 and 10 000 buses
// and prints where the time goes: tape recording, a solve and a re-solve after every load
// has changed, what each solve costs besides its iterations, each part of an iteration,
// the memory kept between solves, and the backward-forward sweeps.
//
// Arguments: the feeder sizes to run (default 100 1000 10000); with --sweeps first, only
// the backward-forward sweeps run (a quicker comparison of their cost).
#include "feeder.hpp"
#include "solvers/backward_forward.hpp"
#include "solvers/newton.hpp"
#include "solvers/newton_goldstein.hpp"

#include <cppad/utility/thread_alloc.hpp>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace feeder;
using Clock = std::chrono::steady_clock;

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

/// The process's resident memory now, in MB.
double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0));
}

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
  // What a solve costs besides its iterations: a solve of no iteration (loading the
  // parameters, the first residuals, the currents after the loop), and the currents alone.
  double fixed_ms = 0, currents_ms = 0;
  // One iteration's parts at the solution.
  double residuals_ms = 0, jacobian_ms = 0, factorise_ms = 0, lu_solve_ms = 0;
  long nnz = 0;
  double lowest_voltage = 0;
  // CppAD's memory kept between two solves, the resident memory then, and the time the
  // solver's destruction takes (releasing what it kept).
  double kept_mb = 0, resident_mb = 0, release_ms = 0;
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
  auto solver = std::make_unique<Solver>(network, true, options...);
  row.optimise_ms = milliseconds_since(start) - row.record_ms;
  row.operators_optimised = log.operator_counts().at(1);

  start = Clock::now();
  row.solved = solver->solve_load_flow(kMaxIterations, kTolerance);
  row.solve_ms = milliseconds_since(start);
  row.lowest_voltage = lowest_voltage(feeder);
  row.kept_mb = CppAD::thread_alloc::available(CppAD::thread_alloc::thread_num()) / (1024.0 * 1024.0);
  row.resident_mb = resident_mb();

  // The parts, as a solve runs them, at the solution.
  row.fixed_ms = mean_ms([&] { solver->solve_load_flow(0, kTolerance); });
  row.currents_ms = mean_ms([&] { network->compute_currents(); });
  const Eigen::VectorXd residuals = solver->compute_residuals();
  const AbstractNewton::SparseMatrix jacobian = solver->compute_sparse_jacobian();
  row.nnz = jacobian.nonZeros();
  row.residuals_ms = mean_ms([&] { solver->compute_residuals(); });
  row.jacobian_ms = mean_ms([&] { solver->compute_sparse_jacobian(); });

  feeder.scale_loads(1.1);
  log.clear();
  start = Clock::now();
  row.resolved = solver->solve_load_flow(kMaxIterations, kTolerance);
  row.resolve_ms = milliseconds_since(start);
  row.resolve_recordings = log.recordings();
  feeder.scale_loads(1.0);

  start = Clock::now();
  solver.reset();
  row.release_ms = milliseconds_since(start);

  // The LU's parts (the solver's own LU type, its sparsity pattern analysed once) once the
  // solver is gone: this second LU beside the memory a solver keeps would make the
  // process's peak, with memory that no solve uses.
  Eigen::SparseLU<AbstractNewton::SparseMatrix, Eigen::COLAMDOrdering<int>> lu;
  lu.analyzePattern(jacobian);
  row.factorise_ms = mean_ms([&] { lu.factorize(jacobian); });
  Eigen::VectorXd delta;
  row.lu_solve_ms = mean_ms([&] { delta = lu.solve(residuals); });
  return row;
}

struct SweepRow {
  SolveResult solved{};
  double build_ms = 0;
  double solve_ms = 0;
};

SweepRow run_backward_forward(Feeder& feeder) {
  SweepRow row;
  const Clock::time_point built = Clock::now();
  BackwardForward solver(feeder.network.get());
  row.build_ms = milliseconds_since(built);
  // The fastest of repeated solves from the flat start (the solver's starting values), at
  // least 5 and 0.3 s of them: the machine's other work only ever adds to a solve's time.
  int solves = 0;
  row.solve_ms = 1e300;
  const Clock::time_point start = Clock::now();
  do {
    solver.reset_inputs();
    const Clock::time_point solve = Clock::now();
    row.solved = solver.solve_load_flow(1000, kTolerance);
    row.solve_ms = std::min(row.solve_ms, milliseconds_since(solve));
  } while (++solves < 5 || milliseconds_since(start) < 300.0);
  return row;
}

/// Time per iteration of the re-solve, its fixed costs left out, in ms.
double per_iteration(const NewtonRow& r) {
  return r.resolved.iterations > 0 ? (r.resolve_ms - r.fixed_ms) / r.resolved.iterations : 0.0;
}

double iteration_over_lu(const NewtonRow& r) { return per_iteration(r) / (r.factorise_ms + r.lu_solve_ms); }

void print_solves(const char* name, int buses, const NewtonRow& r) {
  std::printf("%-15s %6d %7.1f %8.1f %8ld %8ld %3d %8.1e %8.1f %8.1f %3d %4s %7.0f %7.0f %8.1f\n", name, buses,
              r.record_ms, r.optimise_ms, r.operators, r.operators_optimised, r.solved.iterations, r.solved.residual,
              r.solve_ms, r.resolve_ms, r.resolved.iterations, r.resolve_recordings == 0 ? "same" : "NEW", r.kept_mb,
              r.resident_mb, r.release_ms);
}

void print_parts(const char* name, int buses, const NewtonRow& r) {
  const double load = r.fixed_ms - r.residuals_ms - r.currents_ms;
  std::printf("%-15s %6d %8.2f %7.2f %7.2f %8.2f | %8.1f %7.2f %8.2f %7.2f %7.2f %6.1f\n", name, buses, r.fixed_ms, load,
              r.residuals_ms, r.currents_ms, per_iteration(r), r.residuals_ms, r.jacobian_ms, r.factorise_ms,
              r.lu_solve_ms, iteration_over_lu(r));
}

long peak_memory_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  auto log = std::make_shared<SolverLog>();
  auto logger = std::make_shared<spdlog::logger>("benchmark", log);
  logger->set_level(spdlog::level::debug);
  spdlog::set_default_logger(logger);

  const bool newton_too = !(argc > 1 && std::string(argv[1]) == "--sweeps");
  std::vector<int> sizes;
  for (int k = newton_too ? 1 : 2; k < argc; ++k) sizes.push_back(std::atoi(argv[k]));
  if (sizes.empty()) sizes = {100, 1000, 10000};

#ifdef NDEBUG
  const char* assertions = "NDEBUG defined (no CppAD checks)";
#else
  const char* assertions = "NDEBUG undefined (CppAD's NaN check and reports on)";
#endif
  std::printf("Radial four-wire feeders, star and delta power loads at every bus; %u cores (one used); %s\n",
              std::thread::hardware_concurrency(), assertions);
  std::printf(
      "Times in ms. Newton tolerance %.0e. record: building the solver without, optimise: the extra time with the\n"
      "tape optimisation (ops: tape operators before and after it). solve: the first solve (sparsity pattern,\n"
      "colouring and LU analysis included); re-solve: after every load's power changed by 10 %% (tape: same = nothing\n"
      "recorded). kept MB: CppAD's memory kept for the next solve, resident MB: the process's resident memory, both\n"
      "between solves; release: destroying the solver.\n"
      "Per solve, besides its iterations: fixed, a solve of no iteration at the solution, made of load (loading the\n"
      "parameters), resid (the first residuals) and currents (the elements' currents after the loop).\n"
      "Per iteration: per it, (re-solve - fixed) / iterations; resid, jacobian, LU fact, LU solv: one iteration's\n"
      "parts at the solution; it/LU: per it over (LU fact + LU solv).\n"
      "The Newton solvers run on feeders of shunt lines; the backward-forward sweeps on those and on the same\n"
      "feeders with simplified lines (build: the solver's construction, which binds the network and lays out the\n"
      "sweeps' flat state; solve: the fastest of repeated solves from the flat start).\n\n",
      kTolerance);

  std::printf("%6s %9s %9s %9s %9s\n", "buses", "variables", "jac nnz", "build", "min |V|");
  std::vector<NewtonRow> newton, goldstein;
  std::vector<SweepRow> sweeps, simplified_sweeps;
  for (const int n : sizes) {
    const Clock::time_point start = Clock::now();
    auto f = std::make_unique<Feeder>(n);
    const double build_ms = milliseconds_since(start);
    const auto variables = static_cast<int>(f->network->initial_values().first.size());
    // Each solver kind on a feeder of its own, so that an engine whose solvers start from
    // an earlier solver's values (an older revision, in a comparison) solves the same problem.
    if (newton_too) {
      newton.push_back(run_newton<Newton>(*f, *log));
      f = std::make_unique<Feeder>(n);
      goldstein.push_back(run_newton<NewtonGoldstein>(*f, *log, 0.1, 0.9));
      f = std::make_unique<Feeder>(n);
    }
    sweeps.push_back(run_backward_forward(*f));
    std::printf("%6d %9d %9ld %9.1f %9.2f\n", n, variables, newton_too ? newton.back().nnz : 0L, build_ms,
                lowest_voltage(*f));
    f.reset();
    Feeder simplified(n, Lines::simplified);
    simplified_sweeps.push_back(run_backward_forward(simplified));
  }

  if (newton_too) {
    std::printf("\n%-15s %6s %7s %8s %8s %8s %3s %8s %8s %8s %3s %4s %7s %7s %8s\n", "solver", "buses", "record",
                "optimise", "ops", "ops opt", "its", "residual", "solve", "re-solve", "its", "tape", "kept MB",
                "res. MB", "release");
    for (std::size_t k = 0; k < sizes.size(); ++k) print_solves("Newton", sizes[k], newton[k]);
    for (std::size_t k = 0; k < sizes.size(); ++k) print_solves("NewtonGoldstein", sizes[k], goldstein[k]);

    std::printf("\n%-15s %6s %8s %7s %7s %8s | %8s %7s %8s %7s %7s %6s\n", "per solve", "buses", "fixed", "load",
                "resid", "currents", "per it", "resid", "jacobian", "LU fact", "LU solv", "it/LU");
    for (std::size_t k = 0; k < sizes.size(); ++k) print_parts("Newton", sizes[k], newton[k]);
    for (std::size_t k = 0; k < sizes.size(); ++k) print_parts("NewtonGoldstein", sizes[k], goldstein[k]);
  }

  std::printf("\n%-16s %-10s %6s %6s %9s %9s %9s %9s %12s\n", "solver", "lines", "buses", "sweeps", "error", "build",
              "solve", "per sweep", "per bus (us)");
  const auto print_sweeps = [&](const char* lines, const std::vector<SweepRow>& rows) {
    for (std::size_t k = 0; k < sizes.size(); ++k) {
      const SweepRow& r = rows[k];
      const double per_sweep = r.solve_ms / r.solved.iterations;
      std::printf("%-16s %-10s %6d %6d %9.2e %9.1f %9.1f %9.3f %12.3f\n", "BackwardForward", lines, sizes[k],
                  r.solved.iterations, r.solved.residual, r.build_ms, r.solve_ms, per_sweep,
                  1000.0 * per_sweep / sizes[k]);
    }
  };
  print_sweeps("shunt", sweeps);
  print_sweeps("simplified", simplified_sweeps);
  std::printf("\nPeak memory of the process: %.1f MB\n", peak_memory_kb() / 1024.0);

  std::printf("\nAt %d buses", sizes.back());
  if (newton_too)
    std::printf(": the Newton re-solve records %s",
                newton.back().resolve_recordings == 0 ? "nothing new (met)" : "a NEW tape or pattern (missed)");
  // The sweeps' cost per bus should stay flat as the feeder grows: the largest feeder's
  // against the 1 000-bus one's, when both ran. The figure alone: one run's moves with the
  // machine's load, so its goal is judged on the medians of several (benchmarks/compare.sh).
  const auto per_bus = [&](std::size_t k) { return sweeps[k].solve_ms / sweeps[k].solved.iterations / sizes[k]; };
  for (std::size_t k = 0; k < sizes.size(); ++k)
    if (sizes[k] == 1000 && sizes.back() > 1000)
      std::printf("; backward-forward per bus (shunt lines), %d over 1000 buses: %.2f", sizes.back(),
                  per_bus(sizes.size() - 1) / per_bus(k));
  std::printf("\n");
  return 0;
}
