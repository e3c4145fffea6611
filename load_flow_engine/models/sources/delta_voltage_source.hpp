#pragma once
// A delta-connected voltage source: n ports; voltage k is taken between port k and
// port k+1 (k = 0 .. n-2); the voltage from the last port back to port 0 follows.
#include "models/sources/abstract_voltage_source.hpp"

class DeltaVoltageSource : public AbstractVoltageSource<DeltaVoltageSource> {
 public:
  using AbstractVoltageSource::AbstractVoltageSource;

  static int partner(int k, int /*n*/) { return k + 1; }
  static int closing_port(int /*n*/) { return 0; }
  /// From port 0 on, each next node := the previous one's potential minus the voltage:
  /// port k is read after the previous pass has set it; port 0 is left as it is. Returns
  /// the largest move of a node it set (move_potential).
  template <class Ports>
  double forward(const Ports& ports) {
    double moved = 0.0;
    for (int k = 0; k < nb_voltages(); ++k)
      moved = larger_error(moved, move_potential(ports, k + 1, ports.potential(k) - voltages[k].get_value()));
    return moved;
  }
};
