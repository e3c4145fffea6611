// CyBus, CyGround, CyPotentialRef and CyDeltaPotentialRef: the network's nodes and the
// elements that fix its potential level.
#include "bindings/kit.hpp"
#include "models/nodes/bus.hpp"
#include "models/nodes/delta_potential_ref.hpp"
#include "models/nodes/ground.hpp"
#include "models/nodes/potential_ref.hpp"

namespace lfe::py {

LFE_FAMILY(nodes) {
  constructor<CyBus>(params(Int("n"), DoubleComplexArray("potentials")),
                     [](int n, Span<Complex> potentials) { return new Bus(n, potentials.first(n)); });
  method<CyBus>("initialize_potentials", params(DoubleComplexArray("potentials")),
                [](Bus& bus, Span<Complex> potentials) {
                  const int n = bus.nb_ports();
                  bus.initialize_potentials(potentials.first(n), n);
                });

  // These two take no argument and ignore whatever the call gives.
  constructor<CyGround>(params(), [] { return new Ground(); });
  constructor<CyPotentialRef>(params(), [] { return new PotentialRef(); });
  method<CyPotentialRef>("get_current", params(),
                         [](PotentialRef& ref) { return ref.get_current(); });

  constructor<CyDeltaPotentialRef>(params(Int("n")), [](int n) { return new DeltaPotentialRef(n); });
  method<CyDeltaPotentialRef>("get_current", params(),
                              [](DeltaPotentialRef& ref) { return ref.get_current(); });
}

}  // namespace lfe::py
