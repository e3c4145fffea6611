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

/// Fills work.color with one colour per column of `pattern`.
void colour_jacobian_columns(const JacobianPattern& pattern, CppAD::sparse_jac_work& work);

/// The entries of `pattern` grouped by the colour of their column (work.color), in
/// pattern order within a colour; sets work.order to suit that subset. sparse_jac_for
/// fills its subset colour by colour: with the entries already in that order it reads
/// and writes them in sequence instead of all over the pattern once per colour.
JacobianPattern group_by_colour(const JacobianPattern& pattern, CppAD::sparse_jac_work& work);
