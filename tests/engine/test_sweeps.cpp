// The network's sweeps work on a flat copy of the ports' currents and the nodes'
// potentials. Whatever the elements, the wiring and the binding, they must leave every
// number exactly where the elements' own steps, run one by one on their ports, leave it.
#include <gtest/gtest.h>

#include "test_support.hpp"

#include "models/lines/shunt_line.hpp"
#include "models/lines/simplified_line.hpp"
#include "models/loads/admittance_load.hpp"
#include "models/loads/current_load.hpp"
#include "models/loads/power_load.hpp"
#include "models/nodes/bus.hpp"
#include "models/nodes/delta_potential_ref.hpp"
#include "models/nodes/ground.hpp"
#include "models/nodes/potential_ref.hpp"
#include "models/sources/delta_voltage_source.hpp"
#include "models/sources/voltage_source.hpp"
#include "models/switches/switch.hpp"
#include "models/transformers/single_transformer.hpp"
#include "solvers/backward_forward.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

using test_support::symmetric_matrix;

namespace {

using Pairs = std::vector<std::pair<int, int>>;
const Pairs kFour = {{0, 0}, {1, 1}, {2, 2}, {3, 3}};
const Pairs kThree = {{0, 0}, {1, 1}, {2, 2}};

Complex phase(int k) { return std::polar(230.0, -2.0 * std::acos(-1.0) * k / 3.0); }

// Every kind with steps of its own on a small feeder, the kinds without (a transformer,
// a test element) among them; a node also lists the port of an element left out of the
// network, which keeps its current; a load and a line are listed twice. Two of these, built alike,
// are numerically the same network.
struct Mixed {
  Mixed()
      : flat{phase(0), phase(1), phase(2), 0},
        b0(4, flat), b1(4, flat), b2(4, flat), b3(4, flat), b5(2, flat), b6(3, flat),
        source(4, flat), delta_source(3, flat),
        shunt(4, symmetric_matrix(4, {0, 2e-4}, {0, -4e-5}).data(), 16,
              symmetric_matrix(4, {0.2, 0.08}, {0.02, 0.03}).data(), 16),
        shunt_one(1, std::vector<Complex>{{0, 3e-4}}.data(), 1, std::vector<Complex>{{0.3, 0.1}}.data(), 1),
        simplified(4, symmetric_matrix(4, {0.15, 0.05}, {0.01, 0.02}).data(), 16),
        closed(4), transformer({0.02, 0.04}, {1e-4, -2e-4}, {0.5, 0.0}),
        admittance_between({0.05, -0.01}), delta_ref(3), outsider(1) {
    b0.connect(source, kFour);
    b0.connect(reference, {{3, 0}});
    b0.connect(earth, {{3, 0}});
    shunt.connect_side(b0, kFour, true);
    shunt.connect_side(b1, kFour, false);
    earth.connect(shunt, {{0, 8}});
    b1.connect(star_power, kFour);
    b1.connect(delta_current, kThree);
    outsider.ports[0].current = Complex(1.5, -0.5);
    b1.connect(outsider, {{2, 0}});
    closed.connect_side(b1, kFour, true);
    closed.connect_side(b2, kFour, false);
    simplified.connect_side(b2, kFour, true);
    simplified.connect_side(b3, kFour, false);
    b3.connect(star_admittance, kFour);
    b2.connect(admittance_between, {{0, 0}, {3, 1}});
    transformer.connect_side(b3, {{0, 0}, {1, 3}}, true);
    transformer.connect_side(b5, {{0, 0}, {1, 1}}, false);
    b5.connect(single_current, {{0, 0}, {1, 1}});
    shunt_one.connect_side(b5, {{0, 0}}, true);
    b5.connect(shunt_one, {{1, 2}});
    b6.connect(delta_source, kThree);
    b6.connect(delta_power, kThree);
    b6.connect(delta_ref, kThree);
    elements = {&b0,     &source,    &reference,    &earth,           &shunt,          &b1,
                &star_power, &delta_current, &closed, &b2,             &admittance_between, &simplified,
                &b3,     &star_admittance, &transformer, &b5,           &single_current, &shunt_one,
                &b6,     &delta_source, &delta_power, &delta_ref,   &star_power, &shunt};
  }

  /// Every element built here, the one outside the network included.
  std::vector<Element*> all() {
    std::vector<Element*> list = elements;
    list.push_back(&outsider);
    return list;
  }

