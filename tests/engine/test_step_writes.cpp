// What each element kind's backward and forward steps write: the currents of which of its
// ports, the potentials of which of its ports' nodes, and whether its own variables. A step
// that writes anything else (another element's current, a node it does not drive, a
// parameter, a variable of its own that its law leaves alone), or leaves out what its row
// names (on a small fixture where every such value changes), fails here, whether it steps
// on its own ports or on a network's flat state.
#include <gtest/gtest.h>

#include "test_support.hpp"

#include "models/lines/shunt_line.hpp"
#include "models/lines/simplified_line.hpp"
#include "models/loads/admittance_load.hpp"
#include "models/loads/current_load.hpp"
#include "models/loads/flexible_load.hpp"
#include "models/loads/load_balancer.hpp"
#include "models/loads/power_load.hpp"
#include "models/nodes/bus.hpp"
#include "models/nodes/delta_potential_ref.hpp"
#include "models/nodes/ground.hpp"
#include "models/nodes/potential_ref.hpp"
#include "models/sources/delta_voltage_source.hpp"
#include "models/sources/voltage_source.hpp"
#include "models/switches/open_switch.hpp"
#include "models/switches/switch.hpp"
#include "models/transformers/single_transformer.hpp"
#include "models/transformers/single_voltage_regulator.hpp"
#include "solvers/backward_forward.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using Ports = std::vector<int>;

/// Ports first .. last - 1.
Ports ports_from(int first, int last) {
  Ports list;
  for (int p = first; p < last; ++p) list.push_back(p);
  return list;
}

/// What a step writes.
struct Writes {
  Ports currents;              // its ports whose currents it writes
  Ports potentials;            // its ports whose nodes' potentials it writes
  bool own_variables = false;  // its own solver variables (those that are not a node's)
};

/// A kind's row: a backward step writes port currents only, a forward step node
/// potentials and, for some kinds, variables of their own.
struct Case {
  const char* kind;
  std::function<std::unique_ptr<Element>()> make;
  Ports backward_currents;
  Ports forward_potentials;
  bool forward_own_variables;
  Writes backward() const { return {backward_currents, {}, false}; }
  Writes forward() const { return {{}, forward_potentials, forward_own_variables}; }
};

const std::vector<Complex> kThree = {{3000, 800}, {2000, 500}, {2500, -300}};
const std::vector<Complex> kTwoByTwo = {{0.2, 0.1}, {0.05, 0.02}, {0.05, 0.02}, {0.3, 0.1}};
const std::vector<Complex> kShuntTwoByTwo = {{0, 2e-4}, {0, -4e-5}, {0, -4e-5}, {0, 2e-4}};

FlexibleParameter* flexible_parameter() {
  static FlexibleParameter parameter(Control("constant", 210, 220, 240, 250, 1e3, 1e-6),
                                     Control("constant", 210, 220, 240, 250, 1e3, 1e-6),
                                     Projection("euclidean", 100, 1e-4), 5, -3, 4);
  return &parameter;
}

template <class Kind, class... Arguments>
std::function<std::unique_ptr<Element>()> make(Arguments... arguments) {
  return [=] { return std::make_unique<Kind>(arguments...); };
}

// kind, element, backward: currents of its ports, forward: potentials of its ports' nodes,
// forward: its own variables.
const Case kCases[] = {
    {"Bus", make<Bus>(2, static_cast<const Complex*>(nullptr)), ports_from(0, 2), {}, false},
    {"Ground", make<Ground>(), {0}, {}, false},
    {"PotentialRef", make<PotentialRef>(), {0}, {0}, false},
    {"DeltaPotentialRef", make<DeltaPotentialRef>(3), ports_from(0, 3), ports_from(0, 3), false},
    {"Switch", make<Switch>(2), ports_from(0, 4), {2, 3}, false},
    {"OpenSwitch", make<OpenSwitch>(2), ports_from(0, 4), {}, false},
    {"SimplifiedLine", make<SimplifiedLine>(2, kTwoByTwo.data(), 4LL), ports_from(0, 4), {2, 3}, false},
    {"ShuntLine", make<ShuntLine>(2, kShuntTwoByTwo.data(), 4LL, kTwoByTwo.data(), 4LL), ports_from(0, 5), {2, 3},
     false},
    {"one-conductor ShuntLine", make<ShuntLine>(1, kShuntTwoByTwo.data(), 1LL, kTwoByTwo.data(), 1LL),
     ports_from(0, 3), {1}, false},
    {"VoltageSource", make<VoltageSource>(3, kThree.data()), ports_from(0, 3), {0, 1}, false},
    {"DeltaVoltageSource", make<DeltaVoltageSource>(3, kThree.data()), ports_from(0, 3), {1, 2}, false},
    {"PowerLoad", make<PowerLoad>(4, kThree.data(), 3), ports_from(0, 4), {}, false},
    {"AdmittanceLoad", make<AdmittanceLoad>(4, kThree.data(), 3), ports_from(0, 4), {}, false},
    {"CurrentLoad", make<CurrentLoad>(4, kThree.data(), 3), ports_from(0, 4), {}, false},
    {"DeltaPowerLoad", make<DeltaPowerLoad>(3, kThree.data(), 3), ports_from(0, 3), {}, false},
    {"DeltaAdmittanceLoad", make<DeltaAdmittanceLoad>(3, kThree.data(), 3), ports_from(0, 3), {}, false},
    {"DeltaCurrentLoad", make<DeltaCurrentLoad>(3, kThree.data(), 3), ports_from(0, 3), {}, false},
    {"FlexibleLoad",
     make<FlexibleLoad>(4, kThree.data(), 3, std::vector<FlexibleParameter*>(3, flexible_parameter())),
     ports_from(0, 4), {}, false},
    {"LoadBalancer", make<LoadBalancer>(Complex(0.05, 0.02), Complex(1e-4, -2e-4), 1.0), ports_from(0, 4), {},
     false},
    {"SingleTransformer", make<SingleTransformer>(Complex(0.02, 0.04), Complex(1e-4, -2e-4), Complex(0.5, 0.0)),
     ports_from(0, 4), {2}, false},
    {"SingleVoltageRegulator",
     make<SingleVoltageRegulator>(Complex(0.05, 0.1), Complex(0.0, 0.0), 230.0, 0.1, 100.0, 0.0), ports_from(0, 4),
     {2}, true},
};

