#pragma once
// A one-port element that draws no current. Its node is an ordinary node: a ground
// does not fix the potential (a potential reference does).
#include "models/core/element.hpp"

class Ground : public ElementImpl<Ground> {
 public:
  Ground();

  void compute_currents(bool ad) override;
  void backward_step() final;
  void backward_step_on(SweepState& state, int first);
  /// Sets no potential.
  double forward_step() final { return 0.0; }
};
