// The load types: CyLoad's inner currents, the six constant loads and the load balancer.
#include "bindings/types/phase_loads.hpp"
#include "models/loads/admittance_load.hpp"
#include "models/loads/current_load.hpp"
#include "models/loads/load_balancer.hpp"
#include "models/loads/power_load.hpp"

#include <algorithm>
#include <climits>

namespace lfe::py {

namespace {

/// The item count of an array argument as the engine takes it; the engine checks that
/// the array holds the values it reads (an array beyond INT_MAX items holds them all).
int count(const Span<Complex>& values) {
  return static_cast<int>(std::min<Py_ssize_t>(values.size(), INT_MAX));
}

/// A constant load of engine class L, wrapped by type T: the constructor
/// T(int n, double complex[::1] <values>), the array update `update` and, for star loads,
/// the single-value update `single` taking one `value`.
template <TypeId T, class L>
void constant_load(const char* values, const char* update, void (L::*update_values)(const Complex*, int),
                   const char* single = nullptr, const char* value = nullptr) {
  // The array is checked before the engine makes the load's n ports.
  constructor<T>(params(Int("n"), DoubleComplexArray(values)), [](int n, Span<Complex> items) {
    return new L(n, items.first(values_of<L>(n)), count(items));
  });
  method<T>(update, params(DoubleComplexArray(values)), [update_values](L& load, Span<Complex> items) {
    (load.*update_values)(items.first(load.nb_phases()), count(items));
  });
  if (single) single_value_update<T, L>(single, value, update_values);
}

}  // namespace

LFE_FAMILY(loads) {
  method<CyLoad>("get_inner_currents", params(Int("size")), [](LoadBase& load, int size) {
    ComplexResult currents(size);
    load.get_inner_currents(currents.data(), size);
    return currents;
  });

  constant_load<CyPowerLoad, PowerLoad>("powers", "update_powers", &PowerLoad::update_powers,
                                        "update_power", "power");
  constant_load<CyDeltaPowerLoad, DeltaPowerLoad>("powers", "update_powers",
                                                  &DeltaPowerLoad::update_powers);
  constant_load<CyAdmittanceLoad, AdmittanceLoad>("admittances", "update_admittances",
                                                  &AdmittanceLoad::update_admittances,
                                                  "update_admittance", "admittance");
  constant_load<CyDeltaAdmittanceLoad, DeltaAdmittanceLoad>("admittances", "update_admittances",
                                                            &DeltaAdmittanceLoad::update_admittances);
  constant_load<CyCurrentLoad, CurrentLoad>("currents", "update_currents", &CurrentLoad::update_currents,
                                            "update_current", "current");
  constant_load<CyDeltaCurrentLoad, DeltaCurrentLoad>("currents", "update_currents",
                                                      &DeltaCurrentLoad::update_currents);

  constructor<CyLoadBalancer>(params(DoubleComplex("z2"), DoubleComplex("ym"), Double("k")),
                              [](Complex z2, Complex ym, double k) { return new LoadBalancer(z2, ym, k); });
}

}  // namespace lfe::py
