#include "models/core/element.hpp"

#include <atomic>
#include <utility>

namespace {
std::atomic<std::uint64_t> wiring_counter{0};
void count_wiring_change() { wiring_counter.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

std::uint64_t wiring_changes() { return wiring_counter.load(std::memory_order_relaxed); }

std::uint64_t new_walk() {
  static std::atomic<std::uint64_t> last_walk{0};
  return ++last_walk;
}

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
  connection->ports.remove(this);
  count_wiring_change();
}

namespace {
// Puts `port` on a new node of its own, unbound, at `potential`.
void on_own_node(Port& port, const Complex& potential) {
  port.connection = std::make_shared<Connection>(potential);
  port.connection->ports.push_back(&port);
}

// A port that left its node gets a node of its own, as its element's ports got when it was
// built: unbound, at the potential the port reads, the reference only when its element
// marks its nodes so. The node it left stays as it is, with the ports still on it, and
// shares nothing with the new one: not its binding, nor its flag (a load that leaves a
// grounded neutral does not ground the neutral it joins).
void own_node_if_left(Port& port) {
  if (port.listed()) return;
  on_own_node(port, port.get_potential());
  port.connection->reference = port.element->marks_reference();
  count_wiring_change();
}
}  // namespace

// ---- Connection ----

namespace {
// Whether nothing but the ports it lists (and `extra` holds of the caller's) holds `node`:
// no network, no port that left it, no other holder.
bool held_by_its_ports_only(const Connection& node, std::size_t extra) {
  return static_cast<std::size_t>(node.weak_from_this().use_count()) == node.ports.size() + extra;
}
}  // namespace

// The merged node lists this node's ports, then the other node's, keeps this node's
// potential (value and binding) and is the reference when either was. A port that left
// its node brings a node of its own (own_node_if_left), so that it joins alone. Moving the
// other node's ports here costs what that node lists. When that node is the larger one and
// nothing but their listed ports holds either node, no one can tell which of the two
// objects goes on as the merged node: then the other node's object takes this node's
// potential, flag and ports (before its own) and goes on, and this object is destroyed,
// so that the merge costs what this node lists (amortised: see PortList).
void Connection::merge(Port* port) {
  own_node_if_left(*port);
  // Held until the end: the last holder of the other node may be one of its ports.
  const std::shared_ptr<Connection> other = port->connection;
  if (other.get() == this) return;
  count_wiring_change();
  reference = reference || other->reference;
  if (other->ports.size() > ports.size() && held_by_its_ports_only(*this, 0) && held_by_its_ports_only(*other, 1)) {
    const std::shared_ptr<Connection> self = shared_from_this();  // its last hold once its ports are re-pointed
    other->potential = std::move(potential);
    other->reference = reference;
    for (Port* q : ports) q->connection = other;
    other->ports.prepend(ports);
    return;
  }
  const std::shared_ptr<Connection> self = shared_from_this();
  for (Port* q : other->ports) q->connection = self;
  // Whoever still holds the other node (a network built before this merge) must not reach
  // these ports through it: their elements may be destroyed before it.
  ports.append(other->ports);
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
    on_own_node(port, potentials ? potentials[k] : Complex(0.0, 0.0));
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

void join(Port& at, Port& port) {
  own_node_if_left(at);
  at.connection->merge(&port);
}

void Element::connect(Element& element, const std::vector<std::pair<int, int>>& connections) {
  for (const auto& [i, j] : connections) {
    check_index(i, nb_ports(), "port index");
    check_index(j, element.nb_ports(), "port index of the other element");
  }
  for (const auto& [i, j] : connections) join(ports[i], element.ports[j]);
}

void Element::connect_ports(const int* ports_index, int size) {
  if (size < 0) throw std::invalid_argument("connect_ports: negative size");
  for (int k = 0; k < size; ++k) check_index(ports_index[k], nb_ports(), "port index");
  for (int k = 1; k < size; ++k) join(ports[ports_index[0]], ports[ports_index[k]]);
}

void Element::mark_reference() {
  marks_reference_ = true;
  for (Port& port : ports) port.connection->reference = true;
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
