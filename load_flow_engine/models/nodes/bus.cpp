#include "models/nodes/bus.hpp"

#include "models/core/sweep_state.hpp"

namespace {
const Complex* checked_potentials(int n, const Complex* potentials, int size) {
  check_size(n, size, "Bus: potentials needed");
  return potentials;
}
}  // namespace

Bus::Bus(int n, const Complex* potentials) : ElementImpl(n, potentials) { set_sweep_kernel(&kSweepKernel<Bus>); }

Bus::Bus(int n, const Complex* potentials, int size)
    : Bus(n, checked_potentials(n, potentials, size)) {}

void Bus::compute_currents(bool ad) { draw_no_current(*this, ad); }

void Bus::backward_step() { draw_no_current(*this, false); }

void Bus::backward_step_on(SweepState& state, int first) { state.draw_no_current(first, nb_ports()); }

void Bus::initialize_potentials(const Complex* potentials, int size) {
  check_size(nb_ports(), size, "initialize_potentials: potentials needed");
  // Every port, a reference node's included (its own value changes, it still reads 0);
  // of several ports on one node the last one sets the value.
  for (int k = 0; k < nb_ports(); ++k) ports[k].connection->potential.set_value(potentials[k]);
}
