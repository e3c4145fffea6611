/*
 * Draws no current on its single port, whether numerically, on the tape or on the sweeps' flat
 * state.
 */
#include "models/nodes/ground.hpp"

#include "models/core/sweep_state.hpp"

Ground::Ground() : ElementImpl(1) { set_sweep_kernel(&kSweepKernel<Ground>); }

void Ground::compute_currents(bool ad) { draw_no_current(*this, ad); }

void Ground::backward_step() { draw_no_current(*this, false); }

void Ground::backward_step_on(SweepState& state, int first) { state.draw_no_current(first, nb_ports()); }
