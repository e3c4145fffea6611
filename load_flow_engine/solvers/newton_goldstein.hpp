#pragma once
// Newton with a Goldstein line search along the Newton direction, on the merit function
// half the squared norm of the residuals. A step length t is accepted when
//   m2 * slope <= (0.5 |F(x0 - t delta)|^2 - 0.5 |F(x0)|^2) / t <= m1 * slope,
// slope = -|F(x0)|^2. The factors are taken as given (0 < m1 < m2 < 1 is the usual range).
#include "solvers/abstract_newton.hpp"

class NewtonGoldstein : public AbstractNewton {
 public:
  NewtonGoldstein(ElectricalNetwork* network, bool optimize_tape, double m1, double m2);
  void update_variables(const Eigen::VectorXd& delta, Eigen::VectorXd& residuals) override;
  void update_params(double m1, double m2);

  /// The upper and lower Goldstein factors.
  double m1;
  double m2;

  /// Trials of one line search; when all are rejected, the last one stands.
  static constexpr int kMaxTrials = 10;

 private:
  Eigen::VectorXd x0_;  // the variables at the start of the search
};
