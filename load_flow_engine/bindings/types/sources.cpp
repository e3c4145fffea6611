// CyVoltageSource and CyDeltaVoltageSource: star and delta voltage sources of n ports
// and n - 1 voltages.
#include "bindings/kit.hpp"
#include "models/sources/delta_voltage_source.hpp"
#include "models/sources/voltage_source.hpp"

#include <stdexcept>
#include <string>

namespace lfe::py {

namespace {
/// What both kinds of source have: the constructor and the update of every voltage.
template <TypeId T, class Source>
void declare_source() {
  constructor<T>(params(Int("n"), DoubleComplexArray("voltages")), [](int n, Span<Complex> voltages) {
    return new Source(n, voltages.first(Py_ssize_t{n} - 1));  // wide: n may be any int
  });
  method<T>("update_voltages", params(DoubleComplexArray("voltages")),
            [](Source& source, Span<Complex> voltages) {
              const int count = source.nb_voltages();
              source.update_voltages(voltages.first(count), count);
            });
}
}  // namespace

LFE_FAMILY(sources) {
  declare_source<CyVoltageSource, VoltageSource>();
  declare_source<CyDeltaVoltageSource, DeltaVoltageSource>();
  method<CyVoltageSource>("update_voltage", params(DoubleComplex("voltage")),
                          [](VoltageSource& source, Complex voltage) {
                            if (source.nb_voltages() > 1)
                              throw std::invalid_argument(
                                  "update_voltage serves a source of one voltage, this one has " +
                                  std::to_string(source.nb_voltages()));
                            source.update_voltages(&voltage, 1);
                          });
}

}  // namespace lfe::py
