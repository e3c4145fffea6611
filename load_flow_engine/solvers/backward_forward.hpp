#pragma once
// Backward-forward sweeps on numbers only: a backward sweep (every element's currents
// from the present potentials, last element first) then a forward sweep (potentials
// downstream, first element first) that reports the largest change. No tape, no
// Jacobian, no error handler, no log.
#include "solvers/abstract_solver.hpp"

class BackwardForward : public AbstractSolver {
 public:
  explicit BackwardForward(ElectricalNetwork* network);

 protected:
  /// At least one sweep pair; (sweep pairs done, error). The error is the last forward
  /// sweep's when it is above the tolerance or the result fits: every value is finite and
  /// every node's currents but the reference's balance
  /// (ElectricalNetwork::Sweeps::store_checked). A result that does not fit is never
  /// reported within the tolerance: the sweeps go on, and at max_iterations the error is
  /// NaN (a value not finite) or the largest imbalance, at least the least error above the
  /// tolerance. A NaN error is never within it.
  SolveResult solve(int max_iterations, double tolerance) override;
};
