// What no result shows when it breaks, but the engine relies on: every kind that has a
// sweep kernel is given it, a node's list closes up behind the ports that leave it, and
// a source's forward step reports that it moved a node, also when no line or switch
// between it and its loads would report it in its place.
#include <gtest/gtest.h>

#include "models/core/sweep_state.hpp"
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
#include "models/transformers/center_transformer.hpp"
#include "models/transformers/single_transformer.hpp"
#include "models/transformers/single_voltage_regulator.hpp"
#include "models/transformers/three_phase_transformer.hpp"
#include "solvers/backward_forward.hpp"
#include "solvers/newton.hpp"
#include "test_support.hpp"

#include <cmath>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

namespace {

template <class Kind, class = void>
struct lists_sweep_steps : std::false_type {};
template <class Kind>
struct lists_sweep_steps<Kind, std::void_t<decltype(Kind::kSweepSteps)>> : std::true_type {};

struct KernelCase {
  const char* name;
  std::function<std::unique_ptr<Element>()> make;
  const SweepKernel* kernel;  // null: the kind has none
};

/// A kind whose steps run through the kernel of `KernelKind` (itself or the family base
/// that lists the steps).
template <class Kind, class KernelKind = Kind, class... Args>
KernelCase with_kernel(const char* name, Args... args) {
  static_assert(std::is_base_of_v<KernelKind, Kind> && lists_sweep_steps<Kind>::value);
  return {name, [=] { return std::make_unique<Kind>(args...); }, &kSweepKernel<KernelKind>};
}

/// A kind whose own steps run on its ports.
template <class Kind, class... Args>
KernelCase without_kernel(const char* name, Args... args) {
  static_assert(!lists_sweep_steps<Kind>::value);
  return {name, [=] { return std::make_unique<Kind>(args...); }, nullptr};
}

const Complex kThree[3] = {{230, 0}, {-115, -199.2}, {-115, 199.2}};

}  // namespace

TEST(Guards, EveryKindThatListsSweepStepsIsGivenItsKernel) {
  static const FlexibleParameter parameter(Control("constant", 0, 0, 0, 0, 0, 0), Control("constant", 0, 0, 0, 0, 0, 0),
                                           Projection("euclidean", 1, 1), 1, 0, 0);
  FlexibleParameter* const shared = const_cast<FlexibleParameter*>(&parameter);
  const std::vector<Complex> z = test_support::symmetric_matrix(2, {0.1, 0.05}, {0.01, 0});
  const Complex* three = kThree;
  const Complex* matrix = z.data();
  const KernelCase cases[] = {
      with_kernel<Bus>("Bus", 2, three),
      with_kernel<Ground>("Ground"),
      with_kernel<PotentialRef>("PotentialRef"),
      with_kernel<Switch>("Switch", 2),
      with_kernel<SimplifiedLine>("SimplifiedLine", 2, matrix, 4LL),
      with_kernel<ShuntLine>("ShuntLine", 2, matrix, 4LL, matrix, 4LL),
      with_kernel<VoltageSource, AbstractVoltageSource<VoltageSource>>("VoltageSource", 4, three),
      with_kernel<DeltaVoltageSource, AbstractVoltageSource<DeltaVoltageSource>>("DeltaVoltageSource", 3, three),
      with_kernel<PowerLoad, PhaseLoad<PowerLoad>>("PowerLoad", 4, three, 3),
      with_kernel<DeltaPowerLoad, PhaseLoad<DeltaPowerLoad>>("DeltaPowerLoad", 3, three, 3),
      with_kernel<AdmittanceLoad, PhaseLoad<AdmittanceLoad>>("AdmittanceLoad", 4, three, 3),
      with_kernel<DeltaAdmittanceLoad, PhaseLoad<DeltaAdmittanceLoad>>("DeltaAdmittanceLoad", 3, three, 3),
      with_kernel<CurrentLoad, PhaseLoad<CurrentLoad>>("CurrentLoad", 4, three, 3),
      with_kernel<DeltaCurrentLoad, PhaseLoad<DeltaCurrentLoad>>("DeltaCurrentLoad", 3, three, 3),
      with_kernel<FlexibleLoad, PhaseLoad<FlexibleLoad>>("FlexibleLoad", 2, three, 1, std::vector{shared}),
      with_kernel<DeltaFlexibleLoad, PhaseLoad<DeltaFlexibleLoad>>("DeltaFlexibleLoad", 3, three, 3,
                                                                   std::vector{shared, shared, shared}),
      without_kernel<DeltaPotentialRef>("DeltaPotentialRef", 3),
      without_kernel<OpenSwitch>("OpenSwitch", 2),
      without_kernel<LoadBalancer>("LoadBalancer", Complex(0.5, 0.5), Complex(1e-3, -1e-2), 1.0),
      without_kernel<SingleTransformer>("SingleTransformer", Complex(0.02, 0.04), Complex(1e-6, -1e-5), Complex(0.5, 0)),
      without_kernel<CenterTransformer>("CenterTransformer", Complex(0.02, 0.04), Complex(1e-6, -1e-5), 1.0),
      without_kernel<ThreePhaseTransformer>("ThreePhaseTransformer", 3, 4, std::string("D"), std::string("y"),
                                            Complex(0.01, 0.04), Complex(1e-7, -1e-6), 0.01, 11),
      without_kernel<SingleVoltageRegulator>("SingleVoltageRegulator", Complex(0.01, 0.02), Complex(1e-6, -1e-5), 230.0,
                                             0.1, 5.0, 0.0),
  };
  for (const KernelCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.make()->sweep_kernel(), c.kernel);
  }
}

