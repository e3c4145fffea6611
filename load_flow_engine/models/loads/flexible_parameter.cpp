/*
 * Turns a flexible phase's settings into the power it draws at a voltage magnitude: two controls
 * shape P and Q from the theoretical power, then a projection brings the pair, in units of s_max,
 * back towards the unit circle. Every formula is a template over the scalar, so one code path
 * computes doubles and records CppAD tapes. Names are checked at construction, but whether a
 * control suits P or Q only when a power is computed.
 */
#include "models/loads/flexible_parameter.hpp"

#include "models/core/checks.hpp"
#include "models/core/element.hpp"

#include <cmath>
#include <stdexcept>

namespace {
ControlType control_type(const std::string& t) {
  if (t == "constant") return ControlType::constant;
  if (t == "q_u") return ControlType::q_u;
  if (t == "p_max_u_production") return ControlType::p_max_u_production;
  if (t == "p_max_u_consumption") return ControlType::p_max_u_consumption;
  throw std::runtime_error(shown_name(t) + kBadControlName);
}

ProjectionType projection_type(const std::string& t) {
  if (t == "euclidean") return ProjectionType::euclidean;
  if (t == "keep_p") return ProjectionType::keep_p;
  if (t == "keep_q") return ProjectionType::keep_q;
  throw std::runtime_error(shown_name(t) + kBadProjectionName);
}

// The formulas below are written once over the scalar R: the standard functions for
// doubles, CppAD's (found by argument-dependent lookup) on the tape.
using std::exp;
using std::log;
using std::log1p;
using std::sqrt;
using std::tanh;

/// ln((1 + exp(alpha (x - a))) / (1 + exp(alpha (x - b)))): a soft ramp from 0 to alpha (b - a).
template <class R>
R soft_ramp(double alpha, const R& x, const R& a, const R& b) {
  // Far below both a and b the exponentials vanish and the log is 0; far above, it tends to alpha
  // (x - a) - alpha (x - b) = alpha (b - a).
  return log((1.0 + exp(alpha * (x - a))) / (1.0 + exp(alpha * (x - b))));
}

/// The floor of a soft minimum of a and b: never below epsilon, close to min(a, b) above it.
template <class R>
R soft_min_floor(double alpha, double epsilon, const R& a, const R& b) {
  // With positive alpha, k is negative, so the weights favour the smaller value and m is a mean
  // near min(a, b); the floor keeps the projections' square roots real.
  const double k = -0.15 * alpha;
  const R ea = exp(k * a);
  const R eb = exp(k * b);
  const R m = (a * ea + b * eb) / (ea + eb);
  return m + epsilon * exp(-m / epsilon);
}

/// The sign that "keep_q" gives the active power: +1 when the theoretical P is at least
/// 0 (-0 included), -1 otherwise (NaN included). On the tape it is a conditional
/// expression of the theoretical P, so every evaluation chooses it from the present value.
double keep_q_sign(double p_th) { return p_th >= 0.0 ? 1.0 : -1.0; }
ADScalar keep_q_sign(const ADScalar& p_th) {
  return CppAD::CondExpGe(p_th, ADScalar(0.0), ADScalar(1.0), ADScalar(-1.0));
}

template <class R>
R active_power(const Control& c, const R& u, const R& p_th, const R& s_max) {
  switch (c.type) {
    case ControlType::constant:
      return p_th;
    case ControlType::p_max_u_production: {
      // r is where P starts to fall: p_th = 0 gives r = 1, p_th = -s_max gives r = u_up / u_max. l
      // runs from 0 to alpha (r - 1) and f is about alpha (1 - r), at least alpha epsilon, so the
      // factor takes P from p_th to 0 as u rises from r u_max to u_max.
      const R x = u / c.u_max;
      const R r = (c.u_up + (p_th / s_max + 1.0) * (c.u_max - c.u_up)) / c.u_max;
      const R l = soft_ramp<R>(c.alpha, x, R(1.0), r);
      const R f = c.alpha * (c.epsilon * exp(-(1.0 - r) / c.epsilon) + 1.0 - r);
      return (1.0 + l / f) * p_th;
    }
    case ControlType::p_max_u_consumption: {
      // Mirrored: p_th = s_max gives r = u_down / u_min, p_th = 0 gives r = 1, and l / f goes from
      // 0 below u_min to 1 above r u_min.
      const R x = u / c.u_min;
      const R r = (c.u_down - (1.0 - p_th / s_max) * (c.u_down - c.u_min)) / c.u_min;
      const R l = soft_ramp<R>(c.alpha, x, r, R(1.0));
      const R f = -c.alpha * (c.epsilon * exp(-(r - 1.0) / c.epsilon) + r - 1.0);
      return (l / f) * p_th;
    }
    default:
      throw std::runtime_error(kBadControlForP);
  }
}

template <class R>
R reactive_power(const Control& c, const R& u, const R& q_th, const R& q_min, const R& q_max) {
  switch (c.type) {
    case ControlType::constant:
      return q_th;
    case ControlType::q_u: {
      // a climbs from 0 to 1 as x moves from m to d, b as x moves from w to 1, so Q is q_min at
      // low voltage, q_th between u_down and u_up and q_max at u_max.
      const R x = u / c.u_max;
      const double d = c.u_down / c.u_max;
      const double m = c.u_min / c.u_max;
      const double w = c.u_up / c.u_max;
      const R a = soft_ramp<R>(c.alpha, x, R(d), R(m)) / (c.alpha * (m - d));
      const R b = soft_ramp<R>(c.alpha, x, R(w), R(1.0)) / (c.alpha * (1.0 - w));
      return q_th + (a - 1.0) * (q_th - q_min) + b * (q_max - q_th);
    }
    default:
      throw std::runtime_error(kBadControlForQ);
  }
}
}  // namespace

