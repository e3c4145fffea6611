#pragma once
// A star-connected voltage source: n ports, the last one the neutral; voltage k is
// taken between port k and the neutral.
#include "models/sources/abstract_voltage_source.hpp"

class VoltageSource : public AbstractVoltageSource<VoltageSource> {
 public:
  using AbstractVoltageSource::AbstractVoltageSource;

  static int partner(int /*k*/, int n) { return n - 1; }
  static int closing_port(int n) { return n - 1; }
  /// Each phase node := the neutral's potential plus its voltage.
  template <class Ports>
  double forward(const Ports& ports) {
    const int neutral = nb_ports() - 1;
    for (int k = 0; k < nb_voltages(); ++k) ports.set_potential(k, ports.potential(neutral) + voltages[k].get_value());
    return 0.0;
  }
};
