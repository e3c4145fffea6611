#pragma once
// The settings of a flexible load's phase: how the active and reactive powers follow
// the voltage magnitude (two controls) and how the pair is brought back within the
// apparent-power limit (a projection). Every corner of the underlying piecewise-linear
// curves is rounded by a soft maximum or minimum whose sharpness grows with alpha.
#include "models/core/bound_value.hpp"

#include <string>
#include <vector>

enum class ControlType { constant = 0, q_u = 1, p_max_u_production = 2, p_max_u_consumption = 3 };

struct Control {
  /// `t` is one of "constant", "q_u", "p_max_u_production", "p_max_u_consumption",
  /// compared exactly; any other name throws std::runtime_error.
  Control(const std::string& t, double u_min, double u_down, double u_up, double u_max,
          double alpha, double epsilon);

  ControlType type;
  double u_min;
  double u_down;
  double u_up;
  double u_max;
  double alpha;
  double epsilon;
};

enum class ProjectionType { euclidean = 0, keep_p = 1, keep_q = 2 };

struct Projection {
  /// `t` is one of "euclidean", "keep_p", "keep_q", compared exactly; any other name
  /// throws std::runtime_error.
  Projection(const std::string& t, double alpha, double epsilon);

  ProjectionType type;
  double alpha;
  double epsilon;
};

inline constexpr const char* kBadControlName = " is a bad control type name";
inline constexpr const char* kBadProjectionName = " is a bad projection type name";
inline constexpr const char* kBadControlForP = "Bad control type for P";
inline constexpr const char* kBadControlForQ = "Bad control type for Q";

class FlexibleParameter {
 public:
  /// Copies the settings; the three limits are unbound dynamic parameters. A control
  /// that does not suit its component is accepted here and fails in compute_power.
  FlexibleParameter(const Control& control_p, const Control& control_q, const Projection& projection,
                    double s_max, double q_min, double q_max);

  Control control_p;
  Control control_q;
  Projection projection;
  BoundReal s_max;
  BoundReal q_min;
  BoundReal q_max;

  /// The power drawn at voltage magnitude u for the theoretical power s_th.
  Complex compute_power(double u, Complex s_th) const;
  /// The same, recorded on the tape (the limits enter through their AD twins).
  ADComplex compute_power(const ADScalar& u, const ADComplex& s_th) const;

  /// s_max, q_min, q_max in this order.
  void push_parameters(std::vector<double>& values) const;
  void bind_parameters(const ADVector& ad_values, Eigen::VectorXd& values, int& index);
  void update_parameters(double s_max, double q_min, double q_max);

 private:
  template <class R>
  std::complex<R> power(const R& u, const std::complex<R>& s_th) const;
};
