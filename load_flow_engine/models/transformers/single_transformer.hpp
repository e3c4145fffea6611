#pragma once
// A single-phase transformer: one winding per side, ports 0, 1 the HV winding and
// ports 2, 3 the LV winding, with a complex ratio k.
#include "models/transformers/transformer_base.hpp"

class SingleTransformer : public Transformer<SingleTransformer> {
 public:
  SingleTransformer(const Complex& z2, const Complex& ym, const Complex& k);

  void compute_currents(bool ad) override;
  void backward_step() override;
  double forward_step() override;
  std::pair<double, double> compute_open_circuit_parameters(double uhv, double ulv, double sn) override;
  std::pair<double, double> compute_short_circuit_parameters(double uhv, double ulv, double sn) override;

 private:
  template <class R>
  void currents();
};
