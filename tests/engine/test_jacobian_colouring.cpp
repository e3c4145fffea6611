// The column colouring of the Newton Jacobian equals the one CppAD's "cppad" colouring
// computes, so that the forward sweeps and the values are CppAD's.
#include <gtest/gtest.h>

#include "solvers/jacobian_colouring.hpp"

#include <map>
#include <random>
#include <string>
#include <utility>

namespace {

using Entries = std::vector<std::pair<std::size_t, std::size_t>>;  // (row, column) where F_row depends on x_column

/// y_i = the sum of x_j * x_j over the entries (i, j): a function with exactly that pattern.
CppAD::ADFun<double> function_with(std::size_t n, const Entries& entries) {
  // Every input is recorded as independent at 1, and each entry adds one product. An entry listed
  // twice adds twice but leaves the pattern unchanged, and a row with no entries stays the
  // constant 0, an empty row.
  ADVector x = ADVector::Constant(static_cast<Eigen::Index>(n), ADScalar(1.0));
  CppAD::Independent(x);
  ADVector y = ADVector::Constant(static_cast<Eigen::Index>(n), ADScalar(0.0));
  for (const auto& [i, j] : entries) y[i] += x[j] * x[j];
  return CppAD::ADFun<double>(x, y);
}

// Entries with |i - j| <= width, cut to 0..n-1. Width 1 gives columns 0 and 1 for i = 0 and
// columns 4, 5 and 6 for i = 5; width 0 gives the diagonal.
Entries band(std::size_t n, std::size_t width) {
  Entries e;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = (i > width ? i - width : 0); j < std::min(n, i + width + 1); ++j) e.emplace_back(i, j);
  return e;
}

// The diagonal plus all of row 0 and column 0. Every column has an entry in row 0, so no two
// columns may share a colour.
Entries arrow(std::size_t n) {
  Entries e;
  for (std::size_t k = 0; k < n; ++k) {
    e.emplace_back(k, k);
    if (k > 0) e.emplace_back(0, k), e.emplace_back(k, 0);
  }
  return e;
}

// 4 n pairs from a seeded generator, so every run draws the same pattern; repeated pairs are kept.
Entries scattered(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::size_t> pick(0, n - 1);
  Entries e;
  for (std::size_t k = 0; k < 4 * n; ++k) e.emplace_back(pick(random), pick(random));
  for (auto& [i, j] : e)
    if (j == 3) j = 4;  // column 3 stays empty
  return e;
}

}  // namespace

TEST(JacobianColouring, EqualsCppADColouring) {
  const std::vector<std::pair<std::string, Entries>> cases = {
      {"diagonal", band(7, 0)},  {"tridiagonal", band(40, 1)}, {"wide band", band(60, 5)},
      {"arrow", arrow(30)},      {"scattered", scattered(50, 1)}, {"scattered again", scattered(200, 7)},
  };
  for (const auto& [name, entries] : cases) {
    SCOPED_TRACE(name);
    std::size_t n = 0;
    // n is one past the largest index used, so the empty column 3 of the scattered cases still
    // lies inside it.
    for (const auto& [i, j] : entries) n = std::max({n, i + 1, j + 1});
    CppAD::ADFun<double> f = function_with(n, entries);
    JacobianPattern identity(n, n, n), pattern;
    for (std::size_t k = 0; k < n; ++k) identity.set(k, k, k);
    // Propagating the identity forward yields the Jacobian's sparsity pattern, from which both
    // colourings start.
    f.for_jac_sparsity(identity, false, false, false, pattern);
    const Eigen::VectorXd x = Eigen::VectorXd::LinSpaced(static_cast<Eigen::Index>(n), 0.5, 2.0);

    CppAD::sparse_jac_work cppad_work, own_work;
    CppAD::sparse_rcv<std::vector<std::size_t>, Eigen::VectorXd> by_cppad(pattern);
    f.sparse_jac_for(30, x, by_cppad, pattern, "cppad", cppad_work);
    colour_jacobian_columns(pattern, own_work);
    EXPECT_EQ(own_work.color, cppad_work.color);

    // The same entries, grouped by colour, get the same values.
    const JacobianPattern grouped = group_by_colour(pattern, own_work);
    ASSERT_EQ(grouped.nnz(), pattern.nnz());
    // Keyed by (row, column), so the two lists may order their entries differently and still
    // compare equal.
    std::map<std::pair<std::size_t, std::size_t>, double> expected;
    for (std::size_t k = 0; k < pattern.nnz(); ++k) expected[{pattern.row()[k], pattern.col()[k]}] = by_cppad.val()[k];
    CppAD::sparse_rcv<std::vector<std::size_t>, Eigen::VectorXd> by_own(grouped);
    f.sparse_jac_for(30, x, by_own, pattern, "cppad", own_work);
    std::map<std::pair<std::size_t, std::size_t>, double> got;
    for (std::size_t k = 0; k < grouped.nnz(); ++k) {
      got[{grouped.row()[k], grouped.col()[k]}] = by_own.val()[k];
      if (k > 0) {
        // grouped must list its entries in non-decreasing colour of their column.
        EXPECT_LE(own_work.color[grouped.col()[k - 1]], own_work.color[grouped.col()[k]]);
      }
    }
    EXPECT_EQ(got, expected);
  }
}
