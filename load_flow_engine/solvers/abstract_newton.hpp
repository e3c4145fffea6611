#pragma once
// Base of the Newton solvers. The network's residual equations are recorded once, at
// construction, on a CppAD tape: F maps the n variables to n residuals, with the p
// element and flexible-parameter inputs as dynamic parameters. A solve reloads the
// parameters into that tape; it never records again. The Jacobian is sparse: its
// pattern and the LU's symbolic analysis are computed once in the solver's life.
//
// A network without variables records no tape: its residuals and Jacobian are empty
// and a solve does no iteration.
#include "solvers/abstract_solver.hpp"
#include "solvers/held_cppad_memory.hpp"
#include "solvers/jacobian_lu.hpp"

#include <Eigen/SparseCore>

#include <string>
#include <utility>
#include <vector>

class AbstractNewton : public AbstractSolver {
 public:
  using SizeVector = std::vector<std::size_t>;
  using SparseMatrix = Eigen::SparseMatrix<double>;

  /// Moves `variables` along minus delta; on entry `residuals` holds the residuals at
  /// the present variables, on return those at the new ones.
  virtual void update_variables(const Eigen::VectorXd& delta, Eigen::VectorXd& residuals) = 0;

  /// F at the present variables, with the dynamic parameters last loaded into the tape.
  Eigen::VectorXd compute_residuals();
  /// The n x n Jacobian of F at the present variables (column-major, compressed); every
  /// pattern entry is stored, zero or not. The matrix is the solver's own, overwritten
  /// by the next call.
  const SparseMatrix& compute_sparse_jacobian();

  // Diagnostics: each evaluates the tape at the present variables and changes nothing.
  /// The dense Jacobian, row by row, into n * n doubles.
  void get_jacobian(double* out);
  /// The n residuals.
  void get_residuals(double* out);
  /// (elements behind zero columns, elements behind rows with a non-finite value).
  std::pair<std::vector<int>, std::vector<int>> analyse_jacobian();
  /// Writes the Jacobian to prefix + ".mtx" and the residuals to prefix + "_b.mtx"
  /// (Matrix Market), in that order. A file that cannot be opened or fully written throws
  /// std::filesystem::filesystem_error (the system's error number and the file's name),
  /// and nothing after it is written; a prefix holding a null byte throws
  /// std::invalid_argument (kNullInPrefix) before anything is written.
  void save_matrix(const std::string& prefix);
  static const char* const kNullInPrefix;

  bool pattern_analysed() const { return pattern_analysed_; }

 protected:
  AbstractNewton(ElectricalNetwork* network, bool optimize_tape);

  /// Newton iterations on the tape, loaded with the present dynamic parameters.
  SolveResult solve(int max_iterations, double tolerance) override;

 private:
  void record(bool optimize_tape);
  /// The error of residuals within the tolerance: `error` at variables within range, NaN
  /// at variables so large that the taped magnitudes may have overflowed there (a
  /// residual that vanished with a current divided by an infinite magnitude): such a
  /// point is no solution, and the iteration goes on as from a NaN residual.
  double error_in_range(double error) const;
  bool has_tape() const { return variables.size() > 0; }
  /// Lays out `jacobian_` for the entries of jacobian_values_ and notes where each lands.
  void lay_out_jacobian();

  /// Taken by the first solve; destroyed last, after the tape has given its memory back.
  CppADMemoryHold memory_hold_;
  CppAD::ADFun<double> tape_;
  CppAD::sparse_rc<SizeVector> jacobian_pattern_;
  /// The pattern's entries, grouped by colour (the order sparse_jac_for fills them in),
  /// with their values.
  using ValueList = CppAD::sparse_rcv<SizeVector, Eigen::VectorXd>;
  ValueList jacobian_values_;
  CppAD::sparse_jac_work jacobian_work_;
  /// The Jacobian in Eigen's layout; entry k of jacobian_values_ is its value number
  /// value_slot_[k].
  SparseMatrix jacobian_;
  std::vector<Eigen::Index> value_slot_;
  JacobianLU lu_;
  Eigen::VectorXd delta_;
  bool pattern_analysed_ = false;
};
