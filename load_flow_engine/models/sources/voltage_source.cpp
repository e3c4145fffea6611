/*
 * Object-port forward step: each phase node becomes the neutral potential plus its voltage, and it
 * always reports no move.
 */
#include "models/sources/voltage_source.hpp"

double VoltageSource::forward_step() {
  const Port& neutral = ports.back();
  for (int k = 0; k < nb_voltages(); ++k)
    ports[k].connection->potential.set_value(neutral.get_potential() + voltages[k].get_value());
  return 0.0;
}