// The list closes up behind the ports that leave it, wherever they leave from, so that
// walking it never costs more than twice the ports it lists.
TEST(Guards, ANodesListClosesUpBehindThePortsThatLeave) {
  constexpr int kPorts = 200;
  FixedCurrents earth(1);
  std::vector<std::unique_ptr<FixedCurrents>> lines;
  for (int k = 0; k < kPorts; ++k) {
    lines.push_back(std::make_unique<FixedCurrents>(1));
    if (k % 2)
      earth.connect(*lines.back(), {{0, 0}});  // last in the list
    else
      lines.back()->connect(earth, {{0, 0}});  // first
  }
  const PortList& list = earth.ports[0].connection->ports;
  ASSERT_EQ(list.places_spanned(), static_cast<std::size_t>(kPorts + 1));
  // From the front, from the back, every third one, and all but the earth's own.
  const std::vector<std::function<bool(int)>> leaving = {
      [](int k) { return k % 2 == 0 && k < 120; }, [](int k) { return k % 2 == 1 && k > 60; },
      [](int k) { return k % 3 == 0; }, [](int) { return true; }};
  for (const auto& leaves : leaving)
    for (int k = 0; k < kPorts; ++k) {
      if (!leaves(k) || !lines[k]->ports[0].listed()) continue;
      lines[k]->disconnect();
      EXPECT_LE(list.places_spanned(), 2 * list.size()) << "after port " << k << " left";
    }
  EXPECT_EQ(list.size(), 1u);
  EXPECT_LE(list.places_spanned(), 2u);
}

