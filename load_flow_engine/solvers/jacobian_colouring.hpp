#pragma once
// The column colouring of a sparse Jacobian computed by forward mode, as CppAD's
// "cppad" colouring forms it when every entry of the pattern is wanted: columns are
// taken in index order and each gets the smallest colour that no earlier column
// sharing a row with it has; a column without entries gets the colour n (never
// swept). This does in linear time what CppAD's own routine does in time quadratic
// in the number of columns, and fills the same work record, so that sparse_jac_for
// finds its colouring there and computes the same values.
#include "models/core/ad.hpp"

#include <vector>

using JacobianPattern = CppAD::sparse_rc<std::vector<std::size_t>>;

/// Fills work.color (one colour per column) and work.order (the entries of `pattern`
/// sorted by the colour of their column, as CppAD sorts them).
void colour_jacobian_columns(const JacobianPattern& pattern, CppAD::sparse_jac_work& work);
