#pragma once
// What the line kinds share: the family template, reading a square matrix from a
// caller's array, the matrix inverse, and the small steps of the backward-forward
// sweeps that every two-sided element repeats.
#include "models/core/branch.hpp"
#include "models/core/sweep_state.hpp"

/// Family base of the two line kinds; adds nothing to Branch.
template <class T>
class Line : public Branch {
 public:
  using Branch::Branch;
};

/// The largest modulus |a_k - b_k|; NaN as soon as one difference is NaN.
double largest_difference(const ComplexVector& a, const ComplexVector& b);

/// Work vectors of the lines' sweep steps, on a line's own ports or a sweep's slots. One
/// set per thread serves every line (see line_sweep_vectors): it takes a line's size and
/// keeps its storage, so the steps allocate nothing once it has grown to the largest line.
struct LineSweepVectors {
  ComplexVector potentials, currents, result;
  /// A parameter's entries as they read now, to compare with those a line last used.
  std::vector<double> entries;

  /// Reads the potentials and currents of ports first .. first + count - 1.
  template <class Ports>
  void read_side(const Ports& ports, int first, int count) {
    read_potentials(ports, first, count);
    currents.resize(count);
    for (int k = 0; k < count; ++k) currents[k] = ports.current(first + k);
  }
  /// Writes `result` into the nodes of ports first, first + 1, ... and returns the largest
  /// change from the potentials they had (see largest_difference).
  template <class Ports>
  double write_side(const Ports& ports, int first) {
    const int count = static_cast<int>(result.size());
    read_potentials(ports, first, count);
    const double error = largest_difference(result, potentials);
    for (int k = 0; k < count; ++k) ports.set_potential(first + k, result[k]);
    return error;
  }

 private:
  template <class Ports>
  void read_potentials(const Ports& ports, int first, int count) {
    potentials.resize(count);
    for (int k = 0; k < count; ++k) potentials[k] = ports.potential(first + k);
  }
};

/// The work vectors of this thread's line steps.
LineSweepVectors& line_sweep_vectors();

/// The n x n matrix held row by row in data[0 .. n*n - 1]. Checks n >= 1, a non-null
/// array and size >= n*n (std::invalid_argument) before reading anything.
ComplexMatrix read_square_matrix(int n, const Complex* data, long long size, const char* what);

/// Inverse by LU decomposition with partial pivoting; a singular matrix gives
/// non-finite entries, not an error.
ComplexMatrix invert(const ComplexMatrix& m);

/// Throws std::logic_error unless `twinned`: a taped law reads AD twins, which a matrix
/// that no binding has given one does not have (BoundValue::twinned). A twin once set may
/// refer to the tape of an earlier recording, gone or not: the recording that reads it
/// binds it first (AbstractNewton), so the check is only against a law taped unbound.
void require_twin(bool twinned, const char* element);

/// Writes a new potential into `port`'s node: its own value and, when bound, the
/// solver's entries.
void set_node_potential(const Port& port, const Complex& potential);


