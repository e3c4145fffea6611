/*
 * Trial lengths start at 1 and double while every trial is too short. Once one is too long, they
 * bisect between the longest short trial and the shortest long one.
 */
#include "solvers/newton_goldstein.hpp"

#include <cmath>

NewtonGoldstein::NewtonGoldstein(ElectricalNetwork* network, bool optimize_tape, double m1_,
                                 double m2_)
    : AbstractNewton(network, optimize_tape), m1(m1_), m2(m2_) {}

void NewtonGoldstein::update_params(double m1_, double m2_) {
  refuse_if_taken_over();
  m1 = m1_;
  m2 = m2_;
}

void NewtonGoldstein::update_variables(const Eigen::VectorXd& delta, Eigen::VectorXd& residuals) {
  const double f0 = 0.5 * residuals.squaredNorm();
  // Since J delta = F for the Newton direction, the merit's derivative along -delta at t = 0 is
  // -|F|^2.
  const double slope = -residuals.squaredNorm();
  x0_ = variables;
  double t = 1.0;
  double t_lo = 0.0;
  double t_hi = 0.0;
  for (int trial = 0; trial < kMaxTrials; ++trial) {
    variables = x0_ - t * delta;
    residuals = compute_residuals();
    const double q = (0.5 * residuals.squaredNorm() - f0) / t;
    if (q >= m2 * slope && q <= m1 * slope) return;
    if (q > m1 * slope || std::isnan(q))
      t_hi = t;  // not enough decrease, or residuals NaN: too long
    else
      t_lo = t;  // below the lower bound: too short
    // Example: t = 1 is short, then t = 2 is short, then t = 4 is too long, so the next trial is
    // 0.5 * (4 + 2) = 3.
    t = t_hi == 0.0 ? 2.0 * t : 0.5 * (t_hi + t_lo);
  }
}
