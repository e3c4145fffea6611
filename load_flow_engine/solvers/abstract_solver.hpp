#pragma once
// Base of the load-flow solvers. A solver owns the value vectors that the network's
// bound quantities point into: the present iterate (`variables`), its starting values
// (`initial_variables`) and the tape's dynamic parameters (`dynamic_parameters`).
// The vectors are sized once, when the network is bound, and never reallocated.
//
// Lifetime: `variables` and `dynamic_parameters` live in a block that every value bound
// by the solver shares, so they outlive the solver as long as one of those values
// refers to them: after the solver is gone its values read its last iterate until
// another solver binds them. The destructor never walks the network: its elements may
// already be gone.
//
// A solver starts from the own values: those its elements were built with or last set
// to. A backward-forward solve writes its potentials as own values, so a solver built
// after one starts from its result; a Newton iterate never becomes an own value.
//
// A solver built later on any of the same values takes them over (values_taken_over):
// from then on they read and write its vectors, and this solver is not used again.
// Every operation on its variables, parameters or equations refuses with
// kValuesTakenOver, before it changes anything; its count of variables still answers,
// and it can be destroyed. A construction that fails takes nothing over (BindingScope).
// solve_load_flow refuses for every kind before the kind's solve runs; every other
// operation, here or in a kind, begins with refuse_if_taken_over.
#include "models/network/electrical_network.hpp"

#include <cmath>
#include <cstdint>
#include <memory>

struct SolveResult {
  std::int32_t iterations;
  /// The final error measure: the largest absolute residual (Newton family) or the
  /// last forward sweep's error, unless the result does not fit (backward-forward, see
  /// BackwardForward::solve); NaN when a residual or an element's error is NaN,
  /// and for a Newton solver where its variables are so large that a magnitude may
  /// overflow (AbstractNewton::error_in_range).
  double residual;
};

/// Whether an error measure still calls for an iteration: above the tolerance, or NaN
/// (a NaN error is never within it).
inline bool beyond_tolerance(double error, double tolerance) { return error > tolerance || std::isnan(error); }

/// The vectors that a solver's bound values point into (shared with those values).
struct SolverVectors {
  Eigen::VectorXd variables;
  Eigen::VectorXd dynamic_parameters;
};

class AbstractSolver {
  // First: the references below point into it.
  std::shared_ptr<SolverVectors> vectors_;
  // What the values bound to vectors_ share (null until they are bound).
  std::shared_ptr<const Binding> binding_;

 public:
  virtual ~AbstractSolver() = default;
  AbstractSolver(const AbstractSolver&) = delete;
  AbstractSolver& operator=(const AbstractSolver&) = delete;

  /// Refused once values_taken_over (see above), as every operation below but the count;
  /// otherwise the solve of the solver's kind (solve).
  SolveResult solve_load_flow(int max_iterations, double tolerance) {
    refuse_if_taken_over();
    return solve(max_iterations, tolerance);
  }

  int get_nb_variables() const { return static_cast<int>(variables.size()); }
  /// Copies the n variables to out (n doubles).
  void get_variables(double* out) const;
  /// Copies n doubles from in into the variables, in place, unchecked.
  void set_variables(const double* in);
  /// Brings the variables back to their starting values; parameters keep theirs.
  void reset_inputs();
  /// Whether a solver built later has bound one of this solver's values (on this
  /// network or on another one that shares an element or a node): that value then reads
  /// and writes the later solver's vectors, no longer this one's.
  bool values_taken_over() const { return binding_ != nullptr && binding_->taken_over; }
  /// The refusal of a solver whose values were taken over.
  static const char* const kValuesTakenOver;

  ElectricalNetwork* const network;
  Eigen::VectorXd& variables;
  Eigen::VectorXd initial_variables;
  Eigen::VectorXd& dynamic_parameters;

 protected:
  /// Takes the network's starting values (the network must not be null).
  explicit AbstractSolver(ElectricalNetwork* network);

  /// A solve from the present variables: (iterations, error).
  virtual SolveResult solve(int max_iterations, double tolerance) = 0;

  /// Gives the network's values the AD twins a tape records their laws with (the first
  /// part of a binding, see BindingScope): nothing else changes.
  void bind_twins(const ADVector& ad_variables, const ADVector& ad_parameters);
  /// The last step of a construction, where nothing can fail any more: copies the
  /// starting variables into `initial_variables`, then points the network's values into
  /// this solver's vectors, which takes them over from the solvers they leave.
  void take_values();
  /// Throws kValuesTakenOver when values_taken_over: the first step of every operation
  /// on the variables, parameters or equations.
  void refuse_if_taken_over() const;
};

/// An AD copy of a vector of doubles (constants unless recorded as independent).
ADVector to_ad(const Eigen::VectorXd& values);
