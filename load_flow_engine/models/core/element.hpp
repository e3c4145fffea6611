#pragma once
// The skeleton every network element hangs on: Element with its ports, the Port
// that joins an element to a node, and the Connection that is the node, shared by
// every port joined to it.
#include "models/core/ad_helpers.hpp"
#include "models/core/bound_value.hpp"
#include "models/core/port_list.hpp"

#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

class Element;
class Connection;
class SweepState;
struct SweepKernel;

/// One terminal of an element. Ports never move: nodes and branches keep plain
/// pointers to them for the element's whole life.
struct Port {
  Port() = default;
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  /// The node this port is joined to; never null once the element is built.
  std::shared_ptr<Connection> connection;
  /// The owning element (not owned).
  Element* element = nullptr;
  /// The current entering the element at this port, on the tape and as a number.
  ADComplex ad_current{ADScalar(0.0), ADScalar(0.0)};
  Complex current{0.0, 0.0};

  /// The node's potential; 0 on the reference node.
  Complex get_potential() const;
  /// The node's AD potential; the AD constant 0 on the reference node.
  ADComplex get_ad_potential() const;
  /// Leaves the node's balance: the node no longer lists the port, which keeps reading
  /// the node's potential (and keeps the node alive) until it is joined again. Later
  /// merges of that node no longer move it; joined again, it joins alone (see join).
  void disconnect();
  /// Whether its node lists the port: from the element's construction until disconnect(),
  /// and again once the port is joined.
  bool listed() const { return list_place_ != PortList::kUnlisted; }

 private:
  friend class PortList;
  // Where the node's list holds this port; PortList::kUnlisted once it left.
  std::uint32_t list_place_ = PortList::kUnlisted;
};

/// One electrical node, always owned through shared pointers.
///
/// A join may destroy a node object and go on with the other: hold a node across a join
/// only through a shared_ptr (which keeps the object it holds alive, listing the merged
/// ports or none), never through a weak_ptr, a plain pointer or a reference.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(Complex potential) : potential(potential) {}

  /// The ports joined here, in joining order.
  PortList ports;
  /// The node potential: a solver variable unless the node is the reference.
  BoundComplex potential;
  /// The node is the potential reference: reads 0, no variables, no balance equation.
  bool reference = false;

  /// Joins the whole node of `port` into this one; or `port` alone, when it left its node
  /// (Port::disconnect): it first gets a node of its own (see join), and the node it left,
  /// with the ports still on it, stays as it is. This node's potential (value and binding)
  /// survives, its ports come first, and the merged node is the reference when either
  /// node was.
  ///
  /// Which object goes on as the merged node: this one, unless the other node lists more
  /// ports and nothing but the ports they list holds either node (no network built before,
  /// no port that left it, no other shared_ptr); then the other node's object goes on,
  /// taking this node's potential, flag and ports, and this object is destroyed during the
  /// call. Costs amortised O(1) per port of the smaller node; per port of the other node
  /// when either node is held by more than the ports it lists.
  void merge(Port* port);

  void push_variables(std::vector<double>& values) const;
  void bind_variables(const ADVector& ad_values, Eigen::VectorXd& values, int& index);
  /// Kirchhoff's current law: the sum of the AD currents of the listed ports.
  void push_equations(ADVector& residuals, int& index) const;
  Complex sum_currents() const;

  /// Marks this node met by the walk `walk` (a number from new_walk()); true the first
  /// time that walk meets it.
  bool meet(std::uint64_t walk) {
    if (walk_mark_ == walk) return false;
    walk_mark_ = walk;
    return true;
  }

 private:
  friend class SweepState;
  std::uint64_t walk_mark_ = 0;  // the last walk that met this node
  int sweep_node_ = 0;           // its number in the last sweep state indexed (see SweepState::index)
};

/// A number never given before: a walk over elements and nodes marks with it what it
/// meets, and so trusts no mark left by another walk.
std::uint64_t new_walk();

/// How many times so far a port has joined or left a node, anywhere: while the count
/// stays the same, every node lists the same ports and every port is on the same node.
std::uint64_t wiring_changes();

/// Joins `port` to the node of `at` (Connection::merge on that node): that node's potential
/// survives. A port that left its node joins as a port of its own, on either side: it
/// first gets a node of its own, unbound, at the potential it reads, and the reference
/// only when its element makes its nodes the reference (Element::marks_reference); the
/// node it left, and the ports still on it, stay as they are.
void join(Port& at, Port& port);

/// Writes one complex AD residual as two entries, real part first; index advances by 2.
void push_complex_equation(ADVector& residuals, int& index, const ADComplex& value);

class Element {
 public:
  explicit Element(int n);
  Element(int n, const Complex* potentials);
  virtual ~Element();
  Element(const Element&) = delete;
  Element& operator=(const Element&) = delete;

  // Slots 1-8: the operations through which the network gathers, binds, records and sweeps.
  virtual void push_variables(std::vector<double>& values);
  virtual void push_parameters(std::vector<double>& values);
  virtual void bind_variables(const ADVector& ad_values, Eigen::VectorXd& values, int& index);
  virtual void bind_parameters(const ADVector& ad_values, Eigen::VectorXd& values, int& index);
  virtual void compute_currents(bool ad) = 0;
  virtual void push_equations(ADVector& residuals, int& index);
  virtual void backward_step();
  virtual double forward_step();

  /// For each pair (i, j), in order: join(port i of this element, port j of `element`);
  /// the potential of this element's port survives.
  void connect(Element& element, const std::vector<std::pair<int, int>>& connections);
  /// join(port ports_index[0], port ports_index[k]) for k = 1 .. size-1, in order.
  void connect_ports(const int* ports_index, int size);
  void disconnect();

