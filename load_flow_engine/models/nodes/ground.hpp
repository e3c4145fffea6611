#pragma once
// A one-port element that draws no current. Its node is an ordinary node: a ground
// does not fix the potential (a potential reference does).
#include "models/core/element.hpp"

class Ground : public ElementImpl<Ground> {
 public:
  Ground();

  void compute_currents(bool ad) override;
  void backward_step() override;
};
