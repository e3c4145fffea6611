#pragma once
// Newton-Raphson: each step subtracts the full Newton direction.
#include "solvers/abstract_newton.hpp"

class Newton : public AbstractNewton {
 public:
  Newton(ElectricalNetwork* network, bool optimize_tape);
  void update_variables(const Eigen::VectorXd& delta, Eigen::VectorXd& residuals) override;
};