Control::Control(const std::string& t, double u_min, double u_down, double u_up, double u_max,
                 double alpha, double epsilon)
    : type(control_type(t)),
      u_min(u_min),
      u_down(u_down),
      u_up(u_up),
      u_max(u_max),
      alpha(alpha),
      epsilon(epsilon) {}

Projection::Projection(const std::string& t, double alpha, double epsilon)
    : type(projection_type(t)), alpha(alpha), epsilon(epsilon) {}

FlexibleParameter::FlexibleParameter(const Control& control_p, const Control& control_q,
                                     const Projection& projection, double s_max, double q_min,
                                     double q_max)
    : control_p(control_p),
      control_q(control_q),
      projection(projection),
      s_max(s_max),
      q_min(q_min),
      q_max(q_max) {}

template <class R>
std::complex<R> FlexibleParameter::power(const R& u, const std::complex<R>& s_th) const {
  const R p_th = s_th.real();
  const R s = value_of<R>(s_max);
  const R active = active_power(control_p, u, p_th, s);
  const R reactive = reactive_power(control_q, u, s_th.imag(), value_of<R>(q_min), value_of<R>(q_max));
  // Both controls constant: no projection, so s_th comes back unchanged even beyond s_max.
  if (control_p.type == ControlType::constant && control_q.type == ControlType::constant)
    return s_th;

  R p = active / s;
  R q = reactive / s;
  const double alpha = projection.alpha;
  const double epsilon = projection.epsilon;
  switch (projection.type) {
    case ProjectionType::euclidean: {
      const R square = p * p + q * q;
      // n is the length of (p, q), floored near zero; d is a soft max(1, n): p = 2, q = 0 gives d
      // near 2 and p = 1, while points well inside keep d near 1.
      const R n = sqrt(square + epsilon * exp(-square / epsilon));
      const R d = 1.0 + log1p(exp(alpha * (n - 1.0))) / alpha;
      p = p / d;
      q = q / d;
      break;
    }
    case ProjectionType::keep_p:
      // q keeps its magnitude up to sqrt(1 - p^2) and takes its sign smoothly through tanh.
      q = sqrt(soft_min_floor<R>(alpha, epsilon, 1.0 - p * p, q * q)) * tanh(alpha * q);
      break;
    case ProjectionType::keep_q:
      // The sign comes from the theoretical P, not from the scaled p.
      p = keep_q_sign(p_th) * sqrt(soft_min_floor<R>(alpha, epsilon, 1.0 - q * q, p * p));
      break;
  }
  return {p * s, q * s};
}

Complex FlexibleParameter::compute_power(double u, Complex s_th) const { return power<double>(u, s_th); }

ADComplex FlexibleParameter::compute_power(const ADScalar& u, const ADComplex& s_th) const {
  return power<ADScalar>(u, s_th);
}

// Keep this order in step with bind_parameters below.
void FlexibleParameter::push_parameters(std::vector<double>& values) const {
  push_together(values, s_max, q_min, q_max);
}

void FlexibleParameter::bind_parameters(const ADVector& ad_values, Eigen::VectorXd& values, int& index) {
  bind_together(ad_values, values, index, s_max, q_min, q_max);
}

void FlexibleParameter::update_parameters(double s_max, double q_min, double q_max) {
  this->s_max.set_value(s_max);
  this->q_min.set_value(q_min);
  this->q_max.set_value(q_max);
}
