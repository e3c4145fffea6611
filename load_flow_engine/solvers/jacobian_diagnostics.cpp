// Looking at the Newton system: dense Jacobian, residuals, a structural diagnosis and
// the Matrix Market export. None of these changes the variables or the elements, and
// none loads the present dynamic parameters into the tape.
//
// Built without NDEBUG whatever the build type, so that CppAD's NaN check and its
// reports stay on (see abstract_newton.cpp).
#undef NDEBUG
#include "solvers/abstract_newton.hpp"
#include "solvers/cppad_error_handler.hpp"

#include <unsupported/Eigen/SparseExtra>

#include <algorithm>
#include <cmath>
#include <set>

void AbstractNewton::get_jacobian(double* out) {
  refuse_if_taken_over();
  CppAD::ErrorHandler handler(cppad_error_handler);
  if (!has_tape()) return;
  const Eigen::VectorXd jacobian = tape_.Jacobian(variables);
  std::copy(jacobian.data(), jacobian.data() + jacobian.size(), out);
}

void AbstractNewton::get_residuals(double* out) {
  refuse_if_taken_over();
  CppAD::ErrorHandler handler(cppad_error_handler);
  const Eigen::VectorXd residuals = compute_residuals();
  std::copy(residuals.data(), residuals.data() + residuals.size(), out);
}

std::pair<std::vector<int>, std::vector<int>> AbstractNewton::analyse_jacobian() {
  refuse_if_taken_over();
  CppAD::ErrorHandler handler(cppad_error_handler);
  const SparseMatrix& jacobian = compute_sparse_jacobian();
  std::vector<int> zero_columns;
  std::set<int> bad_rows;
  for (int j = 0; j < jacobian.outerSize(); ++j) {
    bool column_has_value = false;
    for (SparseMatrix::InnerIterator it(jacobian, j); it; ++it) {
      if (it.value() != 0.0) column_has_value = true;  // NaN included
      if (!std::isfinite(it.value())) bad_rows.insert(static_cast<int>(it.row()));
    }
    if (!column_has_value) zero_columns.push_back(j);
  }
  return {network->elements_of_variables(zero_columns),
          network->elements_of_variables({bad_rows.begin(), bad_rows.end()})};
}

void AbstractNewton::save_matrix(const std::string& prefix) {
  refuse_if_taken_over();
  CppAD::ErrorHandler handler(cppad_error_handler);
  const Eigen::VectorXd residuals = compute_residuals();
  const SparseMatrix& jacobian = compute_sparse_jacobian();
  // A name cut short by a null character would name another file: write nothing then.
  if (prefix.find('\0') != std::string::npos) return;
  // Eigen writes "%.17e"-style values and reports unopenable files by its result only.
  Eigen::saveMarket(jacobian, prefix + ".mtx");
  Eigen::saveMarketVector(residuals, prefix + "_b.mtx");
}
