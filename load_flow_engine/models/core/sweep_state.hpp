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
#include "models/core/prefetch.hpp"

#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <vector>

/// The members of an element kind that make its sweep kernel (see SweepKernel). A kind
/// lists those it has, beside their declarations, as
///   static constexpr SweepSteps kSweepSteps{SweepStep::backward_step_on, ...};
/// and its kernel is built from that list alone: the build fails, naming the member, when
/// a listed member is missing or declared otherwise than below, or when a member of one
/// of these names is not listed.
enum class SweepStep : unsigned {
  /// void backward_step_on(SweepState& state, int first): what its backward_step does on
  /// its own ports, done on the slots from `first` on. Every kernel has it.
  backward_step_on = 1u << 0,
  /// double forward_step_on(SweepState& state, int first): the same for forward_step. A
  /// kind without it has a forward step that does nothing and returns 0: its elements
  /// are left out of the forward sweeps.
  forward_step_on = 1u << 1,
  /// void prefetch_step_object() const: asks for what the steps read of the element's
  /// object, when that is not its first kObjectBytes.
  prefetch_step_object = 1u << 2,
  /// void prefetch_step_data(bool backward) const: asks for the data the object points to
  /// that the steps of that sweep read.
  prefetch_step_data = 1u << 3,
  /// void prefetch_step_targets() const: asks for what that data points to in turn, which
  /// the backward step reads on to.
  prefetch_step_targets = 1u << 4,
};

/// A kind's list of the members of its sweep kernel.
class SweepSteps {
 public:
  constexpr SweepSteps(std::initializer_list<SweepStep> steps) {
    for (const SweepStep step : steps) bits_ |= static_cast<unsigned>(step);
  }
  constexpr bool has(SweepStep step) const { return (bits_ & static_cast<unsigned>(step)) != 0; }

 private:
  unsigned bits_ = 0;
};

/// The steps of an element kind on the flat state, and what they read beside it, asked
/// for ahead of them in stages, each once the one before has arrived (see visit_in_turn):
/// the part of the element's object they read, the data the object points to (null when
/// nothing), then, in the backward sweep, what that data points to in turn (null when
/// nothing). No forward step: the elements take no forward turn.
struct SweepKernel {
  using Forward = double (*)(Element& element, SweepState& state, int first);
  using Prefetch = void (*)(const Element& element);
  void (*backward)(Element& element, SweepState& state, int first);
  Forward forward;
  Prefetch prefetch_object;
  void (*prefetch_data)(const Element& element, bool backward);
  Prefetch prefetch_targets;
};

namespace sweep_kernel_checks {
// A kind's member function of one of the names of SweepStep, found by taking its address
// (so one function of that name, not an overload set), and its type without the class.
template <class Kind>
using BackwardStepOn = decltype(&Kind::backward_step_on);
template <class Kind>
using ForwardStepOn = decltype(&Kind::forward_step_on);
template <class Kind>
using PrefetchStepObject = decltype(&Kind::prefetch_step_object);
template <class Kind>
using PrefetchStepData = decltype(&Kind::prefetch_step_data);
template <class Kind>
using PrefetchStepTargets = decltype(&Kind::prefetch_step_targets);

template <class Pointer>
struct WithoutClass {
  using type = void;  // not a pointer to a member
};
template <class Class, class Type>
struct WithoutClass<Type Class::*> {
  using type = Type;
};

/// What a kind lists and has of one member: `listed` in its kSweepSteps, `present`,
/// `exact`: absent, or of exactly the type Signature (const and noexcept count); and
/// whether those `agree`: listed and exact, or neither listed nor present.
template <class Kind, SweepStep step, template <class> class Address, class Signature, class = void>
struct Member {
  static constexpr bool listed = Kind::kSweepSteps.has(step);
  static constexpr bool present = false;
  static constexpr bool exact = true;
  static constexpr bool agree = !listed;
};
template <class Kind, SweepStep step, template <class> class Address, class Signature>
struct Member<Kind, step, Address, Signature, std::void_t<Address<Kind>>> {
  static constexpr bool listed = Kind::kSweepSteps.has(step);
  static constexpr bool present = true;
  static constexpr bool exact = std::is_same_v<typename WithoutClass<Address<Kind>>::type, Signature>;
  static constexpr bool agree = listed && exact;
};

/// Fails the build, naming the member, unless Kind's kSweepSteps and its members agree;
/// returns whether they do.
template <class Kind>
constexpr bool check() {
  using Backward = Member<Kind, SweepStep::backward_step_on, BackwardStepOn, void(SweepState&, int)>;
  using Forward = Member<Kind, SweepStep::forward_step_on, ForwardStepOn, double(SweepState&, int)>;
  using Object = Member<Kind, SweepStep::prefetch_step_object, PrefetchStepObject, void() const>;
  using Data = Member<Kind, SweepStep::prefetch_step_data, PrefetchStepData, void(bool) const>;
  using Targets = Member<Kind, SweepStep::prefetch_step_targets, PrefetchStepTargets, void() const>;

  static_assert(Backward::listed, "a kind with a sweep kernel lists backward_step_on in its kSweepSteps");
  static_assert(!Backward::listed || Backward::present,
                "kSweepSteps lists backward_step_on, but the kind has no public member function of that name");
  static_assert(Backward::exact,
                "backward_step_on is declared otherwise than void backward_step_on(SweepState& state, int first)");

  static_assert(!Forward::listed || Forward::present,
                "kSweepSteps lists forward_step_on, but the kind has no public member function of that name");
  static_assert(Forward::listed || !Forward::present,
                "the kind has forward_step_on, but its kSweepSteps does not list it");
  static_assert(Forward::exact,
                "forward_step_on is declared otherwise than double forward_step_on(SweepState& state, int first)");

  static_assert(!Object::listed || Object::present,
                "kSweepSteps lists prefetch_step_object, but the kind has no public member function of that name");
  static_assert(Object::listed || !Object::present,
                "the kind has prefetch_step_object, but its kSweepSteps does not list it");
  static_assert(Object::exact, "prefetch_step_object is declared otherwise than void prefetch_step_object() const");

  static_assert(!Data::listed || Data::present,
                "kSweepSteps lists prefetch_step_data, but the kind has no public member function of that name");
  static_assert(Data::listed || !Data::present, "the kind has prefetch_step_data, but its kSweepSteps does not list it");
  static_assert(Data::exact,
                "prefetch_step_data is declared otherwise than void prefetch_step_data(bool backward) const");

  static_assert(!Targets::listed || Targets::present,
                "kSweepSteps lists prefetch_step_targets, but the kind has no public member function of that name");
  static_assert(Targets::listed || !Targets::present,
                "the kind has prefetch_step_targets, but its kSweepSteps does not list it");
  static_assert(Targets::exact, "prefetch_step_targets is declared otherwise than void prefetch_step_targets() const");

  // The kernel stands for the kind's own steps on its ports, so the kind declares both
  // itself: a step it inherited would belong to another kind. (The kinds also mark them
  // final, so that no kind derived from one has steps that its kernel would pass over;
  // no trait can check that.)
  constexpr bool own_backward = std::is_same_v<decltype(&Kind::backward_step), void (Kind::*)()>;
  constexpr bool own_forward = std::is_same_v<decltype(&Kind::forward_step), double (Kind::*)()>;
  static_assert(own_backward, "a kind with a sweep kernel declares its own backward_step");
  static_assert(own_forward, "a kind with a sweep kernel declares its own forward_step");

  return Backward::listed && Backward::agree && Forward::agree && Object::agree && Data::agree && Targets::agree &&
         own_backward && own_forward;
}
}  // namespace sweep_kernel_checks

