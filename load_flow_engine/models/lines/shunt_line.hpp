#pragma once
// A multi-conductor line in the pi arrangement: series impedance Z between the
// sides, half the shunt admittance Y at each end towards a ground port. Ports 0 .. n-1
// are side 1, n .. 2n-1 side 2, port 2n the ground port.
//
// The Newton solvers use seven parameter matrices that give the currents from the
// side and ground potentials; the backward-forward sweeps use the transmission
// matrices A, B, C, D. Both sets come from compute_line_matrices.
#include "models/lines/line.hpp"

/// The seven parameter matrices of a shunt line, in their push order.
struct ShuntLineParameters {
  ComplexMatrix y11, y12, y21, y22;
  ComplexMatrix yg;  // n x 1: the ground current is the sum of yg_k (V1_k + V2_k - 2 Vg)
  ComplexMatrix y2g, y1g;
};

class ShuntLine : public Line<ShuntLine> {
 public:
  /// n conductors; y_shunt and z_line hold n x n matrices row by row (at least n*n
  /// values of their sizes, later ones ignored).
  ShuntLine(int n, const Complex* y_shunt, long long y_size, const Complex* z_line, long long z_size);

  /// Recomputes A, B, C, D and sets the seven parameters (written through when bound).
  void update_line_parameters(const Complex* y_shunt, long long y_size, const Complex* z_line,
                              long long z_size);

  /// Sets A, B, C, D from Y and Z and returns the seven parameter matrices.
  ShuntLineParameters compute_line_matrices(const ComplexMatrix& y_shunt, const ComplexMatrix& z_line);

  void push_parameters(std::vector<double>& values) override;
  void bind_parameters(const ADVector& ad_values, Eigen::VectorXd& values, int& index) override;
  void compute_currents(bool ad) override;
  void backward_step() final;
  double forward_step() final;

  // On the flat state of a network's sweeps (see SweepStep).
  static constexpr SweepSteps kSweepSteps{SweepStep::backward_step_on, SweepStep::forward_step_on,
                                          SweepStep::prefetch_step_object, SweepStep::prefetch_step_data};
  void backward_step_on(SweepState& state, int first);
  double forward_step_on(SweepState& state, int first);
  void prefetch_step_object() const;
  void prefetch_step_data(bool backward) const;

  /// The transmission matrices of the sweeps, n x n: the forward steps carry the
  /// potentials from side 1 to side 2 (V2 = A V1 - B I1), the backward steps the currents
  /// from side 2 to side 1 (I1 = C V2 - D I2).
  Eigen::Map<const ComplexMatrix> a_matrix() const { return block(kA); }
  Eigen::Map<const ComplexMatrix> b_matrix() const { return block(kB); }
  Eigen::Map<const ComplexMatrix> c_matrix() const { return block(kC); }
  Eigen::Map<const ComplexMatrix> d_matrix() const { return block(kD); }

  Port* const ground_port;
  const int n;

 private:
  /// A, B, C and D side by side (n x 4n), so that each sweep reads one stretch of memory;
  /// of the object, the steps read only n and the block's data pointer.
  ComplexMatrix transmission_;
  enum Block { kA, kB, kC, kD };
  Eigen::Map<const ComplexMatrix> block(Block k) const { return {transmission_.data() + k * n * n, n, n}; }
  Eigen::Map<ComplexMatrix> block(Block k) { return {transmission_.data() + k * n * n, n, n}; }

 public:
  BoundMatrix y11, y12, y21, y22;
  BoundVector yg;
  BoundMatrix y2g, y1g;

 private:
  ShuntLine(int n, const ComplexMatrix& y_shunt, const ComplexMatrix& z_line);
  void set_parameters(const ShuntLineParameters& p);
  template <class R>
  void currents();
  template <class Ports>
  void backward(const Ports& ports);
  template <class Ports>
  double forward(const Ports& ports);
};
