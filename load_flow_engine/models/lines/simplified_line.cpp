#include "models/lines/simplified_line.hpp"

// The matrix is read (and checked) before the ports are built.
SimplifiedLine::SimplifiedLine(int n, const Complex* z_line, long long size)
    : SimplifiedLine(n, read_square_matrix(n, z_line, size, "z_line")) {}

SimplifiedLine::SimplifiedLine(int n, const ComplexMatrix& z_line)
    : Line(n, n), y_line(invert(z_line)) {}

void SimplifiedLine::update_line_parameters(const Complex* z_line, long long size) {
  y_line.set_value(invert(read_square_matrix(nb_conductors(), z_line, size, "z_line")));
}

void SimplifiedLine::push_parameters(std::vector<double>& values) { y_line.push(values); }

void SimplifiedLine::bind_parameters(const ADVector& ad_values, Eigen::VectorXd& values, int& index) {
  y_line.bind(ad_values, values, index);
}

void SimplifiedLine::compute_currents(bool ad) {
  if (ad) {
    require_bound(y_line.bound(), "SimplifiedLine");
    currents<ADScalar>();
  } else {
    currents<double>();
  }
}

template <class R>
void SimplifiedLine::currents() {
  const CMatrix<R> y = value_of<R>(y_line);
  const CVector<R> i1 = y * (side_potentials<R>(1) - side_potentials<R>(2));
  const CVector<R> i2 = -i1;
  set_side_currents<R>(i1, i2);
}

void SimplifiedLine::backward_step() {
  for (Port* p : ports2) p->current = -other_currents(*p);
  const ComplexVector i2 = side_currents(2);
  const ComplexVector i1 = -i2;
  set_side_currents<double>(i1, i2);
}

double SimplifiedLine::forward_step() {
  const ComplexVector v1 = side_potentials<double>(1);
  const ComplexVector i1 = side_currents(1);
  const ComplexMatrix z = invert(y_line.get_value());
  const ComplexVector w = v1 - z * i1;
  const double error = largest_difference(w, side_potentials<double>(2));
  for (int k = 0; k < nb_conductors(); ++k) set_node_potential(*ports2[k], w[k]);
  return error;
}
