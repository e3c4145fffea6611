/*
 * Gathers each node once and the flexible parameters of the flexible loads, then walks nodes,
 * elements and parameters in one fixed order. That same order is used when pushing starting
 * values, binding solver entries and recording residuals, so each index means the same quantity
 * everywhere. Sweeps guards the flat sweep state: opening it loads the state, backward and forward
 * visit its turns with staged prefetches, and closing it stores the state back unless
 * store_checked already did. elements_of_variables rebuilds the variable layout only as far as
 * needed, to map indices back to element positions.
 */
#include "models/network/electrical_network.hpp"

#include <cmath>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "models/loads/flexible_load.hpp"
#include "models/loads/flexible_parameter.hpp"

namespace {

// This runs in the member initializer, so a null element throws before any of its ports is read.
std::vector<Element*> checked(std::vector<Element*> elements) {
  for (const Element* e : elements)
    if (e == nullptr) throw std::invalid_argument("a network holds no null element");
  return elements;
}

// Only FlexibleLoad and DeltaFlexibleLoad yield parameters; any other element yields null and adds
// none.
const std::vector<FlexibleParameter*>* flexible_parameters_of(Element* element) {
  if (auto* load = dynamic_cast<FlexibleLoad*>(element)) return &load->parameters;
  if (auto* load = dynamic_cast<DeltaFlexibleLoad*>(element)) return &load->parameters;
  return nullptr;
}

// The value an AD number holds, whether it is a variable of a tape or not.
Complex value_inside(const ADComplex& z) {
  // Var2Par turns a tape variable into a parameter first, so that Value can read it during a
  // recording too.
  return {CppAD::Value(CppAD::Var2Par(z.real())), CppAD::Value(CppAD::Var2Par(z.imag()))};
}

bool is_nan(const ADComplex& z) {
  const Complex value = value_inside(z);
  return std::isnan(value.real()) || std::isnan(value.imag());
}

// The links of an element's chain (see visit_in_turn). Computing the currents reads the
// element's object, its ports, and their nodes.
void prefetch_element(const Element* element) { prefetch_object(element); }

void prefetch_ports(const Element* element) {
  for (const Port& port : element->ports) prefetch_object(&port, sizeof(Port));
}

void prefetch_nodes(const Element* element) {
  for (const Port& port : element->ports) prefetch_object(port.connection.get(), sizeof(Connection));
}

// A step on the flat state reads what its kind's kernel names, and an element without a
// kernel its object.
void prefetch_turn(const SweepState::Turn& turn) {
  // An element without a kernel has one stage to prefetch: its object.
  if (turn.kernel == nullptr) return prefetch_element(turn.element);
  turn.kernel->prefetch_object(*turn.element);
}

template <bool backward>
void prefetch_step_data(const SweepState::Turn& turn) {
  // Either stage pointer may be null; a kernel without that stage leaves the step unprefetched.
  if (turn.kernel != nullptr && turn.kernel->prefetch_data != nullptr)
    turn.kernel->prefetch_data(*turn.element, backward);
}

void prefetch_step_targets(const SweepState::Turn& turn) {
  if (turn.kernel != nullptr && turn.kernel->prefetch_targets != nullptr) turn.kernel->prefetch_targets(*turn.element);
}

}  // namespace

ElectricalNetwork::ElectricalNetwork(std::vector<Element*> elements_)
    : elements(checked(std::move(elements_))) {
  // A node shared by several ports or elements enters connections only at its first port.
  const std::uint64_t walk = new_walk();
  for (Element* element : elements)
    for (const Port& port : element->ports)
      if (port.connection->meet(walk)) connections.push_back(port.connection);
  // A parameter shared by several loads is pushed and bound only once, because the set orders by
  // pointer.
  for (Element* element : elements)
    if (const auto* parameters = flexible_parameters_of(element))
      flexible_parameters.insert(parameters->begin(), parameters->end());
}

std::pair<std::vector<double>, std::vector<double>> ElectricalNetwork::initial_values() const {
  std::vector<double> variables;
  std::vector<double> parameters;
  // The order must match bind_values, or starting values and solver entries would no longer pair
  // up.
  for (const auto& connection : connections) connection->push_variables(variables);
  for (Element* element : elements) {
    element->push_variables(variables);
    element->push_parameters(parameters);
  }
  for (FlexibleParameter* parameter : flexible_parameters) parameter->push_parameters(parameters);
  return {std::move(variables), std::move(parameters)};
}

void ElectricalNetwork::bind_values(const ADVector& ad_variables, Eigen::VectorXd& variables,
                                    const ADVector& ad_parameters,
                                    Eigen::VectorXd& dynamic_parameters) {
  // Each block advances the index by what it binds, so the next block takes the entries after it.
  int index_x = 0;
  int index_p = 0;
  for (const auto& connection : connections)
    connection->bind_variables(ad_variables, variables, index_x);
  for (Element* element : elements) {
    element->bind_variables(ad_variables, variables, index_x);
    element->bind_parameters(ad_parameters, dynamic_parameters, index_p);
  }
  for (FlexibleParameter* parameter : flexible_parameters)
    parameter->bind_parameters(ad_parameters, dynamic_parameters, index_p);
}

void ElectricalNetwork::build_residuals(ADVector& residuals) {
  int index = 0;
  // Every element tapes its currents before any equation is pushed, because a node's balance reads
  // the currents of all its ports.
  for (Element* element : elements) element->compute_currents(true);
  for (const auto& connection : connections) connection->push_equations(residuals, index);
  for (Element* element : elements) element->push_equations(residuals, index);
}

