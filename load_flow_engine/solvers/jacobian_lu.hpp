#pragma once
// The sparse LU of the Newton solvers: Eigen's, with COLAMD ordering, whose first memory
// estimate for the factors is never empty.
//
// Eigen (3.4.0) sizes the factors' first allocation as min(fillfactor * (nnz + 1) / n, n)
// columns of n entries. With fewer than n / fillfactor stored entries (a few isolated
// nodes among many variables, or no entry at all) that is zero, and its allocation loop
// retries the same empty size for ever, inside factorize. Such a matrix has fewer entries
// than columns, so an empty column: raising the fill factor just enough for a nonzero
// estimate lets the factorisation go on to that column and fail there, with Eigen's own
// message for a structurally singular matrix. Every other matrix keeps Eigen's estimate.
#include <Eigen/SparseCore>
#include <Eigen/SparseLU>

class JacobianLU : public Eigen::SparseLU<Eigen::SparseMatrix<double>, Eigen::COLAMDOrdering<int>> {
  using Base = Eigen::SparseLU<Eigen::SparseMatrix<double>, Eigen::COLAMDOrdering<int>>;

 public:
  void factorize(const Eigen::SparseMatrix<double>& matrix) {
    const Eigen::Index n = matrix.cols();
    const Eigen::Index entries = matrix.nonZeros() + 1;
    if (m_perfv.fillfactor * entries < n) m_perfv.fillfactor = (n + entries - 1) / entries;
    Base::factorize(matrix);
  }
};
