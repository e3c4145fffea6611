#pragma once
// A multi-conductor line modelled by its series impedance alone: conductor k joins
// port k (side 1) and port n + k (side 2). Its one dynamic parameter is the series
// admittance matrix, the inverse of the impedance matrix.
#include "models/lines/line.hpp"

class SimplifiedLine : public Line<SimplifiedLine> {
 public:
  /// n conductors; z_line holds the n x n impedance matrix row by row (at least n*n
  /// values of `size`, later ones ignored).
  SimplifiedLine(int n, const Complex* z_line, long long size);

  /// Replaces the admittance by the inverse of a new impedance matrix (written through
  /// to the solver when bound).
  void update_line_parameters(const Complex* z_line, long long size);

  void push_parameters(std::vector<double>& values) override;
  void bind_parameters(const ADVector& ad_values, Eigen::VectorXd& values, int& index) override;
  void compute_currents(bool ad) override;
  void backward_step() final;
  double forward_step() final;

  // On the flat state of a network's sweeps (see SweepStep).
  static constexpr SweepSteps kSweepSteps{SweepStep::backward_step_on, SweepStep::forward_step_on};
  void backward_step_on(SweepState& state, int first);
  double forward_step_on(SweepState& state, int first);

  int nb_conductors() const { return n1(); }

  BoundMatrix y_line;

 private:
  SimplifiedLine(int n, const ComplexMatrix& z_line);
  template <class R>
  void currents();
  template <class Ports>
  double forward(const Ports& ports);
  /// The inverse of the admittance as it reads now, for the forward steps.
  const ComplexMatrix& present_impedance();
  /// The last inverse taken, and the admittance's flat entries it was taken from.
  ComplexMatrix impedance_;
  std::vector<double> admittance_inverted_;
};
