#include "solvers/backward_forward.hpp"

BackwardForward::BackwardForward(ElectricalNetwork* network) : AbstractSolver(network) {
  // The AD twins are plain constants: nothing is recorded.
  bind_network(to_ad(variables), to_ad(dynamic_parameters));
  network->prepare_sweeps();
}

SolveResult BackwardForward::solve_load_flow(int max_iterations, double tolerance) {
  int i = 0;
  double err = 0.0;
  ElectricalNetwork::Sweeps sweeps(*network);
  do {
    sweeps.backward();
    err = sweeps.forward();
    ++i;
  } while (beyond_tolerance(err, tolerance) && i < max_iterations);
  return {i, err};
}
