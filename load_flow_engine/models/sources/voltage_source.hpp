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
  double forward_step() override;
};
