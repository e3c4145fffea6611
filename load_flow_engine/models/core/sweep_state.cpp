#include "models/core/sweep_state.hpp"

#include <unordered_map>

void SweepState::index(const std::vector<Element*>& elements) {
  if (wiring_ == wiring_changes() && indexed_ == elements && !indexed_.empty()) return;
  wiring_ = wiring_changes();
  indexed_ = elements;
  first_.clear();
  ports_.clear();
  node_.clear();
  list_begin_.clear();
  list_.clear();
  nodes_.clear();

  // An element listed twice keeps the slots of its first place.
  std::unordered_map<const Element*, int> first_of;
  first_of.reserve(elements.size());
  for (const Element* element : elements) {
    const auto [it, added] = first_of.emplace(element, static_cast<int>(ports_.size()));
    first_.push_back(it->second);
    if (!added) continue;
    for (const Port& port : element->ports) ports_.push_back(const_cast<Port*>(&port));
  }

  // Nodes in the order of their first port; a node's list may hold ports of elements
  // outside the network, which get slots after the network's ports.
  std::unordered_map<const Connection*, int> node_of;
  node_of.reserve(ports_.size());
  const std::size_t own_slots = ports_.size();
  node_.assign(own_slots, 0);
  for (std::size_t slot = 0; slot < own_slots; ++slot) {
    Connection* node = ports_[slot]->connection.get();
    const auto [it, added] = node_of.emplace(node, static_cast<int>(nodes_.size()));
    if (added) nodes_.push_back(node);
    node_[slot] = it->second;
  }
  list_begin_.reserve(nodes_.size() + 1);
  for (std::size_t n = 0; n < nodes_.size(); ++n) {
    list_begin_.push_back(static_cast<int>(list_.size()));
    for (Port* port : nodes_[n]->ports) {
      const auto it = first_of.find(port->element);
      int slot;
      if (it != first_of.end()) {
        slot = it->second + static_cast<int>(port - port->element->ports.data());
      } else {
        slot = static_cast<int>(ports_.size());
        ports_.push_back(port);
        node_.push_back(static_cast<int>(n));
      }
      list_.push_back(slot);
    }
  }
  list_begin_.push_back(static_cast<int>(list_.size()));
}

namespace {
// How far ahead the passes over every port or node ask for the next ones.
constexpr std::size_t kAhead = 16;

// Where the reference node's potential reads: always 0.
const double kZero[2] = {0.0, 0.0};
}  // namespace

void SweepState::load(const std::vector<Element*>& elements) {
  index(elements);
  entries_.resize(nodes_.size());
  for (std::size_t n = 0; n < nodes_.size(); ++n) {
    if (n + kAhead < nodes_.size()) __builtin_prefetch(nodes_[n + kAhead]);
    entries_[n] = nodes_[n]->potential.solver_entries();
  }
  held_own_.assign(nodes_.size(), Complex(0.0, 0.0));
  own_held_.assign(nodes_.size(), 0);
  currents_.resize(ports_.size());
  reads_.resize(ports_.size());
  for (std::size_t slot = 0; slot < ports_.size(); ++slot) {
    if (slot + kAhead < ports_.size()) prefetch_range(&ports_[slot + kAhead]->current, 1);
    currents_[slot] = ports_[slot]->current;
    const int node = node_[slot];
    reads_[slot] = nodes_[node]->reference ? kZero : entries_[node];
  }
}

void SweepState::store() {
  for (std::size_t slot = 0; slot < ports_.size(); ++slot) {
    if (slot + kAhead < ports_.size()) __builtin_prefetch(&ports_[slot + kAhead]->current, 1);
    ports_[slot]->current = currents_[slot];
  }
  for (std::size_t n = 0; n < nodes_.size(); ++n) release_own_value(static_cast<int>(n));
}

void SweepState::release_own_value(int node) {
  if (!own_held_[node]) return;
  nodes_[node]->potential.set_own_value(held_own_[node]);
  own_held_[node] = 0;
}

void SweepState::lend(const Element& element, int first) {
  for (int k = 0; k < element.nb_ports(); ++k) {
    const int node = node_[first + k];
    for (int i = list_begin_[node]; i < list_begin_[node + 1]; ++i) ports_[list_[i]]->current = currents_[list_[i]];
    ports_[first + k]->current = currents_[first + k];
    release_own_value(node);
  }
}

void SweepState::take_back(const Element& element, int first) {
  for (int k = 0; k < element.nb_ports(); ++k) currents_[first + k] = ports_[first + k]->current;
}

namespace {
template <class Step>
auto on_lent_ports(SweepState& state, const Element& element, int first, Step step) {
  state.lend(element, first);
  try {
    auto result = step();
    state.take_back(element, first);
    return result;
  } catch (...) {
    state.take_back(element, first);
    throw;
  }
}
}  // namespace

void backward_step_on(Element& element, SweepState& state, int first) {
  if (const SweepKernel* kernel = element.sweep_kernel()) return kernel->backward(element, state, first);
  on_lent_ports(state, element, first, [&element] {
    element.backward_step();
    return 0;
  });
}

double forward_step_on(Element& element, SweepState& state, int first) {
  if (const SweepKernel* kernel = element.sweep_kernel()) return kernel->forward(element, state, first);
  return on_lent_ports(state, element, first, [&element] { return element.forward_step(); });
}
