#include "solvers/backward_forward.hpp"

#include <cmath>
#include <limits>

BackwardForward::BackwardForward(ElectricalNetwork* network) : AbstractSolver(network) {
  // Nothing is recorded: the values keep the AD twins they have.
  network->prepare_sweeps();
  take_values();
}

namespace {
// The error of a solve whose last forward sweep settled within the tolerance: that
// sweep's error when the result fits (misfit 0), NaN when a value is not finite, else
// the largest imbalance, and at least the least error above the tolerance.
double fitted_error(double error, double misfit, double tolerance) {
  if (misfit == 0.0) return error;
  if (std::isnan(misfit) || misfit > tolerance) return misfit;
  return std::nextafter(tolerance, std::numeric_limits<double>::infinity());
}
}  // namespace

SolveResult BackwardForward::solve(int max_iterations, double tolerance) {
  int i = 0;
  double err = 0.0;
  ElectricalNetwork::Sweeps sweeps(*network);
  do {
    sweeps.backward();
    err = sweeps.forward();
    ++i;
    // A settled sweep is not yet a result: a node may be out of balance (elements listed
    // before what feeds them, a node that no step sets) or a value not finite. The check
    // runs each time the error meets the tolerance, so once in a solve that fits.
    if (!beyond_tolerance(err, tolerance)) err = fitted_error(err, sweeps.store_checked(), tolerance);
  } while (beyond_tolerance(err, tolerance) && i < max_iterations);
  return {i, err};
}
