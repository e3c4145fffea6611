#pragma once
// A one-port element that makes the node of its port the potential reference: the
// node reads 0, has no variables and no current balance, and takes whatever current
// the rest of the network leaves at it.
#include "models/core/sweep_state.hpp"

class PotentialRef : public ElementImpl<PotentialRef> {
 public:
  PotentialRef();

  void compute_currents(bool ad) override;
  void backward_step() final;
  double forward_step() final;

  // On the flat state of a network's sweeps (see SweepStep).
  static constexpr SweepSteps kSweepSteps{SweepStep::backward_step_on, SweepStep::forward_step_on};
  void backward_step_on(SweepState& state, int first);
  double forward_step_on(SweepState& state, int first);

  /// The sum of the numeric currents of every port at the reference node.
  Complex get_current() const;

 private:
  template <class Ports>
  static double forward(const Ports& ports);
};
