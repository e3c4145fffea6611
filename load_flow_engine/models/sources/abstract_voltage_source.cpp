/*
 * Holds what star and delta voltage sources share: the voltages are dynamic parameters, the
 * currents are solver variables, and each is pushed and bound as its own list. For the solver,
 * compute_currents writes the current variables onto the ports, and push_equations adds one
 * complex equation per voltage, V_k - V_partner - U_k. The sweep steps run either on the element's
 * own ports (ObjectPorts) or on a network's flat state (SlotPorts). The backward step is shared by
 * both kinds, while the forward step is left to the kind T.
 */
#include "models/sources/abstract_voltage_source.hpp"

#include "models/sources/delta_voltage_source.hpp"
#include "models/sources/voltage_source.hpp"

namespace {
// Copies values[0..n-2]. With n = 1 the list is empty, so the source imposes no voltage.
std::vector<BoundComplex> voltage_list(int n, const Complex* values) {
  if (n < 1) throw std::invalid_argument("a voltage source has at least one port");
  return std::vector<BoundComplex>(values, values + (n - 1));
}

const Complex* checked_voltages(int n, const Complex* values, int size) {
  // Runs before the delegated constructor reads the array, so a short array is rejected first. For
  // n = 3, size must cover 2 voltages.
  check_size(n - 1, size, "voltage source: voltages needed");
  return values;
}
}  // namespace

// `voltages` is built first and rejects n < 1, so `currents` always has n-1 items.
template <class T>
AbstractVoltageSource<T>::AbstractVoltageSource(int n, const Complex* values)
    : ElementImpl<T>(n), voltages(voltage_list(n, values)), currents(voltages.size()) {
  this->set_sweep_kernel(&kSweepKernel<AbstractVoltageSource>);
}

template <class T>
AbstractVoltageSource<T>::AbstractVoltageSource(int n, const Complex* values, int size)
    : AbstractVoltageSource(n, checked_voltages(n, values, size)) {}

template <class T>
void AbstractVoltageSource<T>::push_variables(std::vector<double>& values) {
  push_bound_values(currents, values);
}

template <class T>
void AbstractVoltageSource<T>::push_parameters(std::vector<double>& values) {
  push_bound_values(voltages, values);
}

template <class T>
void AbstractVoltageSource<T>::bind_variables(const ADVector& ad_values, Eigen::VectorXd& values,
                                              int& index) {
  bind_bound_values(currents, ad_values, values, index);
}

template <class T>
void AbstractVoltageSource<T>::bind_parameters(const ADVector& ad_values, Eigen::VectorXd& values,
                                               int& index) {
  bind_bound_values(voltages, ad_values, values, index);
}

// Port k carries current k; the last port carries 0 minus each of them in turn (0 with
// a single port).
template <class T>
template <class R>
void AbstractVoltageSource<T>::currents_law() {
  // For n = 3 with currents I0 and I1, ports 0 and 1 get those and port 2 gets -(I0 + I1), so the
  // port currents sum to 0.
  std::complex<R> closing = complex_zero<R>();
  for (std::size_t k = 0; k < currents.size(); ++k) {
    const std::complex<R> current = value_of<R>(currents[k]);
    current_of<R>(this->ports[k]) = current;
    closing -= current;
  }
  current_of<R>(this->ports.back()) = closing;
}

template <class T>
void AbstractVoltageSource<T>::compute_currents(bool ad) {
  if (ad)
    currents_law<ADScalar>();
  else
    currents_law<double>();
}

template <class T>
void AbstractVoltageSource<T>::push_equations(ADVector& residuals, int& index) {
  // Reserves two residuals per voltage, its real and imaginary parts: n = 3 needs 4 from index.
  check_region(index, 2 * nb_voltages(), residuals.size(), "push_equations: residuals");
  const int n = this->nb_ports();
  for (int k = 0; k < nb_voltages(); ++k) {
    // Star partner(0, 3) = 2, the neutral; delta partner(0, 3) = 1, the next port.
    const ADComplex across =
        this->ports[k].get_ad_potential() - this->ports[T::partner(k, n)].get_ad_potential();
    push_complex_equation(residuals, index, across - voltages[k].ad_value);
  }
}

template <class T>
template <class Ports>
void AbstractVoltageSource<T>::backward(const Ports& ports) {
  // Each port but the closing one takes the negative of what the other elements at its node draw,
  // so that node balances. The closing port carries minus their sum, so the source's currents
  // still add to 0. For a star source with n = 3, the closing port is 2.
  const int closing = T::closing_port(this->nb_ports());
  Complex sum(0.0, 0.0);
  for (int k = 0; k < this->nb_ports(); ++k) {
    if (k == closing) continue;
    ports.current(k) = -ports.other_currents(k);
    sum += ports.current(k);
  }
  ports.current(closing) = -sum;
}

template <class T>
void AbstractVoltageSource<T>::backward_step() {
  backward(ObjectPorts{*this});
}

template <class T>
void AbstractVoltageSource<T>::backward_step_on(SweepState& state, int first) {
  backward(SlotPorts{state, first});
}

template <class T>
double AbstractVoltageSource<T>::forward_step() {
  // The static cast reaches T's forward, so each kind sets the potentials its own way.
  return static_cast<T&>(*this).forward(ObjectPorts{*this});
}

template <class T>
double AbstractVoltageSource<T>::forward_step_on(SweepState& state, int first) {
  return static_cast<T&>(*this).forward(SlotPorts{state, first});
}

template <class T>
void AbstractVoltageSource<T>::update_voltages(const Complex* values, int size) {
  check_size(nb_voltages(), size, "update_voltages: voltages needed");
  update_bound_values(voltages, values);
}

template class AbstractVoltageSource<VoltageSource>;
template class AbstractVoltageSource<DeltaVoltageSource>;
