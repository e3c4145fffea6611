#include "models/nodes/ground.hpp"

Ground::Ground() : ElementImpl(1) {}

void Ground::compute_currents(bool ad) { draw_no_current(*this, ad); }

void Ground::backward_step() { draw_no_current(*this, false); }
