#pragma once
// A fixed three-phase element: its phase currents are a constant 3 x 3 admittance
// matrix applied to its phase-to-neutral voltages. Ports 0, 1, 2 are the phases,
// port 3 the neutral.
#include "models/loads/load.hpp"

class LoadBalancer final : public Load<LoadBalancer> {
 public:
  /// Y = Z^-1 with Z(i, i) = z2 + (1 + 1/k^2) / ym and Z(i, j) = -1 / (k * ym).
  LoadBalancer(Complex z2, Complex ym, double k);

  /// The admittance matrix; a dynamic parameter of the tape.
  BoundMatrix y_matrix;
  /// Maps the four port potentials to the three phase-to-neutral voltages.
  Eigen::Matrix<double, 3, 4> incidence_matrix;

  void push_parameters(std::vector<double>& values) override;
  void bind_parameters(const ADVector& ad_values, Eigen::VectorXd& values, int& index) override;

  template <class R>
  void law();

 private:
  template <class R>
  CMatrix<R> admittance() const;
};
