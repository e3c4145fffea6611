#include "models/sources/delta_voltage_source.hpp"

double DeltaVoltageSource::forward_step() {
  // Port k is read after the previous pass has set it; port 0 is left as it is.
  for (int k = 0; k < nb_voltages(); ++k)
    ports[k + 1].connection->potential.set_value(ports[k].get_potential() - voltages[k].get_value());
  return 0.0;
}
