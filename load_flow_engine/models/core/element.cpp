#include "models/core/element.hpp"

#include <algorithm>
#include <atomic>

namespace {
std::atomic<std::uint64_t> wiring_counter{0};
void count_wiring_change() { wiring_counter.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

std::uint64_t wiring_changes() { return wiring_counter.load(std::memory_order_relaxed); }

// ---- Port ----

Complex Port::get_potential() const {
  if (connection->reference) return Complex(0.0, 0.0);
  return connection->potential.get_value();
}

ADComplex Port::get_ad_potential() const {
  if (connection->reference) return complex_zero<ADScalar>();
  return connection->potential.ad_value;
}

void Port::disconnect() {
  auto& list = connection->ports;
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
  count_wiring_change();
}

// ---- Connection ----

void Connection::merge(Port* port) {
  Connection* other = port->connection.get();
  if (other == this) return;
  count_wiring_change();
  reference = reference || other->reference;
  // Hold this node while ports are re-pointed, and the other node until its ports
  // have all been moved: its last holder may be one of those ports.
  const std::shared_ptr<Connection> self = shared_from_this();
  const std::shared_ptr<Connection> dropped = port->connection;
  for (Port* q : dropped->ports) {
    ports.push_back(q);
    q->connection = self;
  }
  // Whoever still holds the dropped node (a network built before this merge) must not
  // reach these ports through it: their elements may be destroyed before it.
  dropped->ports.clear();
}

void Connection::push_variables(std::vector<double>& values) const {
  if (!reference) potential.push(values);
}

void Connection::bind_variables(const ADVector& ad_values, Eigen::VectorXd& values, int& index) {
  if (!reference) potential.bind(ad_values, values, index);
}

void Connection::push_equations(ADVector& residuals, int& index) const {
  if (reference) return;
  ADComplex balance = complex_zero<ADScalar>();
  for (const Port* p : ports) balance += p->ad_current;
  push_complex_equation(residuals, index, balance);
}

Complex Connection::sum_currents() const {
  Complex sum(0.0, 0.0);
  for (const Port* p : ports) sum += p->current;
  return sum;
}

Complex other_currents(const Port& port) {
  Complex sum(0.0, 0.0);
  for (const Port* p : port.connection->ports)
    if (p != &port) sum += p->current;
  return sum;
}

void push_complex_equation(ADVector& residuals, int& index, const ADComplex& value) {
  check_region(index, 2, residuals.size(), "push_complex_equation: residuals");
  residuals[index] = value.real();
  residuals[index + 1] = value.imag();
  index += 2;
}

// ---- Element ----

Element::Element(int n) : Element(n, nullptr) {}

namespace {
std::size_t port_count(int n) {
  if (n < 0) throw std::invalid_argument("an element has a non-negative number of ports");
  return static_cast<std::size_t>(n);
}
}  // namespace

Element::Element(int n, const Complex* potentials) : ports(port_count(n)) {
  for (int k = 0; k < n; ++k) {
    Port& port = ports[k];
    port.element = this;
    port.connection = std::make_shared<Connection>(potentials ? potentials[k] : Complex(0.0, 0.0));
    port.connection->ports.push_back(&port);
  }
}

// Nodes that outlive this element must not list its ports: they would dangle.
Element::~Element() { disconnect(); }

void Element::push_variables(std::vector<double>&) {}
void Element::push_parameters(std::vector<double>&) {}
void Element::bind_variables(const ADVector&, Eigen::VectorXd&, int&) {}
void Element::bind_parameters(const ADVector&, Eigen::VectorXd&, int&) {}
void Element::push_equations(ADVector&, int&) {}
void Element::backward_step() { throw std::runtime_error(kNoBackwardForward); }
double Element::forward_step() { return 0.0; }

void Element::connect(Element& element, const std::vector<std::pair<int, int>>& connections) {
  for (const auto& [i, j] : connections) {
    check_index(i, nb_ports(), "port index");
    check_index(j, element.nb_ports(), "port index of the other element");
  }
  for (const auto& [i, j] : connections) ports[i].connection->merge(&element.ports[j]);
}

void Element::connect_ports(const int* ports_index, int size) {
  if (size < 0) throw std::invalid_argument("connect_ports: negative size");
  for (int k = 0; k < size; ++k) check_index(ports_index[k], nb_ports(), "port index");
  for (int k = 1; k < size; ++k) ports[ports_index[0]].connection->merge(&ports[ports_index[k]]);
}

void Element::disconnect() {
  for (Port& port : ports) port.disconnect();
}

void Element::get_potentials(int size, Complex* out) const {
  check_size(size, nb_ports(), "size");
  for (int k = 0; k < size; ++k) out[k] = ports[k].get_potential();
}

void Element::get_currents(int size, Complex* out) const {
  check_size(size, nb_ports(), "size");
  for (int k = 0; k < size; ++k) out[k] = ports[k].current;
}

Complex Element::get_port_potential(int index) const {
  check_index(index, nb_ports(), "port index");
  return ports[index].get_potential();
}

Complex Element::get_port_current(int index) const {
  check_index(index, nb_ports(), "port index");
  return ports[index].current;
}
