/*
 * Has one port that draws no current and a node marked as the reference. The forward step, on the
 * object or on the flat state alike, sets that potential to zero and returns how far it was.
 */
#include "models/nodes/potential_ref.hpp"

#include "models/core/sweep_state.hpp"

#include <algorithm>
#include <cmath>

PotentialRef::PotentialRef() : ElementImpl(1) {
  mark_reference();
  set_sweep_kernel(&kSweepKernel<PotentialRef>);
}

void PotentialRef::compute_currents(bool ad) { draw_no_current(*this, ad); }

void PotentialRef::backward_step() { draw_no_current(*this, false); }

void PotentialRef::backward_step_on(SweepState& state, int first) { state.draw_no_current(first, nb_ports()); }

template <class Ports>
double PotentialRef::forward(const Ports& ports) {
  const Complex v = ports.potential(0);
  ports.set_potential(0, Complex(0.0, 0.0));
  // For example, v = (0.3, -0.5) returns 0.5.
  return std::max(std::abs(v.real()), std::abs(v.imag()));
}

double PotentialRef::forward_step() { return forward(ObjectPorts{*this}); }

double PotentialRef::forward_step_on(SweepState& state, int first) { return forward(SlotPorts{state, first}); }

Complex PotentialRef::get_current() const { return ports[0].connection->sum_currents(); }
