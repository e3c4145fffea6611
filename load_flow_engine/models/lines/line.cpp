/*
 * Helpers for lines: reading a flat row-major array into a square matrix with checked size,
 * inverting by partial-pivot LU, refusing taped currents without parameter twins, per-thread sweep
 * scratch vectors, writing a port's node potential, and the largest entrywise difference of two
 * vectors.
 */
#include "models/lines/line.hpp"

#include <cmath>

ComplexMatrix read_square_matrix(int n, const Complex* data, long long size, const char* what) {
  if (n < 1) throw std::invalid_argument(std::string(what) + ": a line has at least one conductor");
  if (data == nullptr) throw std::invalid_argument(std::string(what) + ": no values given");
  // Computed in long long so n*n cannot overflow int; extra values beyond it are ignored.
  const long long count = static_cast<long long>(n) * n;
  if (size < count)
    throw std::invalid_argument(std::string(what) + " holds " + std::to_string(size) +
                                " values, expected at least " + std::to_string(count));
  ComplexMatrix m(n, n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) m(i, j) = data[static_cast<long long>(n) * i + j];
  return m;
}

ComplexMatrix invert(const ComplexMatrix& m) { return Eigen::PartialPivLU<ComplexMatrix>(m).inverse(); }

void require_twin(bool twinned, const char* element) {
  if (!twinned)
    throw std::logic_error(std::string(element) +
                           ": the taped currents need the parameters' AD twins, which a solver's binding sets");
}

LineSweepVectors& line_sweep_vectors() {
  // Each thread gets its own vectors.
  thread_local LineSweepVectors vectors;
  return vectors;
}

void set_node_potential(const Port& port, const Complex& potential) {
  port.connection->potential.set_value(potential);
}

double largest_difference(const ComplexVector& a, const ComplexVector& b) {
  double error = 0.0;
  for (Eigen::Index k = 0; k < a.size(); ++k) {
    const double d = std::abs(a[k] - b[k]);
    // Returned at once, since d > error is false for NaN and would drop it.
    if (std::isnan(d)) return d;
    if (d > error) error = d;
  }
  return error;
}
