/*
 * Colours the Jacobian's columns greedily and reorders the pattern by colour, filling CppAD's
 * sparse_jac_work. Lists turns pairs into per-key buckets by a counting sort.
 * colour_jacobian_columns uses one list per direction to reach each column's neighbours, and
 * group_by_colour buckets the entries by their column's colour. It reads work.color, so colouring
 * must run first.
 */
#include "solvers/jacobian_colouring.hpp"

namespace {

/// Compressed lists: for each of `count` keys, the values paired with it, in entry order.
struct Lists {
  // Every key must be below count. Example: keys {2,0,2} with count 3 gives counts [0,1,0,2] and
  // prefix sums [0,1,1,3]. Key 0's values land in items[0,1), key 1 is empty, and key 2 fills
  // items[1,3) in entry order.
  Lists(std::size_t count, const std::vector<std::size_t>& keys, const std::vector<std::size_t>& values)
      : start(count + 1, 0), items(keys.size()) {
    for (std::size_t key : keys) ++start[key + 1];
    for (std::size_t i = 0; i < count; ++i) start[i + 1] += start[i];
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    for (std::size_t k = 0; k < keys.size(); ++k) items[next[keys[k]]++] = values[k];
  }
  std::vector<std::size_t> start;
  std::vector<std::size_t> items;
};

}  // namespace

void colour_jacobian_columns(const JacobianPattern& pattern, CppAD::sparse_jac_work& work) {
  const std::size_t n = pattern.nc();
  const std::vector<std::size_t>& row = pattern.row();
  const std::vector<std::size_t>& col = pattern.col();
  const Lists rows_of_column(n, col, row);
  const Lists columns_of_row(pattern.nr(), row, col);

  CppAD::vector<std::size_t>& colour = work.color;
  colour.resize(n);
  // forbidden_by[c] == j: colour c is taken by a column before j that shares a row with j.
  std::vector<std::size_t> forbidden_by(n + 1, n);
  for (std::size_t j = 0; j < n; ++j) {
    // A column without entries shares no row, so it takes colour n and is never swept.
    if (rows_of_column.start[j] == rows_of_column.start[j + 1]) {
      colour[j] = n;
      continue;
    }
    for (std::size_t a = rows_of_column.start[j]; a < rows_of_column.start[j + 1]; ++a) {
      const std::size_t i = rows_of_column.items[a];
      for (std::size_t b = columns_of_row.start[i]; b < columns_of_row.start[i + 1]; ++b) {
        const std::size_t other = columns_of_row.items[b];
        // Stamping with j instead of clearing the array keeps each column's cost to its
        // neighbours. Skipping other >= j ignores the column itself and those not yet coloured.
        if (other < j) forbidden_by[colour[other]] = j;
      }
    }
    std::size_t c = 0;
    while (forbidden_by[c] == j) ++c;
    colour[j] = c;
  }
}

JacobianPattern group_by_colour(const JacobianPattern& pattern, CppAD::sparse_jac_work& work) {
  const std::size_t n = pattern.nc(), nnz = pattern.nnz();
  const std::vector<std::size_t>& col = pattern.col();
  std::vector<std::size_t> colours(nnz);
  for (std::size_t k = 0; k < nnz; ++k) colours[k] = work.color[col[k]];
  std::vector<std::size_t> entries(nnz);
  for (std::size_t k = 0; k < nnz; ++k) entries[k] = k;
  // Colours run from 0 to n (n for empty columns), hence n + 1 buckets.
  const Lists entries_of_colour(n + 1, colours, entries);

  JacobianPattern grouped(pattern.nr(), n, nnz);
  for (std::size_t k = 0; k < nnz; ++k) {
    const std::size_t e = entries_of_colour.items[k];
    grouped.set(k, pattern.row()[e], col[e]);
  }
  work.order.resize(nnz);
  // The entries are already grouped, so the order is the identity.
  for (std::size_t k = 0; k < nnz; ++k) work.order[k] = k;
  return grouped;
}
