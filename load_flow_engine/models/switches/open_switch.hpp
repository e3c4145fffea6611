#pragma once
// An open switch of n conductors: carries no current and imposes nothing, so its two
// sides are electrically independent.
#include "models/core/branch.hpp"

class OpenSwitch : public Branch {
 public:
  explicit OpenSwitch(int n);

  void compute_currents(bool ad) override;
  void backward_step() override;
};
