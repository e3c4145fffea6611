#pragma once
// A single-phase transformer whose LV winding is split around a centre point: ports
// 0, 1 the HV winding; port 2 the outer end a of the first half, port 3 the outer end
// b of the second half, port 4 the centre. Each half has half the ratio and half the
// series impedance; the law uses the real part of k.
#include "models/transformers/transformer_base.hpp"

class CenterTransformer : public Transformer<CenterTransformer> {
 public:
  CenterTransformer(const Complex& z2, const Complex& ym, double k);

  void compute_currents(bool ad) override;
  /// Throws: the centre-tapped transformer has no backward-forward method.
  void backward_step() override;
  std::pair<double, double> compute_open_circuit_parameters(double uhv, double ulv, double sn) override;
  std::pair<double, double> compute_short_circuit_parameters(double uhv, double ulv, double sn) override;

 private:
  template <class R>
  void currents();
};