  Complex flat[4];
  Bus b0, b1, b2, b3, b5, b6;
  VoltageSource source;
  DeltaVoltageSource delta_source;
  PotentialRef reference;
  Ground earth;
  ShuntLine shunt, shunt_one;
  SimplifiedLine simplified;
  Switch closed;
  SingleTransformer transformer;
  test_support::Admittance admittance_between;
  DeltaPotentialRef delta_ref;
  FixedCurrents outsider;
  const std::vector<Complex> star_s = {{3000, 800}, {2000, 500}, {2500, -300}};
  const std::vector<Complex> delta_i = {{4, 1}, {3, -1}, {2, 0.5}};
  const std::vector<Complex> star_y = {{0.02, -0.005}, {0.01, 0}, {0.015, 0.002}};
  const std::vector<Complex> single_i = {{2, -1}};
  const std::vector<Complex> delta_s = {{900, 100}, {700, 0}, {800, -50}};
  PowerLoad star_power{4, star_s.data(), 3};
  DeltaCurrentLoad delta_current{3, delta_i.data(), 3};
  AdmittanceLoad star_admittance{4, star_y.data(), 3};
  CurrentLoad single_current{2, single_i.data(), 1};
  DeltaPowerLoad delta_power{3, delta_s.data(), 3};
  std::vector<Element*> elements;
};

/// One sweep pair the elements' own way: each backward step on its ports, last element
/// first, then each forward step; the largest error, NaN as soon as one is NaN.
double own_sweep_pair(const std::vector<Element*>& elements) {
  for (auto it = elements.rbegin(); it != elements.rend(); ++it) (*it)->backward_step();
  double result = 0.0;
  for (Element* element : elements) {
    const double error = element->forward_step();
    if (error > result || std::isnan(error)) result = error;
  }
  return result;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool same_bits(const Complex& a, const Complex& b) {
  return same_bits(a.real(), b.real()) && same_bits(a.imag(), b.imag());
}

/// A number with every digit that tells it from its neighbours.
std::string exact(double x) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", x);
  return text;
}
std::string exact(const Complex& z) { return "(" + exact(z.real()) + ", " + exact(z.imag()) + ")"; }

/// A forward sweep's error, bit for bit.
::testing::AssertionResult same_error(double flat, double own) {
  if (same_bits(flat, own)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the forward sweep's error is " << exact(flat)
                                       << " on the flat state, " << exact(own) << " from the elements' own steps";
}

/// The class of an element, as the source names it.
std::string kind_of(const Element& element) {
  int status = 0;
  const std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(typeid(element).name(), nullptr, nullptr, &status), std::free);
  return status == 0 ? name.get() : typeid(element).name();
}

/// Every port's current, and its node's potential as read and as its own value, bit for
/// bit; else the first that differs, element by element and port by port: the element
/// (its place and kind), the port, that port's slot in the network's flat state, and the
/// two values.
::testing::AssertionResult same_state(Mixed& expected, Mixed& actual, const ElectricalNetwork& network) {
  const std::vector<Element*> e = expected.all(), a = actual.all();
  for (std::size_t k = 0; k < e.size(); ++k)
    for (int p = 0; p < e[k]->nb_ports(); ++p) {
      const Port& x = e[k]->ports[p];
      const Port& y = a[k]->ports[p];
      const struct {
        const char* what;
        Complex own, flat;
      } numbers[] = {{"current", x.current, y.current},
                     {"potential", x.get_potential(), y.get_potential()},
                     {"node's own value", x.connection->potential.own_value(), y.connection->potential.own_value()}};
      for (const auto& number : numbers) {
        if (same_bits(number.own, number.flat)) continue;
        const int slot = network.sweep_state().slot(*a[k], p);
        return ::testing::AssertionFailure()
               << "element " << k << " (" << kind_of(*a[k]) << "), port " << p << ", slot "
               << (slot < 0 ? std::string("none") : std::to_string(slot)) << ": its " << number.what << " is "
               << exact(number.flat) << " after the sweeps on the flat state, " << exact(number.own)
               << " after the elements' own steps";
      }
    }
  return ::testing::AssertionSuccess();
}

/// The two solvers' variables bit for bit; else the first that differs, with the element
/// it belongs to (a node's potential: the element of the node's first port).
::testing::AssertionResult same_variables(const AbstractSolver& expected, const AbstractSolver& actual) {
  for (Eigen::Index i = 0; i < expected.variables.size(); ++i) {
    if (same_bits(expected.variables[i], actual.variables[i])) continue;
    const std::vector<int> owner = actual.network->elements_of_variables({static_cast<int>(i)});
    const Element& element = *actual.network->elements[owner.at(0)];
    return ::testing::AssertionFailure() << "variable " << i << " (element " << owner[0] << ", " << kind_of(element)
                                         << "): " << exact(actual.variables[i])
                                         << " after the sweeps on the flat state, " << exact(expected.variables[i])
                                         << " after the elements' own steps";
  }
  return ::testing::AssertionSuccess();
}

// Changes between two solves: ports leave their nodes, two nodes are joined, an element
// leaves the list (it stays on its nodes).
void leave(Mixed& m, ElectricalNetwork&) { m.delta_current.disconnect(); }
void join(Mixed& m, ElectricalNetwork&) { m.b3.connect(m.b5, {{2, 1}}); }
void relist(Mixed& m, ElectricalNetwork& network) {
  auto& list = network.elements;
  list.erase(std::find(list.begin(), list.end(), &m.admittance_between));
}

/// Writes every port's current, then throws, as a step may that fails half way.
class HalfStep : public ElementImpl<HalfStep> {
 public:
  HalfStep() : ElementImpl(2) {}
  void compute_currents(bool) override {}
  void backward_step() override {
    for (Port& port : ports) port.current = Complex(-7, 7);
    throw std::runtime_error("half way");
  }
};

}  // namespace

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// An element whose forward step writes a node, among the elements that make its fixture.
struct Writer {
  std::vector<std::unique_ptr<Element>> elements;  // the writer first
  Element& writer() { return *elements.front(); }
  std::vector<Element*> list() {
    std::vector<Element*> out;
    for (auto& e : elements) out.push_back(e.get());
    return out;
  }
};

