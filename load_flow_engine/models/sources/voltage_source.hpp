#pragma once
// A star-connected voltage source: n ports, the last one the neutral; voltage k is
// taken between port k and the neutral.
#include "models/sources/abstract_voltage_source.hpp"

class VoltageSource : public AbstractVoltageSource<VoltageSource> {
 public:
  using AbstractVoltageSource::AbstractVoltageSource;

  static int partner(int /*k*/, int n) { return n - 1; }
  static int closing_port(int n) { return n - 1; }
  /// Each phase node := the neutral's potential plus its voltage; returns the largest
  /// move of a phase node (move_potential), so that a sweep that moved one is not the last.
  template <class Ports>
  double forward(const Ports& ports) {
    const int neutral = nb_ports() - 1;
    double moved = 0.0;
    for (int k = 0; k < nb_voltages(); ++k)
      moved = larger_error(moved, move_potential(ports, k, ports.potential(neutral) + voltages[k].get_value()));
    return moved;
  }
};
