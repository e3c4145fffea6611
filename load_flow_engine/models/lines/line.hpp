#pragma once
// What the line kinds share: the family template, reading a square matrix from a
// caller's array, the matrix inverse, and the small steps of the backward-forward
// sweeps that every two-sided element repeats.
#include "models/core/branch.hpp"

/// Family base of the two line kinds; adds nothing to Branch.
template <class T>
class Line : public Branch {
 public:
  using Branch::Branch;
};

/// Work vectors of a line's sweep steps. They take the line's size on the first sweep
/// and are reused after that, so the steps allocate nothing.
struct LineSweepVectors {
  ComplexVector potentials, currents, result;

  /// Reads the potentials and currents of one side of `line`.
  void read_side(const Branch& line, int side);
  /// Writes `result` into the side-2 nodes of `line` (as set_node_potential does) and
  /// returns the largest change from the potentials they had (see largest_difference).
  double write_side_two(const Branch& line);
};

/// The n x n matrix held row by row in data[0 .. n*n - 1]. Checks n >= 1, a non-null
/// array and size >= n*n (std::invalid_argument) before reading anything.
ComplexMatrix read_square_matrix(int n, const Complex* data, long long size, const char* what);

/// Inverse by LU decomposition with partial pivoting; a singular matrix gives
/// non-finite entries, not an error.
ComplexMatrix invert(const ComplexMatrix& m);

/// Throws std::logic_error unless `bound`: a taped law reads AD twins, which an
/// unbound matrix does not have.
void require_bound(bool bound, const char* element);

/// Writes a new potential into `port`'s node: its own value and, when bound, the
/// solver's entries.
void set_node_potential(const Port& port, const Complex& potential);

/// The larger of |Re(a - b)| and |Im(a - b)|; the real part wins unless it is smaller
/// (so a NaN imaginary difference gives the real one).
double larger_part_difference(const Complex& a, const Complex& b);

/// The largest modulus |a_k - b_k|; NaN as soon as one difference is NaN.
double largest_difference(const ComplexVector& a, const ComplexVector& b);
