#include "models/lines/simplified_line.hpp"

#include <cstring>

// The matrix is read (and checked) before the ports are built.
SimplifiedLine::SimplifiedLine(int n, const Complex* z_line, long long size)
    : SimplifiedLine(n, read_square_matrix(n, z_line, size, "z_line")) {}

SimplifiedLine::SimplifiedLine(int n, const ComplexMatrix& z_line)
    : Line(n, n), y_line(invert(z_line)) {
  set_sweep_kernel(&kSweepKernel<SimplifiedLine>);
}

void SimplifiedLine::update_line_parameters(const Complex* z_line, long long size) {
  y_line.set_value(invert(read_square_matrix(nb_conductors(), z_line, size, "z_line")));
}

void SimplifiedLine::push_parameters(std::vector<double>& values) { y_line.push(values); }

void SimplifiedLine::bind_parameters(const ADVector& ad_values, Eigen::VectorXd& values, int& index) {
  y_line.bind(ad_values, values, index);
}

void SimplifiedLine::compute_currents(bool ad) {
  if (ad) {
    require_twin(y_line.twinned(), "SimplifiedLine");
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

template <class Ports>
double SimplifiedLine::forward(const Ports& ports) {
  const int n = nb_conductors();
  LineSweepVectors& sweep = line_sweep_vectors();
  sweep.read_side(ports, 0, n);
  sweep.result.noalias() = sweep.potentials - present_impedance() * sweep.currents;
  return sweep.write_side(ports, n);
}

void SimplifiedLine::backward_step() { carry_currents_through(ObjectPorts{*this}); }
double SimplifiedLine::forward_step() { return forward(ObjectPorts{*this}); }
void SimplifiedLine::backward_step_on(SweepState& state, int first) { carry_currents_through(SlotPorts{state, first}); }
double SimplifiedLine::forward_step_on(SweepState& state, int first) { return forward(SlotPorts{state, first}); }

// The admittance is inverted again only when one of its entries differs, bit for bit,
// from those of the last inversion: the same entries give the same inverse, and a
// change made by any path (an update, a solver's vector) is seen.
const ComplexMatrix& SimplifiedLine::present_impedance() {
  std::vector<double>& read = line_sweep_vectors().entries;
  read.resize(static_cast<std::size_t>(y_line.flat_size()));
  y_line.read_flat(read.data());
  const bool same = read.size() == admittance_inverted_.size() &&
                    std::memcmp(read.data(), admittance_inverted_.data(), read.size() * sizeof(double)) == 0;
  if (!same) {
    impedance_ = invert(y_line.get_value());
    admittance_inverted_ = read;
  }
  return impedance_;
}
