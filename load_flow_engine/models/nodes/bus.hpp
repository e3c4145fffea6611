#pragma once
// A node element of n ports: brings the starting potentials of its nodes and draws
// no current.
#include "models/core/sweep_state.hpp"

class Bus : public ElementImpl<Bus> {
 public:
  /// Port k's node starts at potentials[k] (n values; all 0 when null).
  Bus(int n, const Complex* potentials);
  /// The same from an array of `size` values, which must hold at least n.
  Bus(int n, const Complex* potentials, int size);

  void compute_currents(bool ad) override;
  void backward_step() final;
  /// Sets no potential.
  double forward_step() final { return 0.0; }

  // On the flat state of a network's sweeps (see SweepStep).
  static constexpr SweepSteps kSweepSteps{SweepStep::backward_step_on};
  void backward_step_on(SweepState& state, int first);

  /// Sets the potential of each port's node from an array of `size` values (at least
  /// one per port), in port order; a bound node's solver variable changes too.
  void initialize_potentials(const Complex* potentials, int size);
};