/// The element, with on each port's node an element of its own that draws a current;
/// every node at a potential of its own, and everything bound to a backward-forward solver.
struct Fixture {
  explicit Fixture(std::unique_ptr<Element> made) : element(std::move(made)) {
    std::vector<Element*> all{element.get()};
    for (int p = 0; p < element->nb_ports(); ++p) {
      neighbours.push_back(std::make_unique<FixedCurrents>(1));
      element->connect(*neighbours.back(), {{p, 0}});
      neighbours.back()->ports[0].current = Complex(1.0 + p, 0.5 - p);
      element->ports[p].current = Complex(-3.0 + p, 2.0 * p);
      element->ports[p].connection->potential.set_value(std::polar(230.0 - 7 * p, 1.0 * p));
      all.push_back(neighbours.back().get());
    }
    network = std::make_unique<ElectricalNetwork>(all);
    solver = std::make_unique<BackwardForward>(network.get());
  }

  std::unique_ptr<Element> element;
  std::vector<std::unique_ptr<FixedCurrents>> neighbours;
  std::unique_ptr<ElectricalNetwork> network;
  std::unique_ptr<BackwardForward> solver;
};

/// Everything a step could write, bit for bit.
struct Snapshot {
  explicit Snapshot(const Fixture& f) : variables(f.solver->variables), parameters(f.solver->dynamic_parameters) {
    for (const Port& port : f.element->ports) {
      currents.push_back(port.current);
      own_values.push_back(port.connection->potential.own_value());
      potentials.push_back(port.get_potential());
    }
    for (const auto& neighbour : f.neighbours) neighbour_currents.push_back(neighbour->ports[0].current);
  }
  std::vector<Complex> currents, own_values, potentials, neighbour_currents;
  Eigen::VectorXd variables, parameters;
};

bool same_bits(const Complex& a, const Complex& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::string current_of(int p) { return "the current of its port " + std::to_string(p); }
std::string potential_of(int p) { return "the potential of its port " + std::to_string(p) + "'s node"; }
const char* const kOwnVariables = "its own variables";

/// What a row allows, in the words of `changes`.
std::set<std::string> named(const Writes& writes) {
  std::set<std::string> names;
  for (const int p : writes.currents) names.insert(current_of(p));
  for (const int p : writes.potentials) names.insert(potential_of(p));
  if (writes.own_variables) names.insert(kOwnVariables);
  return names;
}

/// What changed from `before` to `after`.
std::set<std::string> changes(const Fixture& f, const Snapshot& before, const Snapshot& after) {
  std::set<std::string> found;
  std::vector<Eigen::Index> node_entries;
  for (int p = 0; p < f.element->nb_ports(); ++p) {
    if (!same_bits(before.currents[p], after.currents[p])) found.insert(current_of(p));
    if (!same_bits(before.neighbour_currents[p], after.neighbour_currents[p]))
      found.insert("the current of another element's port");
    if (!same_bits(before.own_values[p], after.own_values[p]) || !same_bits(before.potentials[p], after.potentials[p]))
      found.insert(potential_of(p));
    if (const double* entries = f.element->ports[p].connection->potential.solver_entries()) {
      node_entries.push_back(entries - f.solver->variables.data());
      node_entries.push_back(entries - f.solver->variables.data() + 1);
    }
  }
  for (Eigen::Index i = 0; i < before.variables.size(); ++i)
    if (!same_bits(before.variables[i], after.variables[i]) &&
        std::find(node_entries.begin(), node_entries.end(), i) == node_entries.end())
      found.insert(kOwnVariables);
  for (Eigen::Index i = 0; i < before.parameters.size(); ++i)
    if (!same_bits(before.parameters[i], after.parameters[i])) found.insert("a parameter");
  return found;
}

}  // namespace

TEST(StepWrites, EachKindsStepsWriteWhatItsRowNamesAndNothingElse) {
  for (const Case& c : kCases)
    for (const bool backward : {true, false})
      for (const bool flat : {false, true}) {
        Fixture f(c.make());
        const Snapshot before(f);
        if (flat) {
          ElectricalNetwork alone({f.element.get()});
          if (backward)
            alone.backward_sweep();
          else
            alone.forward_sweep();
        } else if (backward) {
          f.element->backward_step();
        } else {
          f.element->forward_step();
        }
        const std::set<std::string> changed = changes(f, before, Snapshot(f));
        const std::set<std::string> row = named(backward ? c.backward() : c.forward());
        const std::string step = std::string(c.kind) + "'s " + (backward ? "backward" : "forward") + " step on " +
                                 (flat ? "a network's flat state" : "its own ports");
        for (const std::string& what : changed)
          if (row.count(what) == 0) ADD_FAILURE() << step << " wrote " << what << ", which its row does not name";
        for (const std::string& what : row)
          if (changed.count(what) == 0) ADD_FAILURE() << step << " did not write " << what << ", which its row names";
      }
}
