#pragma once
// The numbers of the backward-forward sweeps, held flat while the sweeps run.
//
// Every port of the network has a slot: its current, where its node's potential is
// stored, and its node's list of slots in the node's own order. The ports of one element
// have consecutive slots from the element's first one, and elements come in network
// order, so a sweep walks a few arrays in order instead of going from each port to its
// node, to the node's bound value and on to the solver's vector. The ports and nodes
// stay the record: a load reads the ports' currents into the slots, a store writes them
// back, with the own values of the nodes' potentials (see set_potential).
#include "models/core/element.hpp"

#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

/// Asks the memory for every cache line that `count` objects from `data` on touch.
template <class T>
void prefetch_range(const T* data, std::size_t count) {
  if (count == 0) return;
  constexpr std::uintptr_t kLine = 64;
  const auto begin = reinterpret_cast<std::uintptr_t>(data) & ~(kLine - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(data + count);
  for (std::uintptr_t line = begin; line < end; line += kLine) __builtin_prefetch(reinterpret_cast<const void*>(line));
}

/// The steps of an element kind on the flat state: what its backward_step and forward_step
/// do on its own ports, done on the slots from `first` on (no forward step: the kind's
/// forward_step does nothing and returns 0); and what they read beside the state, asked
/// for ahead of them in stages, each once the one before has arrived: what they read of
/// the element's object, the data the object points to (null when nothing), then, in the
/// backward sweep, what that data points to in turn (the targets; null when nothing).
struct SweepKernel {
  using Forward = double (*)(Element& element, SweepState& state, int first);
  using Prefetch = void (*)(const Element& element);
  void (*backward)(Element& element, SweepState& state, int first);
  Forward forward;
  Prefetch prefetch_object;
  void (*prefetch_data)(const Element& element, bool backward);
  Prefetch prefetch_targets;
};

/// Whether a kind has the member that Op<Kind> names.
template <class Kind, template <class> class Op, class = void>
struct Defines : std::false_type {};
template <class Kind, template <class> class Op>
struct Defines<Kind, Op, std::void_t<Op<Kind>>> : std::true_type {};

template <class Kind>
using ForwardStepOn = decltype(std::declval<Kind&>().forward_step_on(std::declval<SweepState&>(), 0));
template <class Kind>
using StepObject = decltype(std::declval<const Kind&>().prefetch_step_object());
template <class Kind>
using StepData = decltype(std::declval<const Kind&>().prefetch_step_data(true));
template <class Kind>
using StepTargets = decltype(std::declval<const Kind&>().prefetch_step_targets());

template <class Kind>
constexpr SweepKernel::Forward forward_step_of() {
  if constexpr (Defines<Kind, ForwardStepOn>::value)
    return [](Element& element, SweepState& state, int first) {
      return static_cast<Kind&>(element).forward_step_on(state, first);
    };
  else
    return nullptr;
}

template <class Kind>
constexpr SweepKernel::Prefetch step_object_of() {
  if constexpr (Defines<Kind, StepObject>::value)
    return [](const Element& element) { static_cast<const Kind&>(element).prefetch_step_object(); };
  else  // the object's first bytes, at most four cache lines
    return [](const Element& element) {
      prefetch_range(reinterpret_cast<const char*>(&static_cast<const Kind&>(element)),
                     sizeof(Kind) < 256 ? sizeof(Kind) : 256);
    };
}

template <class Kind>
constexpr auto step_data_of() {
  using Data = decltype(SweepKernel::prefetch_data);
  if constexpr (Defines<Kind, StepData>::value)
    return Data([](const Element& element, bool backward) {
      static_cast<const Kind&>(element).prefetch_step_data(backward);
    });
  else
    return Data(nullptr);
}

template <class Kind>
constexpr SweepKernel::Prefetch step_targets_of() {
  if constexpr (Defines<Kind, StepTargets>::value)
    return [](const Element& element) { static_cast<const Kind&>(element).prefetch_step_targets(); };
  else
    return nullptr;
}

/// The kernel of a kind that defines backward_step_on(state, first); and
/// forward_step_on(state, first) unless its forward step does nothing;
/// prefetch_step_object() if its steps read less of the object than its first lines;
/// prefetch_step_data(backward) if they read more than the object and the state; and
/// prefetch_step_targets() if its backward step reads on through that data.
template <class Kind>
inline constexpr SweepKernel kSweepKernel = {
    [](Element& element, SweepState& state, int first) { static_cast<Kind&>(element).backward_step_on(state, first); },
    forward_step_of<Kind>(), step_object_of<Kind>(), step_data_of<Kind>(), step_targets_of<Kind>()};

class SweepState {
 public:
  /// Gives every port of `elements` a slot, unless the slots were given for the same
  /// elements and no port has joined or left a node since.
  void prepare(const std::vector<Element*>& elements);
  /// Prepares the slots, reads every port's current into its slot and finds where each
  /// node's potential is stored now.
  void load(const std::vector<Element*>& elements);
  /// Writes every slot's current back into its port and every own value held back into
  /// its node's potential.
  void store();

  /// An element's turn in a sweep: the element, its kind's kernel (null: the element's
  /// own steps run on its ports), its first slot.
  struct Turn {
    Element* element;
    const SweepKernel* kernel;
    int first;
  };
  /// The backward sweep's turns: every element of the list given to load, last to first.
  const std::vector<Turn>& backward_turns() const { return backward_turns_; }
  /// The forward sweep's turns: first to last, the elements whose forward step does
  /// something (the others' would return 0).
  const std::vector<Turn>& forward_turns() const { return forward_turns_; }

  /// The backward step of a turn, or the forward step of a forward turn: its kernel's, or
  /// else the element's own step on its ports, lent the currents of their nodes for the
  /// time of the step (and taken back however the step ends).
  void backward_step(const Turn& turn);
  double forward_step(const Turn& turn);

  Complex& current(int slot) { return currents_[slot]; }
  /// The potential of the slot's node, as Port::get_potential reads it.
  Complex potential(int slot) const {
    const double* read = reads_[slot];
    return read != nullptr ? Complex(read[0], read[1]) : ports_[slot]->get_potential();
  }
  /// Writes the potential of the slot's node as BoundValue::set_value does: a bound
  /// node's own value is held back (nothing reads it meanwhile) until a store, or until
  /// the node's potential is lent to a step on ports.
  void set_potential(int slot, const Complex& value) {
    const int node = node_[slot];
    if (!set_solver_potential_of(node, value)) return nodes_[node]->potential.set_value(value);
    held_own_[node] = value;
    own_held_[node] = 1;
  }
  /// Writes the potential of a bound node's solver entries only, its own value staying;
  /// a node not bound takes it as its own value.
  void set_solver_potential(int slot, const Complex& value) {
    const int node = node_[slot];
    if (!set_solver_potential_of(node, value)) nodes_[node]->potential.set_value(value);
  }
  /// Slots first .. first + count - 1 carry no current.
  void draw_no_current(int first, int count) {
    for (int k = 0; k < count; ++k) currents_[first + k] = Complex(0.0, 0.0);
  }
  /// The sum of the currents of every other slot on the slot's node, in the node's order.
  Complex other_currents(int slot) const {
    Complex sum(0.0, 0.0);
    const int node = node_[slot];
    for (int k = list_begin_[node]; k < list_begin_[node + 1]; ++k)
      if (list_[k] != slot) sum += currents_[list_[k]];
    return sum;
  }

  /// Before a step that works on the element's ports: the currents of every port on the
  /// nodes of its ports go into those ports, and those nodes take their held own values.
  void lend(const Element& element, int first);
  /// After it: the currents of the element's ports go back into their slots.
  void take_back(const Element& element, int first);

 private:
  void index();
  bool set_solver_potential_of(int node, const Complex& value) {
    double* entry = entries_[node];
    if (entry == nullptr) return false;
    entry[0] = value.real();
    entry[1] = value.imag();
    return true;
  }
  void release_own_value(int node);

  std::vector<Element*> indexed_;  // the elements the slots were given for ...
  std::uint64_t wiring_ = 0;       // ... at this count of wiring changes
  std::vector<Turn> backward_turns_, forward_turns_;
  std::vector<Port*> ports_;       // per slot
  std::vector<int> node_;          // per slot
  std::vector<int> list_begin_;    // per node, and one past the last
  std::vector<int> list_;          // the slots of each node's ports, node after node
  std::vector<Connection*> nodes_;
  std::vector<double*> entries_;   // per node: its solver entries, or null when not bound
  std::vector<Complex> held_own_;  // per node: the own value held back ...
  std::vector<char> own_held_;     // ... when this is set
  std::vector<const double*> node_reads_;  // per node: where its potential reads (null: its own value)
  std::vector<const double*> reads_;       // per slot: its node's
  std::vector<Complex> currents_;  // per slot
};

/// Port k of an element within a network's sweeps: slot first + k of their flat state.
/// Read and written as ObjectPorts reads and writes the element's own ports.
struct SlotPorts {
  SweepState& state;
  int first;
  Complex& current(int k) const { return state.current(first + k); }
  Complex potential(int k) const { return state.potential(first + k); }
  void set_potential(int k, const Complex& value) const { state.set_potential(first + k, value); }
  void set_solver_potential(int k, const Complex& value) const { state.set_solver_potential(first + k, value); }
  Complex other_currents(int k) const { return state.other_currents(first + k); }
};
