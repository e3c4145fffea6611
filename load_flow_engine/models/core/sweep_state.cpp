#include "models/core/sweep_state.hpp"

#include <algorithm>
#include <cmath>

// The passes here (the layout, the load, the store and the check of a result) run once
// per solve or less, walking their arrays in order; they ask for nothing ahead.
namespace {
// Where the reference node's potential reads: always 0.
const double kZero[2] = {0.0, 0.0};
}  // namespace

void SweepState::prepare(const std::vector<Element*>& elements) {
  const std::uint64_t wiring = wiring_changes();
  if (wiring_ == wiring && indexed_ == elements && !indexed_.empty()) return;
  indexed_ = elements;
  try {
    index();
  } catch (...) {
    indexed_.clear();  // a layout left half made is laid out again by the next prepare
    throw;
  }
  wiring_ = wiring;
}

// Each indexing is a walk (see new_walk) that marks the elements and nodes it meets and
// leaves on them their first slot or their node number: it finds an element listed
// twice, a node met again or a port of an element outside the list in one step each.
void SweepState::index() {
  const std::uint64_t mark = new_walk();
  backward_turns_.clear();
  forward_turns_.clear();
  ports_.clear();
  node_.clear();
  list_begin_.clear();
  list_.clear();
  nodes_.clear();

  // An element listed twice keeps the slots of its first place.
  for (Element* element : indexed_) {
    if (element->walk_mark_ != mark) {
      element->walk_mark_ = mark;
      element->sweep_first_ = static_cast<int>(ports_.size());
      for (Port& port : element->ports) ports_.push_back(&port);
    }
    const Turn turn{element, element->sweep_kernel(), element->sweep_first_};
    backward_turns_.push_back(turn);
    if (turn.kernel == nullptr || turn.kernel->forward != nullptr) forward_turns_.push_back(turn);
  }
  std::reverse(backward_turns_.begin(), backward_turns_.end());

  // Nodes in the order of their first port; a node's list may hold ports of elements
  // outside the network, which get slots after the network's ports.
  const std::size_t own_slots = ports_.size();
  node_.reserve(own_slots);
  for (const Port* port : ports_) {
    Connection* node = port->connection.get();
    if (node->meet(mark)) {
      node->sweep_node_ = static_cast<int>(nodes_.size());
      nodes_.push_back(node);
    }
    node_.push_back(node->sweep_node_);
  }
  list_begin_.reserve(nodes_.size() + 1);
  list_.reserve(own_slots);
  for (std::size_t n = 0; n < nodes_.size(); ++n) {
    list_begin_.push_back(static_cast<int>(list_.size()));
    for (Port* port : nodes_[n]->ports) {
      const Element* element = port->element;
      int slot;
      if (element->walk_mark_ == mark) {
        slot = element->sweep_first_ + static_cast<int>(port - element->ports.data());
      } else {
        slot = static_cast<int>(ports_.size());
        ports_.push_back(port);
        node_.push_back(static_cast<int>(n));
      }
      list_.push_back(slot);
    }
  }
  list_begin_.push_back(static_cast<int>(list_.size()));

  entries_.assign(nodes_.size(), nullptr);
  node_reads_.assign(nodes_.size(), nullptr);
  held_own_.assign(nodes_.size(), Complex(0.0, 0.0));
  own_held_.assign(nodes_.size(), 0);
  currents_.assign(ports_.size(), Complex(0.0, 0.0));
  reads_.assign(ports_.size(), nullptr);
}

void SweepState::load(const std::vector<Element*>& elements) {
  prepare(elements);
  for (std::size_t n = 0; n < nodes_.size(); ++n) {
    entries_[n] = nodes_[n]->potential.solver_entries();
    node_reads_[n] = nodes_[n]->reference ? kZero : entries_[n];
  }
  for (std::size_t slot = 0; slot < ports_.size(); ++slot) {
    currents_[slot] = ports_[slot]->current;
    reads_[slot] = node_reads_[node_[slot]];
  }
}

void SweepState::store() {
  for (std::size_t slot = 0; slot < ports_.size(); ++slot) ports_[slot]->current = currents_[slot];
  for (std::size_t n = 0; n < nodes_.size(); ++n) release_own_value(static_cast<int>(n));
}

// The check rides on the store's pass over the slots, which reads every current and
// touches every port already. Each slot adds into its own node's entry rather than into
// one running total: only the slots of one node wait on each other.
double SweepState::store_checked() {
  sums_.assign(nodes_.size(), NodeSum{});
  for (std::size_t slot = 0; slot < ports_.size(); ++slot) {
    Port& port = *ports_[slot];
    const Complex& current = currents_[slot];
    port.current = current;
    if (!port.listed()) continue;  // out of its node's balance
    NodeSum& node = sums_[node_[slot]];
    node.sum += current;
    node.largest = std::max(node.largest, std::max(std::abs(current.real()), std::abs(current.imag())));
  }
  double largest_current = 0.0, imbalance = 0.0;
  double probe = 0.0;  // x - x is 0 for every finite x, NaN for any other
  for (std::size_t n = 0; n < nodes_.size(); ++n) {
    release_own_value(static_cast<int>(n));
    // The reference has no balance, and its currents may be anything (infinite, NaN,
    // stale): they are judged nowhere, nor do they set the scale the others are judged by.
    const double* read = node_reads_[n];
    if (read == kZero) continue;
    const NodeSum& node = sums_[n];
    largest_current = std::max(largest_current, node.largest);
    const Complex potential = read != nullptr ? Complex(read[0], read[1]) : nodes_[n]->potential.get_value();
    // A current that is not finite leaves its node's sum so.
    probe += (potential.real() - potential.real()) + (potential.imag() - potential.imag()) +
             (node.sum.real() - node.sum.real()) + (node.sum.imag() - node.sum.imag());
    imbalance = std::max(imbalance, std::max(std::abs(node.sum.real()), std::abs(node.sum.imag())));
  }
  if (std::isnan(probe)) return probe;
  return imbalance > kBalanceRounding * largest_current ? imbalance : 0.0;
}

int SweepState::slot(const Element& element, int k) const {
  const auto found = std::find(ports_.begin(), ports_.end(), &element.ports[k]);
  return found == ports_.end() ? -1 : static_cast<int>(found - ports_.begin());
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

void SweepState::backward_step(const Turn& turn) {
  if (turn.kernel != nullptr) return turn.kernel->backward(*turn.element, *this, turn.first);
  on_lent_ports(*this, *turn.element, turn.first, [&turn] {
    turn.element->backward_step();
    return 0;
  });
}

double SweepState::forward_step(const Turn& turn) {
  if (turn.kernel != nullptr) return turn.kernel->forward(*turn.element, *this, turn.first);
  return on_lent_ports(*this, *turn.element, turn.first, [&turn] { return turn.element->forward_step(); });
}
