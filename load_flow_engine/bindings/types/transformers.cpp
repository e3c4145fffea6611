// The regulator and transformer types: CySingleVoltageRegulator, the transformer base
// CyTransformer with the methods every transformer has, and the three transformer kinds.
#include "bindings/kit.hpp"
#include "models/transformers/center_transformer.hpp"
#include "models/transformers/single_transformer.hpp"
#include "models/transformers/single_voltage_regulator.hpp"
#include "models/transformers/three_phase_transformer.hpp"

namespace lfe::py {

// Registers the Python-facing constructors and methods of the voltage regulator and the
// transformers, each lambda passing its arguments unchanged to the engine object. Methods declared
// on CyTransformer receive a TransformerBase reference, so they serve whichever transformer kind
// the wrapper holds, while the regulator has its own set. Each constructor returns a new engine
// object, which the wrapper stores at allocation and deletes when it is released.
LFE_FAMILY(transformers) {
  constructor<CySingleVoltageRegulator>(
      params(DoubleComplex("z2"), DoubleComplex("ym"), Double("u_ref"), Double("u_range"), Double("alpha"),
             Double("phi")),
      [](Complex z2, Complex ym, double u_ref, double u_range, double alpha, double phi) {
        return new SingleVoltageRegulator(z2, ym, u_ref, u_range, alpha, phi);
      });
  // Only z2, ym and u_ref are parameters here, so u_range, alpha and phi keep the values given to
  // the constructor as far as this method goes.
  method<CySingleVoltageRegulator>(
      "update_parameters", params(DoubleComplex("z2"), DoubleComplex("ym"), Double("u_ref")),
      [](SingleVoltageRegulator& regulator, Complex z2, Complex ym, double u_ref) {
        regulator.update_parameters(z2, ym, u_ref);
      });
  method<CySingleVoltageRegulator>("get_tap", params(),
                                   [](SingleVoltageRegulator& regulator) { return regulator.get_tap(); });
  // Returns the engine's result for the given u_out to Python, while get_tap above takes no
  // argument and reads the current tap.
  method<CySingleVoltageRegulator>(
      "compute_tap", params(Double("u_out")),
      [](SingleVoltageRegulator& regulator, double u_out) { return regulator.compute_tap(u_out); });

  method<CyTransformer>("update_transformer_parameters",
                        params(DoubleComplex("z2"), DoubleComplex("ym"), DoubleComplex("k")),
                        [](TransformerBase& transformer, Complex z2, Complex ym, Complex k) {
                          transformer.update_transformer_parameters(z2, ym, k);
                        });
  // Both computations take the same three arguments, uhv, ulv and sn, and hand the engine's return
  // value back to the caller.
  method<CyTransformer>("compute_open_circuit_parameters", params(Double("uhv"), Double("ulv"), Double("sn")),
                        [](TransformerBase& transformer, double uhv, double ulv, double sn) {
                          return transformer.compute_open_circuit_parameters(uhv, ulv, sn);
                        });
  method<CyTransformer>("compute_short_circuit_parameters", params(Double("uhv"), Double("ulv"), Double("sn")),
                        [](TransformerBase& transformer, double uhv, double ulv, double sn) {
                          return transformer.compute_short_circuit_parameters(uhv, ulv, sn);
                        });

  // Of the three transformer kinds, only this one takes port counts n1 and n2, the two winding
  // strings and a clock number, and its ratio k is real.
  constructor<CyThreePhaseTransformer>(
      params(Int("n1"), Int("n2"), String("whv"), String("wlv"), DoubleComplex("z2"), DoubleComplex("ym"),
             Double("k"), Int("clock")),
      [](int n1, int n2, const std::string& whv, const std::string& wlv, Complex z2, Complex ym, double k,
         int clock) { return new ThreePhaseTransformer(n1, n2, whv, wlv, z2, ym, k, clock); });
  // Here the ratio k is complex, as in update_transformer_parameters, whereas the three-phase and
  // CenterTransformer constructors take a real k.
  constructor<CySingleTransformer>(
      params(DoubleComplex("z2"), DoubleComplex("ym"), DoubleComplex("k")),
      [](Complex z2, Complex ym, Complex k) { return new SingleTransformer(z2, ym, k); });
  constructor<CyCenterTransformer>(
      params(DoubleComplex("z2"), DoubleComplex("ym"), Double("k")),
      [](Complex z2, Complex ym, double k) { return new CenterTransformer(z2, ym, k); });
}

}  // namespace lfe::py
