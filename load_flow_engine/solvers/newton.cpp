/*
 * Plain Newton step: subtract the full direction, then recompute the residuals there.
 */
#include "solvers/newton.hpp"

Newton::Newton(ElectricalNetwork* network, bool optimize_tape) : AbstractNewton(network, optimize_tape) {}

void Newton::update_variables(const Eigen::VectorXd& delta, Eigen::VectorXd& residuals) {
  variables -= delta;
  residuals = compute_residuals();
}