/// The kernel of a kind, made of the members its kSweepSteps lists (checked above).
template <class Kind>
constexpr SweepKernel make_sweep_kernel() {
  constexpr SweepSteps steps = Kind::kSweepSteps;
  SweepKernel kernel{};
  if constexpr (sweep_kernel_checks::check<Kind>()) {  // else the build has failed, naming why
    kernel.backward = [](Element& element, SweepState& state, int first) {
      static_cast<Kind&>(element).backward_step_on(state, first);
    };
    if constexpr (steps.has(SweepStep::forward_step_on))
      kernel.forward = [](Element& element, SweepState& state, int first) {
        return static_cast<Kind&>(element).forward_step_on(state, first);
      };
    if constexpr (steps.has(SweepStep::prefetch_step_object))
      kernel.prefetch_object = [](const Element& element) { static_cast<const Kind&>(element).prefetch_step_object(); };
    else
      kernel.prefetch_object = [](const Element& element) {
        prefetch_object(&static_cast<const Kind&>(element), sizeof(Kind));
      };
    if constexpr (steps.has(SweepStep::prefetch_step_data))
      kernel.prefetch_data = [](const Element& element, bool backward) {
        static_cast<const Kind&>(element).prefetch_step_data(backward);
      };
    if constexpr (steps.has(SweepStep::prefetch_step_targets))
      kernel.prefetch_targets = [](const Element& element) {
        static_cast<const Kind&>(element).prefetch_step_targets();
      };
  }
  return kernel;
}

/// The kernel a kind's constructor gives its elements (Element::set_sweep_kernel).
template <class Kind>
inline constexpr SweepKernel kSweepKernel = make_sweep_kernel<Kind>();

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

  /// Stores as store() does and, in the same pass, finds how far the state is from
  /// fitting: 0 when every current and every potential of a node that is not the
  /// reference is finite and the currents of every such node sum to zero, to rounding
  /// (see kBalanceRounding); NaN when a value is not finite; else the largest sum, the
  /// larger of its parts, in amperes.
  double store_checked();
  /// The currents of a node sum to zero, to rounding, when the larger part of their sum
  /// is at most this share of the largest current on a node that is not the reference
  /// (the larger of its parts): far above what rounding leaves of sums that cancel, even
  /// where they add up all the currents of a large feeder (a source's), and far below any
  /// imbalance that changes a result.
  static constexpr double kBalanceRounding = 1e-10;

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

  /// The slot of an element's port k in the present layout; -1 when it has none.
  int slot(const Element& element, int k) const;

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
  struct NodeSum {
    Complex sum{0.0, 0.0};  // of its currents
    double largest = 0.0;   // the larger part of its largest current
  };
  std::vector<NodeSum> sums_;      // per node (store_checked)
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
