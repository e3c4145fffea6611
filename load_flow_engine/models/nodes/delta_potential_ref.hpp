#pragma once
// An n-port element that fixes the potential level of a neutral-less part of the
// network: the potentials of its ports sum to zero. It carries one current variable,
// entering at port 0, to balance that equation.
#include "models/core/element.hpp"

class DeltaPotentialRef : public ElementImpl<DeltaPotentialRef> {
 public:
  explicit DeltaPotentialRef(int n);

  void push_variables(std::vector<double>& values) override;
  void bind_variables(const ADVector& ad_values, Eigen::VectorXd& values, int& index) override;
  void compute_currents(bool ad) override;
  void push_equations(ADVector& residuals, int& index) override;
  void backward_step() override;
  /// Shifts the port potentials so that they sum to zero; returns how far the sum was.
  double forward_step() override;

  /// The numeric current of port 0 (0 for an element without ports).
  Complex get_current() const;

  BoundComplex current;

 private:
  template <class R>
  void currents_law();
};