namespace {

const std::vector<std::pair<int, int>> kFour = {{0, 0}, {1, 1}, {2, 2}, {3, 3}};
const std::vector<std::pair<int, int>> kThreeWires = {{0, 0}, {1, 1}, {2, 2}};

/// A source straight on the bus of its loads, no line or switch between: a star source
/// with its neutral at the reference and two star loads, or a delta source with a delta
/// reference (listed before it) and a delta load.
struct SourceOnItsLoads {
  explicit SourceOnItsLoads(bool delta) : delta(delta) {
    const Complex start[4] = {kThree[0], kThree[1], kThree[2], 0};
    const std::vector<Complex> powers = {{3000, 1000}, {1000, 500}, {2000, 0}};
    const std::vector<Complex> admittances = {{0.02, -0.005}, {0.01, 0}, {0.015, 0}};
    if (delta) {
      const Complex voltages[2] = {kThree[0] - kThree[1], kThree[1] - kThree[2]};
      auto* bus = add(new Bus(3, start));
      auto* reference = add(new DeltaPotentialRef(3));
      auto* source = add(new DeltaVoltageSource(3, voltages));
      auto* load = add(new DeltaPowerLoad(3, powers.data(), 3));
      bus->connect(*reference, kThreeWires);
      bus->connect(*source, kThreeWires);
      bus->connect(*load, kThreeWires);
      update = [source](double scale) {
        const Complex scaled[2] = {scale * (kThree[0] - kThree[1]), scale * (kThree[1] - kThree[2])};
        source->update_voltages(scaled, 2);
      };
    } else {
      auto* bus = add(new Bus(4, start));
      auto* source = add(new VoltageSource(4, kThree));
      auto* reference = add(new PotentialRef());
      auto* load = add(new PowerLoad(4, powers.data(), 3));
      auto* admittance = add(new AdmittanceLoad(4, admittances.data(), 3));
      bus->connect(*source, kFour);
      bus->connect(*reference, {{3, 0}});
      bus->connect(*load, kFour);
      bus->connect(*admittance, kFour);
      update = [source](double scale) {
        const Complex scaled[3] = {scale * kThree[0], scale * kThree[1], scale * kThree[2]};
        source->update_voltages(scaled, 3);
      };
    }
    std::vector<Element*> elements;
    for (const auto& e : owned) elements.push_back(e.get());
    network = std::make_unique<ElectricalNetwork>(elements);
  }
  template <class T>
  T* add(T* element) {
    owned.emplace_back(element);
    return element;
  }
  /// Every port's potential and current.
  std::vector<Complex> results() const {
    std::vector<Complex> values;
    for (const auto& e : owned)
      for (const Port& p : e->ports) {
        values.push_back(p.get_potential());
        values.push_back(p.current);
      }
    return values;
  }
  bool delta;
  std::vector<std::unique_ptr<Element>> owned;
  std::unique_ptr<ElectricalNetwork> network;
  std::function<void(double)> update;
};

std::vector<Complex> newton_results(bool delta, double scale) {
  SourceOnItsLoads feeder(delta);
  feeder.update(scale);
  Newton newton(feeder.network.get(), false);
  EXPECT_LE(newton.solve_load_flow(20, 1e-10).residual, 1e-10);
  feeder.network->compute_currents();
  return feeder.results();
}

void expect_results_near(const std::vector<Complex>& actual, const std::vector<Complex>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t k = 0; k < actual.size(); ++k) {
    SCOPED_TRACE(k);
    expect_complex_near(actual[k], expected[k], 1e-8);
  }
}

}  // namespace

// After the source's voltages change, its forward step moves the loads' nodes: the sweep
// that moved them reports it, so that the next sweep gives the loads' currents at the new
// potentials.
TEST(Guards, ASourceOnItsLoadsBusReportsTheNodesItMoved) {
  for (bool delta : {false, true}) {
    SCOPED_TRACE(delta ? "delta source" : "star source");
    SourceOnItsLoads feeder(delta);
    BackwardForward sweeps(feeder.network.get());
    const SolveResult first = sweeps.solve_load_flow(50, 1e-9);
    EXPECT_LE(first.residual, 1e-9);
    expect_results_near(feeder.results(), newton_results(delta, 1.0));

    feeder.update(0.95);
    feeder.network->backward_sweep();
    EXPECT_GT(feeder.network->forward_sweep(), 10.0);  // 5 % of 230 V, at least

    feeder.update(0.9);
    const SolveResult again = sweeps.solve_load_flow(50, 1e-9);
    EXPECT_LE(again.residual, 1e-9);
    EXPECT_EQ(again.iterations, delta ? 3 : 2);
    expect_results_near(feeder.results(), newton_results(delta, 0.9));
  }
}
