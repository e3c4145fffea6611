#include "models/lines/shunt_line.hpp"

// The matrices are read (and checked) before the ports are built.
ShuntLine::ShuntLine(int n, const Complex* y_shunt, long long y_size, const Complex* z_line,
                     long long z_size)
    : ShuntLine(n, read_square_matrix(n, y_shunt, y_size, "y_shunt"),
                read_square_matrix(n, z_line, z_size, "z_line")) {}

ShuntLine::ShuntLine(int n, const ComplexMatrix& y_shunt, const ComplexMatrix& z_line)
    : Line(n, n, 1),
      ground_port(&ports[2 * n]),
      n(n),
      transmission_(n, 4 * n) {
  set_parameters(compute_line_matrices(y_shunt, z_line));
  set_sweep_kernel(&kSweepKernel<ShuntLine>);
}

ShuntLineParameters ShuntLine::compute_line_matrices(const ComplexMatrix& y, const ComplexMatrix& z) {
  const ComplexMatrix id = ComplexMatrix::Identity(n, n);
  block(kA) = id + (0.5 * z) * y;
  block(kB) = z;
  block(kC) = y + ((0.25 * y) * z) * y;
  block(kD) = id + (0.5 * y) * z;

  // The shunt halves draw (Y/2)(V - Vg) at each side: the side currents take Vg with
  // minus half the row sums of Y, the ground port with minus half its column sums, so
  // that the 2n + 1 currents balance. The column sums are the row sums of the transpose,
  // taken the same way, so a symmetric Y gives the row sums to the last bit.
  const ComplexVector g = -0.5 * y.rowwise().sum();
  const ComplexMatrix y_transposed = y.transpose();
  const ComplexVector g_ground = -0.5 * y_transposed.rowwise().sum();
  const ComplexVector t = z * g;
  const ComplexVector w = 2.0 * g + ((0.5 * y) * z) * g;

  const ComplexMatrix b_inv = invert(b_matrix());
  const ComplexMatrix d_b_inv = d_matrix() * b_inv;
  return {d_b_inv, c_matrix() - d_b_inv * a_matrix(), -b_inv, b_inv * a_matrix(),
          g_ground, w - d_b_inv * t, b_inv * t};
}

void ShuntLine::set_parameters(const ShuntLineParameters& p) {
  y11.set_value(p.y11);
  y12.set_value(p.y12);
  y21.set_value(p.y21);
  y22.set_value(p.y22);
  yg.set_value(p.yg.col(0));
  y2g.set_value(p.y2g);
  y1g.set_value(p.y1g);
}

void ShuntLine::update_line_parameters(const Complex* y_shunt, long long y_size, const Complex* z_line,
                                       long long z_size) {
  const ComplexMatrix y = read_square_matrix(n, y_shunt, y_size, "y_shunt");
  const ComplexMatrix z = read_square_matrix(n, z_line, z_size, "z_line");
  set_parameters(compute_line_matrices(y, z));
}

void ShuntLine::push_parameters(std::vector<double>& values) {
  push_together(values, y11, y12, y21, y22, yg, y2g, y1g);
}

void ShuntLine::bind_parameters(const ADVector& ad_values, Eigen::VectorXd& values, int& index) {
  bind_together(ad_values, values, index, y11, y12, y21, y22, yg, y2g, y1g);
}

void ShuntLine::compute_currents(bool ad) {
  if (ad) {
    require_twin(y11.twinned(), "ShuntLine");
    currents<ADScalar>();
  } else {
    currents<double>();
  }
}

template <class R>
void ShuntLine::currents() {
  using C = std::complex<R>;
  const CVector<R> v1 = side_potentials<R>(1);
  const CVector<R> v2 = side_potentials<R>(2);
  const C vg = potential_of<R>(*ground_port);
  const CVector<R> i1 = value_of<R>(y11) * v1 + value_of<R>(y12) * v2 + value_of<R>(y1g).col(0) * vg;
  const CVector<R> i2 = value_of<R>(y21) * v1 + value_of<R>(y22) * v2 + value_of<R>(y2g).col(0) * vg;
  set_side_currents<R>(i1, i2);
  const CVector<R> g = value_of<R>(yg);
  C ground = complex_zero<R>();
  for (int k = 0; k < n; ++k) ground += g[k] * (v1[k] + v2[k] - R(2.0) * vg);
  current_of<R>(*ground_port) = ground;
}

// Side 1 is ports 0 .. n-1, side 2 ports n .. 2n-1, the ground port 2n.
template <class Ports>
void ShuntLine::backward(const Ports& ports) {
  for (int k = 0; k < n; ++k) ports.current(n + k) = -ports.other_currents(n + k);
  LineSweepVectors& sweep = line_sweep_vectors();
  sweep.read_side(ports, n, n);
  ComplexVector& i1 = sweep.result;
  i1.noalias() = c_matrix() * sweep.potentials - d_matrix() * sweep.currents;
  for (int k = 0; k < n; ++k) ports.current(k) = i1[k];
  ports.current(2 * n) = -i1.sum() - sweep.currents.sum();
}

// One conductor: the new side-2 potential goes into the solver's entry only, the node's
// own value staying as it was; unbound (or on the reference node) the node's own value
// takes it, as for several conductors. The error is the larger part difference.
template <class Ports>
double ShuntLine::forward(const Ports& ports) {
  if (n == 1) {
    const Complex u = ports.potential(1);
    const Complex w = a_matrix()(0, 0) * ports.potential(0) - b_matrix()(0, 0) * ports.current(0);
    ports.set_solver_potential(1, w);
    return larger_part_difference(w, u);
  }
  LineSweepVectors& sweep = line_sweep_vectors();
  sweep.read_side(ports, 0, n);
  sweep.result.noalias() = a_matrix() * sweep.potentials - b_matrix() * sweep.currents;
  return sweep.write_side(ports, n);
}

void ShuntLine::prefetch_step_object() const {
  prefetch_range(&n, 1);
  prefetch_range(&transmission_, 1);
}

// The backward steps read C and D, the forward steps A and B: one stretch each.
void ShuntLine::prefetch_step_data(bool backward) const {
  static_assert(kD == kC + 1 && kB == kA + 1, "C and D, and A and B, lie side by side in the block");
  prefetch_range(block(backward ? kC : kA).data(), 2 * static_cast<std::size_t>(n) * n);
}

void ShuntLine::backward_step() { backward(ObjectPorts{*this}); }
double ShuntLine::forward_step() { return forward(ObjectPorts{*this}); }
void ShuntLine::backward_step_on(SweepState& state, int first) { backward(SlotPorts{state, first}); }
double ShuntLine::forward_step_on(SweepState& state, int first) { return forward(SlotPorts{state, first}); }
