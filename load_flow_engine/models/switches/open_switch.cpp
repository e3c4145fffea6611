/*
 * Both the solver's current law and the backward step hand the switch to draw_no_current, the
 * latter without AD.
 */
#include "models/switches/open_switch.hpp"

OpenSwitch::OpenSwitch(int n) : Branch(n, n) {}

void OpenSwitch::compute_currents(bool ad) { draw_no_current(*this, ad); }

void OpenSwitch::backward_step() { draw_no_current(*this, false); }
