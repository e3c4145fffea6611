#include "models/nodes/potential_ref.hpp"

#include <algorithm>
#include <cmath>

PotentialRef::PotentialRef() : ElementImpl(1) { ports[0].connection->reference = true; }

void PotentialRef::compute_currents(bool ad) { draw_no_current(*this, ad); }

void PotentialRef::backward_step() { draw_no_current(*this, false); }

double PotentialRef::forward_step() {
  const Complex v = ports[0].get_potential();
  ports[0].connection->potential.set_value(Complex(0.0, 0.0));
  return std::max(std::abs(v.real()), std::abs(v.imag()));
}

Complex PotentialRef::get_current() const { return ports[0].connection->sum_currents(); }