// Port `k` of `e` on a node of its own that is the reference.
void onto_reference(Writer& w, Element& e, int k) {
  auto ref = std::make_unique<PotentialRef>();
  e.connect(*ref, {{k, 0}});
  w.elements.push_back(std::move(ref));
}
}  // namespace

TEST(Sweeps, AWriteOntoTheReferenceCountsItsGapAndANaNMoveCountsAsNaN) {
  const Complex u0 = phase(0) - phase(1), u1 = phase(1) - phase(2);
  const struct {
    const char* name;
    Writer (*make)();
    double error;  // NaN: expect NaN
  } cases[] = {
      {"a switch onto a grounded node",
       [] {
         Writer w;
         w.elements.push_back(std::make_unique<Switch>(1));
         set_potentials(w.writer(), {{224.9, 3.0}});
         onto_reference(w, w.writer(), 1);
         return w;
       },
       224.9},
      {"a star source with a phase on the reference",
       [] {
         const Complex u(230.0, -10.0);
         Writer w;
         w.elements.push_back(std::make_unique<VoltageSource>(2, &u));
         set_potentials(w.writer(), {0, {5.0, 0.0}});
         onto_reference(w, w.writer(), 0);
         return w;
       },
       235.0},
      {"a corner-grounded delta source",
       [] {
         const Complex u[] = {phase(0) - phase(1), phase(1) - phase(2)};
         Writer w;
         w.elements.push_back(std::make_unique<DeltaVoltageSource>(3, u));
         set_potentials(w.writer(), {phase(0), phase(1)});  // port 1 does not move
         onto_reference(w, w.writer(), 2);
         return w;
       },
       larger_part_difference(phase(0) - u0 - u1, 0.0)},  // phase c
      {"a switch moving a node to a NaN imaginary part",
       [] {
         Writer w;
         w.elements.push_back(std::make_unique<Switch>(1));
         set_potentials(w.writer(), {{230.0, kNaN}, 230.0});
         return w;
       },
       kNaN},
      {"a star source from a NaN neutral",
       [] {
         const Complex u = phase(0);
         Writer w;
         w.elements.push_back(std::make_unique<VoltageSource>(2, &u));
         set_potentials(w.writer(), {phase(0), {kNaN, 0.0}});
         return w;
       },
       kNaN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool own : {true, false}) {
      SCOPED_TRACE(own ? "on its own ports" : "on the sweeps' slots");
      Writer w = c.make();
      double error;
      if (own) {
        error = w.writer().forward_step();
      } else {
        ElectricalNetwork network(w.list());
        error = network.forward_sweep();
      }
      if (std::isnan(c.error))
        EXPECT_TRUE(std::isnan(error)) << error;
      else
        EXPECT_NEAR(error, c.error, 1e-12 * c.error);
    }
  }
}

