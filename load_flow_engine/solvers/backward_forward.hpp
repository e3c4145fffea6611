#pragma once
// Backward-forward sweeps on numbers only: a backward sweep (every element's currents
// from the present potentials, last element first) then a forward sweep (potentials
// downstream, first element first) that reports the largest change. No tape, no
// Jacobian, no error handler, no log.
#include "solvers/abstract_solver.hpp"

class BackwardForward : public AbstractSolver {
 public:
  explicit BackwardForward(ElectricalNetwork* network);
  /// At least one sweep pair; (sweep pairs done, error of the last forward sweep). A NaN
  /// error is never within the tolerance: the sweeps go on to max_iterations.
  SolveResult solve_load_flow(int max_iterations, double tolerance) override;
};