  void get_potentials(int size, Complex* out) const;
  void get_currents(int size, Complex* out) const;
  Complex get_port_potential(int index) const;
  Complex get_port_current(int index) const;

  int nb_ports() const { return static_cast<int>(ports.size()); }

  /// The element makes the nodes of its ports the reference (a potential reference): so
  /// is the node of its own that a port of it gets when it joins again after leaving.
  bool marks_reference() const { return marks_reference_; }

  /// The steps of the element's kind on the flat state of a network's sweeps, and what
  /// they read, to be asked for ahead (see SweepKernel), or null: the sweeps then run the
  /// element's own steps on its ports.
  const SweepKernel* sweep_kernel() const { return sweep_kernel_; }

  /// Allocated once, for exactly the element's ports; never grows, shrinks or moves.
  std::vector<Port> ports;

 protected:
  /// Set by the constructor of a kind that has a kernel, to &kSweepKernel<Kind>. The
  /// kernel stands for the kind's own backward_step and forward_step: the kind declares
  /// both itself (checked when the kernel is built) and marks them final, so that no kind
  /// derived from it has steps that the sweeps would pass over.
  void set_sweep_kernel(const SweepKernel* kernel) { sweep_kernel_ = kernel; }
  /// Makes the nodes of the element's ports the reference, now and whenever a port of it
  /// joins again after leaving its node.
  void mark_reference();

 private:
  friend class SweepState;
  const SweepKernel* sweep_kernel_ = nullptr;
  // Left by the last walk that met this element (see new_walk): the walk, and the element's
  // first slot in the sweep state it indexed (see SweepState::index).
  std::uint64_t walk_mark_ = 0;
  int sweep_first_ = 0;
  bool marks_reference_ = false;
};

/// Family base that adds nothing to Element (one per element kind).
template <class T>
class ElementImpl : public Element {
 public:
  using Element::Element;
};

/// The message of elements without a backward-forward method.
inline constexpr const char* kNoBackwardForward =
    "2 No backward-forward method has been defined for this element";

// ---- Reads and writes written once over the scalar R (double: numeric, ADScalar: tape) ----

/// A port's potential: get_potential or get_ad_potential.
template <class R>
std::complex<R> potential_of(const Port& port) {
  if constexpr (is_ad_v<R>)
    return port.get_ad_potential();
  else
    return port.get_potential();
}

/// A port's current slot: `current` or `ad_current`.
template <class R>
std::complex<R>& current_of(Port& port) {
  if constexpr (is_ad_v<R>)
    return port.ad_current;
  else
    return port.current;
}

/// A bound value as a law reads it: get_value() numerically, the AD twin on the tape.
template <class R, class T>
auto value_of(const BoundValue<T>& bound) {
  if constexpr (is_ad_v<R>)
    return bound.ad_value;
  else
    return bound.get_value();
}

/// The sum of the numeric currents of every other port listed at `port`'s node, in
/// list order: the current that `port` must carry to balance that node.
Complex other_currents(const Port& port);

/// The larger of |Re(a - b)| and |Im(a - b)|; NaN when either is NaN.
inline double larger_part_difference(const Complex& a, const Complex& b) {
  const double dr = std::abs(a.real() - b.real());
  const double di = std::abs(a.imag() - b.imag());
  if (dr < di) return di;
  return di <= dr ? dr : dr + di;  // unordered: one of them is NaN
}

/// Sets port k's node potential through `ports` (ObjectPorts or SlotPorts) and returns
/// how far the value written lies from the potential read before (larger_part_difference).
/// A node reads back what is written, so that is how far its potential moved; the
/// reference node still reads 0, so a write onto it counts the gap between the value
/// written and the 0 it reads, and a step that keeps writing there never settles.
template <class Ports>
double move_potential(const Ports& ports, int k, const Complex& value) {
  const Complex before = ports.potential(k);
  ports.set_potential(k, value);
  return larger_part_difference(value, before);
}

/// The larger of two step errors; NaN once either is NaN, as the forward sweep's result.
inline double larger_error(double largest, double error) {
  return error > largest || std::isnan(error) ? error : largest;
}

// ---- Ports as the steps written once over them see port k ----

/// The element's own ports, numerically.
struct ObjectPorts {
  Element& element;
  Complex& current(int k) const { return element.ports[k].current; }
  Complex potential(int k) const { return element.ports[k].get_potential(); }
  /// Writes the node's potential: its own value and, when bound, the solver's entries.
  void set_potential(int k, const Complex& value) const {
    element.ports[k].connection->potential.set_value(value);
  }
  /// The same, but a bound node's own value stays as it was.
  void set_solver_potential(int k, const Complex& value) const {
    BoundComplex& potential = element.ports[k].connection->potential;
    if (!potential.set_solver_value(value)) potential.set_value(value);
  }
  Complex other_currents(int k) const { return ::other_currents(element.ports[k]); }
};

/// The element's own ports on the tape: AD potentials and AD currents (read and written
/// like potential_of and current_of).
struct TapedPorts {
  Element& element;
  ADComplex& current(int k) const { return element.ports[k].ad_current; }
  ADComplex potential(int k) const { return element.ports[k].get_ad_potential(); }
};

/// The element's own ports for the scalar R: ObjectPorts numerically, TapedPorts on the tape.
template <class R>
auto own_ports(Element& element) {
  if constexpr (is_ad_v<R>)
    return TapedPorts{element};
  else
    return ObjectPorts{element};
}

/// Every port of `element` carries no current (numeric or taped).
template <class R>
void draw_no_current(Element& element) {
  for (Port& port : element.ports) current_of<R>(port) = complex_zero<R>();
}
inline void draw_no_current(Element& element, bool ad) {
  if (ad)
    draw_no_current<ADScalar>(element);
  else
    draw_no_current<double>(element);
}