TEST(Sweeps, StepEveryNumberAsTheElementsOwnStepsDo) {
  for (const bool bound : {false, true}) {
    SCOPED_TRACE(bound ? "bound to a solver" : "unbound");
    Mixed own, flat;
    ElectricalNetwork own_network(own.elements), flat_network(flat.elements);
    std::unique_ptr<BackwardForward> own_solver, flat_solver;
    if (bound) {
      own_solver = std::make_unique<BackwardForward>(&own_network);
      flat_solver = std::make_unique<BackwardForward>(&flat_network);
    }
    for (int pair = 0; pair < 3; ++pair) {
      const double expected = own_sweep_pair(own.elements);
      flat_network.backward_sweep();
      EXPECT_TRUE(same_error(flat_network.forward_sweep(), expected)) << "pair " << pair;
      EXPECT_TRUE(same_state(own, flat, flat_network)) << "pair " << pair;
    }
    const struct {
      void (*apply)(Mixed&, ElectricalNetwork&);
      const char* name;
    } changes[] = {{leave, "a port left"}, {join, "nodes joined"}, {relist, "an element unlisted"}};
    for (const auto& change : changes) {
      change.apply(own, own_network);
      change.apply(flat, flat_network);
      const double expected = own_sweep_pair(own_network.elements);
      flat_network.backward_sweep();
      EXPECT_TRUE(same_error(flat_network.forward_sweep(), expected)) << "after " << change.name;
      EXPECT_TRUE(same_state(own, flat, flat_network)) << "after " << change.name;
    }
    if (bound) {
      EXPECT_TRUE(same_variables(*own_solver, *flat_solver));
    }
  }
}

TEST(Sweeps, SolverSweepsAsTheElementsOwnStepsDo) {
  // Within a tolerance of 0 no sweep settles; within 1e300 every one does, and the check
  // of the result that follows it writes the state back as it goes.
  for (const double tolerance : {0.0, 1e300}) {
    SCOPED_TRACE(tolerance);
    Mixed own, flat;
    ElectricalNetwork own_network(own.elements), flat_network(flat.elements);
    BackwardForward own_solver(&own_network), flat_solver(&flat_network);
    const SolveResult result = flat_solver.solve_load_flow(4, tolerance);
    double expected = 0.0;
    for (int pair = 0; pair < result.iterations; ++pair) expected = own_sweep_pair(own.elements);
    if (tolerance == 0.0) {
      EXPECT_EQ(result.iterations, 4);
      EXPECT_TRUE(same_error(result.residual, expected));
    }
    EXPECT_TRUE(same_state(own, flat, flat_network));
    EXPECT_TRUE(same_variables(own_solver, flat_solver));
  }
}

TEST(Sweeps, AThrowingStepKeepsWhatTheStepsBeforeItWrote) {
  // The sweep stops at the failing step, after the elements listed after it have stepped
  // and with what the failing step wrote; the others keep the currents they had.
  for (const bool solver : {false, true}) {
    SCOPED_TRACE(solver ? "in a solve" : "one sweep");
    Mixed own, flat;
    HalfStep own_stop, flat_stop;
    for (auto [m, stop] : {std::pair{&own, &own_stop}, std::pair{&flat, &flat_stop}}) {
      m->b2.connect(*stop, {{1, 0}, {3, 1}});
      m->elements.insert(m->elements.begin() + 10, stop);
      const std::vector<Element*> all = m->all();
      for (std::size_t k = 0; k < all.size(); ++k)
        for (int p = 0; p < all[k]->nb_ports(); ++p) all[k]->ports[p].current = Complex(k + 1.0, p + 0.5);
    }
    ElectricalNetwork own_network(own.elements), flat_network(flat.elements);
    std::unique_ptr<BackwardForward> own_solver;
    if (solver) own_solver = std::make_unique<BackwardForward>(&own_network);
    auto it = own.elements.rbegin();
    for (; *it != &own_stop; ++it) (*it)->backward_step();
    EXPECT_THROW((*it)->backward_step(), std::runtime_error);
    if (solver) {
      BackwardForward sweeps(&flat_network);
      EXPECT_THROW(sweeps.solve_load_flow(3, 0.0), std::runtime_error);
    } else {
      EXPECT_THROW(flat_network.backward_sweep(), std::runtime_error);
    }
    EXPECT_TRUE(same_state(own, flat, flat_network));
  }
}
