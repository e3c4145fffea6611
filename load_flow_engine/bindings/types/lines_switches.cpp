// CySwitch, CyOpenSwitch, CySimplifiedLine and CyShuntLine: the two-sided elements of n
// conductors that join buses.
#include "bindings/kit.hpp"
#include "models/lines/shunt_line.hpp"
#include "models/lines/simplified_line.hpp"
#include "models/switches/open_switch.hpp"
#include "models/switches/switch.hpp"

#include <stdexcept>
#include <string>

namespace lfe::py {

namespace {
/// The single-value updates serve one-conductor lines only.
void require_one_conductor(int n) {
  // Any conductor count other than one is refused before the engine is touched; with n = 3 the
  // message ends with "this one has 3".
  if (n != 1)
    throw std::invalid_argument(
        "update_single_line_parameters serves a line of one conductor, this one has " +
        std::to_string(n));
}
}  // namespace

LFE_FAMILY(lines_switches) {
  constructor<CySwitch>(params(Int("n")), [](int n) { return new Switch(n); });
  constructor<CyOpenSwitch>(params(Int("n")), [](int n) { return new OpenSwitch(n); });

  constructor<CySimplifiedLine>(params(Int("n"), DoubleComplexArray("z_line")),
                                [](int n, Span<Complex> z_line) {
                                  // The whole z_line array goes to the engine with its item count;
                                  // it is not cut to a size derived from n.
                                  return new SimplifiedLine(n, z_line.data(), z_line.size());
                                });
  method<CySimplifiedLine>("update_line_parameters", params(DoubleComplexArray("z_line")),
                           [](SimplifiedLine& line, Span<Complex> z_line) {
                             line.update_line_parameters(z_line.data(), z_line.size());
                           });
  method<CySimplifiedLine>("update_single_line_parameters", params(DoubleComplex("z_line")),
                           [](SimplifiedLine& line, Complex z_line) {
                             // The check comes before the write, so a line of several conductors
                             // never receives the one-item array.
                             require_one_conductor(line.nb_conductors());
                             // The scalar is passed by its address as an array of one item.
                             line.update_line_parameters(&z_line, 1);
                           });

  constructor<CyShuntLine>(
      params(Int("n"), DoubleComplexArray("y_shunt"), DoubleComplexArray("z_line")),
      [](int n, Span<Complex> y_shunt, Span<Complex> z_line) {
        // Both arrays are passed whole, each with its own item count.
        return new ShuntLine(n, y_shunt.data(), y_shunt.size(), z_line.data(), z_line.size());
      });
  method<CyShuntLine>("update_line_parameters",
                      params(DoubleComplexArray("y_shunt"), DoubleComplexArray("z_line")),
                      [](ShuntLine& line, Span<Complex> y_shunt, Span<Complex> z_line) {
                        line.update_line_parameters(y_shunt.data(), y_shunt.size(), z_line.data(),
                                                    z_line.size());
                      });
  method<CyShuntLine>("update_single_line_parameters",
                      params(DoubleComplex("y_shunt"), DoubleComplex("z_line")),
                      [](ShuntLine& line, Complex y_shunt, Complex z_line) {
                        // ShuntLine's conductor count is read from its field n, where
                        // SimplifiedLine uses nb_conductors().
                        require_one_conductor(line.n);
                        // Both scalars are passed as one-item arrays, in the same order as in the
                        // array update: y_shunt, then z_line.
                        line.update_line_parameters(&y_shunt, 1, &z_line, 1);
                      });
}

}  // namespace lfe::py
