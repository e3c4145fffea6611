#pragma once
// A one-port element that draws no current. Its node is an ordinary node: a ground
// does not fix the potential (a potential reference does).
#include "models/core/sweep_state.hpp"

class Ground : public ElementImpl<Ground> {
 public:
  Ground();

  void compute_currents(bool ad) override;
  void backward_step() final;
  /// Sets no potential.
  double forward_step() final { return 0.0; }

  // On the flat state of a network's sweeps (see SweepStep).
  static constexpr SweepSteps kSweepSteps{SweepStep::backward_step_on};
  void backward_step_on(SweepState& state, int first);
};
