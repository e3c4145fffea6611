// Writes or checks the values the solvers find on the benchmark's feeders, so that a
// faster engine can be compared with an older one built from the same program:
//
//   solved_values write FILE [--sweeps] [sizes...]    solves and writes every solved variable to FILE
//   solved_values compare FILE [--sweeps] [sizes...]  solves and compares with FILE
//
// For each size (default 100 1000 10000) and each solver (the Newton solvers with an
// optimised tape, unless --sweeps; backward-forward also on the feeder of simplified lines): the variables
// after the first solve and after a re-solve with every load's power changed by 10 %. The
// comparison takes each variable pair (a complex potential) and prints the largest
// |new - old| / |old|, and whether every variable is the same bit for bit; it fails
// (exit 1) above 1e-12 or on a different iteration count.
#include "feeder.hpp"
#include "solvers/backward_forward.hpp"
#include "solvers/newton.hpp"
#include "solvers/newton_goldstein.hpp"

#include <spdlog/spdlog.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace feeder;

/// One solve's outcome: its iteration count and the solved variables.
struct Solved {
  int iterations = 0;
  std::vector<double> variables;
};

Solved solve(AbstractSolver& solver) {
  Solved out;
  out.iterations = solver.solve_load_flow(kMaxIterations, kTolerance).iterations;
  out.variables.resize(static_cast<std::size_t>(solver.get_nb_variables()));
  solver.get_variables(out.variables.data());
  return out;
}

template <class Solver, class... Arguments>
void solve_twice(Feeder&& feeder, std::vector<Solved>& out, Arguments... arguments) {
  Solver solver(feeder.network.get(), arguments...);
  out.push_back(solve(solver));
  feeder.scale_loads(1.1);
  out.push_back(solve(solver));
  feeder.scale_loads(1.0);
}

void write(std::ofstream& file, const Solved& s) {
  const auto size = static_cast<long long>(s.variables.size());
  file.write(reinterpret_cast<const char*>(&s.iterations), sizeof s.iterations);
  file.write(reinterpret_cast<const char*>(&size), sizeof size);
  file.write(reinterpret_cast<const char*>(s.variables.data()), static_cast<std::streamsize>(size * sizeof(double)));
}

bool read(std::ifstream& file, Solved& s) {
  long long size = 0;
  file.read(reinterpret_cast<char*>(&s.iterations), sizeof s.iterations);
  file.read(reinterpret_cast<char*>(&size), sizeof size);
  if (!file || size < 0) return false;
  s.variables.resize(static_cast<std::size_t>(size));
  file.read(reinterpret_cast<char*>(s.variables.data()), static_cast<std::streamsize>(size * sizeof(double)));
  return static_cast<bool>(file);
}

/// The largest |new - old| / |old| over the variable pairs; equal pairs count 0, also
/// where old is 0 (the source currents, which the sweeps leave at 0).
double largest_relative_difference(const Solved& now, const Solved& before) {
  double largest = 0.0;
  for (std::size_t k = 0; k + 1 < now.variables.size(); k += 2) {
    const double dr = now.variables[k] - before.variables[k];
    const double di = now.variables[k + 1] - before.variables[k + 1];
    const double relative =
        dr == 0.0 && di == 0.0 ? 0.0 : std::hypot(dr, di) / std::hypot(before.variables[k], before.variables[k + 1]);
    if (!(relative <= largest)) largest = relative;
  }
  return largest;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || (std::string(argv[1]) != "write" && std::string(argv[1]) != "compare")) {
    std::fprintf(stderr, "usage: %s write|compare FILE [--sweeps] [sizes...]\n", argv[0]);
    return 2;
  }
  const bool writing = std::string(argv[1]) == "write";
  const bool newton_too = !(argc > 3 && std::string(argv[3]) == "--sweeps");
  std::vector<int> sizes;
  for (int k = newton_too ? 3 : 4; k < argc; ++k) sizes.push_back(std::atoi(argv[k]));
  if (sizes.empty()) sizes = {100, 1000, 10000};
  spdlog::set_level(spdlog::level::warn);

  std::ofstream out;
  std::ifstream in;
  if (writing)
    out.open(argv[2], std::ios::binary);
  else
    in.open(argv[2], std::ios::binary);
  if (!(writing ? out.is_open() : in.is_open())) {
    std::fprintf(stderr, "cannot open %s\n", argv[2]);
    return 2;
  }

  bool ok = true;
  for (const int n : sizes) {
    // Each solver kind on a feeder of its own, so that an engine whose solvers start from
    // an earlier solver's values (an older revision) solves the same problem.
    std::vector<Solved> solved;
    std::vector<const char*> names;
    if (newton_too) {
      solve_twice<Newton>(Feeder(n), solved, true);
      solve_twice<NewtonGoldstein>(Feeder(n), solved, true, 0.1, 0.9);
      names = {"Newton solve", "Newton re-solve", "NewtonGoldstein solve", "NewtonGoldstein re-solve"};
    }
    solve_twice<BackwardForward>(Feeder(n), solved);
    solve_twice<BackwardForward>(Feeder(n, Lines::simplified), solved);
    names.insert(names.end(), {"BackwardForward solve", "BackwardForward re-solve", "BF simplified solve",
                               "BF simplified re-solve"});
    for (std::size_t k = 0; k < solved.size(); ++k) {
      if (writing) {
        write(out, solved[k]);
        continue;
      }
      Solved before;
      if (!read(in, before) || before.variables.size() != solved[k].variables.size()) {
        std::printf("%6d %-25s: no matching values in the file\n", n, names[k]);
        ok = false;
        continue;
      }
      const double difference = largest_relative_difference(solved[k], before);
      const bool same = solved[k].iterations == before.iterations && difference <= 1e-12;
      const bool same_bits = std::memcmp(solved[k].variables.data(), before.variables.data(),
                                         before.variables.size() * sizeof(double)) == 0;
      std::printf("%6d %-25s iterations %d (before %d), largest relative difference %.2e %s%s\n", n, names[k],
                  solved[k].iterations, before.iterations, difference, same ? "ok" : "TOO LARGE",
                  same_bits ? ", bit for bit" : "");
      ok = ok && same;
    }
  }
  if (writing) std::printf("written to %s\n", argv[2]);
  return ok ? 0 : 1;
}