std::vector<Complex> ElectricalNetwork::taped_currents() const {
  std::size_t count = 0;
  for (const Element* element : elements) count += element->ports.size();
  std::vector<Complex> currents;
  currents.reserve(count);
  for (const Element* element : elements)
    for (const Port& port : element->ports) currents.push_back(value_inside(port.ad_current));
  return currents;
}

// Expects the currents exactly as taped_currents returned them, one per port in the same element
// and port order.
void ElectricalNetwork::restore_taped_currents(const std::vector<Complex>& currents) {
  std::size_t k = 0;
  for (Element* element : elements)
    for (Port& port : element->ports) {
      port.ad_current = ADComplex(ADScalar(currents[k].real()), ADScalar(currents[k].imag()));
      ++k;
    }
}

void ElectricalNetwork::compute_currents() {
  visit_in_turn(
      elements, [](Element* element) { element->compute_currents(false); }, prefetch_element, prefetch_ports,
      prefetch_nodes);
}

ElectricalNetwork::Sweeps::Sweeps(ElectricalNetwork& network) : network_(network) {
  // A second opening would reload the flat state while the first still works on it, so it throws
  // instead.
  if (network.sweeping_) throw std::logic_error("the network's sweeps are already open");
  network.sweep_state_.load(network.elements);
  network.sweeping_ = true;
}

ElectricalNetwork::Sweeps::~Sweeps() {
  // The store is skipped only when store_checked ran and no sweep followed. Otherwise the currents
  // go back into the ports, also when an exception unwinds.
  if (!stored_) network_.sweep_state_.store();
  network_.sweeping_ = false;
}

void ElectricalNetwork::Sweeps::backward() {
  // Any sweep changes the flat state, so the destructor has to store again.
  stored_ = false;
  SweepState& state = network_.sweep_state_;
  visit_in_turn(
      state.backward_turns(), [&state](const SweepState::Turn& turn) { state.backward_step(turn); },
      prefetch_turn, prefetch_step_data<true>, prefetch_step_targets);
}

double ElectricalNetwork::Sweeps::forward() {
  stored_ = false;
  SweepState& state = network_.sweep_state_;
  double result = 0.0;
  // No forward step reads on through its data: the chain ends there.
  visit_in_turn(
      state.forward_turns(),
      [&state, &result](const SweepState::Turn& turn) { result = larger_error(result, state.forward_step(turn)); },
      prefetch_turn, prefetch_step_data<false>);
  return result;
}

double ElectricalNetwork::Sweeps::store_checked() {
  stored_ = true;
  return network_.sweep_state_.store_checked();
}

// The temporary Sweeps is loaded, runs one sweep and stores when the full expression ends.
void ElectricalNetwork::backward_sweep() { Sweeps(*this).backward(); }

double ElectricalNetwork::forward_sweep() { return Sweeps(*this).forward(); }

std::vector<int> ElectricalNetwork::elements_of_variables(const std::vector<int>& indices) const {
  // Validation runs before any work: a negative index or a descending pair throws, while repeated
  // indices pass.
  for (std::size_t k = 0; k < indices.size(); ++k) {
    if (indices[k] < 0) throw std::out_of_range("variable index " + std::to_string(indices[k]) + " is negative");
    if (k > 0 && indices[k] < indices[k - 1])
      throw std::invalid_argument("variable indices must be ascending");
  }
  std::unordered_map<const Element*, int> position;
  // The walk goes from the back, so an element listed twice maps to its first position.
  for (std::size_t k = elements.size(); k-- > 0;) position[elements[k]] = static_cast<int>(k);
  std::set<int> found;
  const auto add = [&](const Element* element) {
    const auto it = position.find(element);
    if (it != position.end()) found.insert(it->second);
  };

  // The variable layout, built block by block only as far as the indices need.
  std::vector<double> layout;
  std::size_t blocks = 0;
  const std::size_t nb_blocks = connections.size() + elements.size();
  for (const int index : indices) {
    // Blocks are pushed until the layout covers index. Because indices ascend, the layout only
    // ever grows. For example, with two nodes of 2 variables each and index 3, blocks 0 and 1 are
    // pushed, the length becomes 4 and the holder is block 1.
    while (layout.size() <= static_cast<std::size_t>(index)) {
      // If every block has been pushed and the layout is still too short, the index lies past the
      // last variable.
      if (blocks == nb_blocks)
        throw std::out_of_range("variable index " + std::to_string(index) + " beyond the " +
                                std::to_string(layout.size()) + " variables");
      if (blocks < connections.size())
        connections[blocks]->push_variables(layout);
      else
        elements[blocks - connections.size()]->push_variables(layout);
      ++blocks;
    }
    const std::size_t holder = blocks - 1;  // the block that made the length pass the index
    // Variables of an element block belong to that element alone.
    if (holder >= connections.size()) {
      add(elements[holder - connections.size()]);
      continue;
    }
    const Connection& node = *connections[holder];
    // A node index names every element whose taped current on that node is NaN, or else the
    // element of the node's first port. A node without ports adds nothing.
    bool nan_met = false;
    for (const Port* port : node.ports)
      if (is_nan(port->ad_current)) {
        nan_met = true;
        add(port->element);
      }
    if (!nan_met && !node.ports.empty()) add(node.ports.front()->element);
  }
  // Because found is a set, the result is distinct and ascending.
  return {found.begin(), found.end()};
}
