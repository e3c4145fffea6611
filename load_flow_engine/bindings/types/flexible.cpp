// The flexible loads and their settings: CyControl, CyProjection, CyFlexibleParameter,
// CyFlexibleLoad (star) and CyDeltaFlexibleLoad (delta).
#include "bindings/types/phase_loads.hpp"
#include "models/loads/flexible_load.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace lfe::py {

namespace {

/// A flexible load of n ports: one theoretical power and one flexible parameter per phase
/// (star) or branch (delta), read from the first items of `powers` and `parameters`.
template <class L>
L* new_flexible_load(int n, Span<Complex> powers, Objects<CyFlexibleParameter> parameters) {
  // count is the number of values the load takes: n - 1 for star, n for delta; a star load of n =
  // 4 reads three powers and three parameters.
  const Py_ssize_t count = values_of<L>(n);
  std::vector<FlexibleParameter*> list;
  // The engine gets raw pointers to the held FlexibleParameter objects; they stay valid because
  // the constructors below keep the parameters wrappers alive. A negative count runs the loop zero
  // times.
  for (Py_ssize_t i = 0; i < count; ++i) list.push_back(&parameters[i]);
  // The engine checks n first; for n >= 1 the count fits an int.
  return new L(n, powers.first(count), static_cast<int>(std::max<Py_ssize_t>(count, 0)), std::move(list));
}

/// The power drawn by each phase (star: n - 1 of them) or branch (delta: n).
template <class L>
ComplexResult powers_of(const L& load, int n) {
  // The size comes from the caller's n, not from the load, so a delta load asked with n = 3
  // returns three powers.
  const Py_ssize_t count = values_of<L>(n);
  ComplexResult powers(count);  // NumPy refuses a negative count
  load.get_powers(powers.data(), static_cast<int>(count));
  return powers;
}

template <class L>
void update_powers(L& load, Span<Complex> powers) {
  // The item count is the load's own current power count, so only that many leading items of the
  // array are passed, whatever the array's length.
  const auto count = static_cast<int>(load.powers().size());
  load.update_powers(powers.first(count), count);
}

}  // namespace

LFE_FAMILY(flexible) {
  constructor<CyControl>(
      params(String("t"), Double("u_min"), Double("u_down"), Double("u_up"), Double("u_max"),
             Double("alpha"), Double("epsilon")),
      [](const std::string& t, double u_min, double u_down, double u_up, double u_max, double alpha,
         double epsilon) { return new Control(t, u_min, u_down, u_up, u_max, alpha, epsilon); });
  constructor<CyProjection>(params(String("t"), Double("alpha"), Double("epsilon")),
                            [](const std::string& t, double alpha, double epsilon) {
                              return new Projection(t, alpha, epsilon);
                            });

  // The first three arguments must be CyControl, CyControl and CyProjection wrappers; the engine
  // receives the objects they hold by reference.
  constructor<CyFlexibleParameter>(
      params(Wrapper<CyControl>("control_p"), Wrapper<CyControl>("control_q"),
             Wrapper<CyProjection>("projection"), Double("s_max"), Double("q_min"),
             Double("q_max")),
      [](Control& control_p, Control& control_q, Projection& projection, double s_max,
         double q_min, double q_max) {
        return new FlexibleParameter(control_p, control_q, projection, s_max, q_min, q_max);
      });
  method<CyFlexibleParameter>("compute_power", params(Double("x"), DoubleComplex("s_th")),
                              [](FlexibleParameter& self, double x, Complex s_th) {
                                return self.compute_power(x, s_th);
                              });
  method<CyFlexibleParameter>(
      "update_parameters", params(Double("s_max"), Double("q_min"), Double("q_max")),
      [](FlexibleParameter& self, double s_max, double q_min, double q_max) {
        self.update_parameters(s_max, q_min, q_max);
      });

  // Keeps records the parameters array for this wrapper once construction succeeds, so the objects
  // whose pointers the engine receives stay alive until the load wrapper is deallocated.
  constructor<CyFlexibleLoad>(
      params(Int("n"), DoubleComplexArray("powers"), ObjectArray<CyFlexibleParameter>("parameters")),
      Keeps{"parameters"}, [](int n, Span<Complex> powers, Objects<CyFlexibleParameter> parameters) {
        return new_flexible_load<FlexibleLoad>(n, powers, parameters);
      });
  method<CyFlexibleLoad>("update_powers", params(DoubleComplexArray("powers")),
                         [](FlexibleLoad& self, Span<Complex> powers) { update_powers(self, powers); });
  // Only the star load gets the single-value update; it refuses a load with more than one phase
  // and writes the one value through update_powers.
  single_value_update<CyFlexibleLoad, FlexibleLoad>("update_power", "power", &FlexibleLoad::update_powers);
  method<CyFlexibleLoad>("get_powers", params(Int("n")),
                         [](FlexibleLoad& self, int n) { return powers_of(self, n); });

  // Same as the star constructor, except that a delta load of n ports reads n powers and n
  // parameters.
  constructor<CyDeltaFlexibleLoad>(
      params(Int("n"), DoubleComplexArray("powers"), ObjectArray<CyFlexibleParameter>("parameters")),
      Keeps{"parameters"}, [](int n, Span<Complex> powers, Objects<CyFlexibleParameter> parameters) {
        return new_flexible_load<DeltaFlexibleLoad>(n, powers, parameters);
      });
  method<CyDeltaFlexibleLoad>("update_powers", params(DoubleComplexArray("powers")),
                              [](DeltaFlexibleLoad& self, Span<Complex> powers) {
                                update_powers(self, powers);
                              });
  // Like the star get_powers, but the result count here is n, not n - 1.
  method<CyDeltaFlexibleLoad>("get_powers", params(Int("n")),
                              [](DeltaFlexibleLoad& self, int n) { return powers_of(self, n); });
}

}  // namespace lfe::py
