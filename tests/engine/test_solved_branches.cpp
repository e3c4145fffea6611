// Networks with transformers, a four-wire shunt line and a voltage regulator, solved
// by Newton with realistic distribution values.
#include <gtest/gtest.h>

#include "models/lines/shunt_line.hpp"
#include "models/lines/simplified_line.hpp"
#include "models/loads/power_load.hpp"
#include "models/nodes/bus.hpp"
#include "models/nodes/ground.hpp"
#include "models/nodes/potential_ref.hpp"
#include "models/sources/voltage_source.hpp"
#include "models/transformers/center_transformer.hpp"
#include "models/transformers/single_voltage_regulator.hpp"
#include "models/transformers/three_phase_transformer.hpp"
#include "solvers/newton.hpp"
#include "test_support.hpp"

#include <cmath>

namespace {

const double kPi = std::acos(-1.0);
const double kSqrt3 = std::sqrt(3.0);
using Pairs = std::vector<std::pair<int, int>>;
const Pairs kThreeWires = {{0, 0}, {1, 1}, {2, 2}};
const Pairs kFourWires = {{0, 0}, {1, 1}, {2, 2}, {3, 3}};
const Pairs kTwoWires = {{0, 0}, {1, 1}};

/// Phase k of a balanced positive-sequence set, turned by `shift` degrees.
Complex phase(int k, double magnitude, double shift = 0.0) {
  return std::polar(magnitude, (shift - 120.0 * k) * kPi / 180.0);
}

/// The power entering an element through all its ports, sum of V conj(I).
Complex power_into(const Element& e) {
  Complex s(0, 0);
  for (const Port& p : e.ports) s += p.get_potential() * std::conj(p.current);
  return s;
}

double degrees(const Complex& z) { return std::arg(z) * 180.0 / kPi; }

}  // namespace

// 20 kV source, 160 kVA Dyn11 transformer (vsc 4 %, psc 2350 W, p0 460 W, i0 2.3 %),
// 300 m of four-wire cable to unbalanced star and delta loads. The LV neutral and the
// cable's ground port are earthed at the reference.
struct DistributionFeeder {
  static constexpr double kUhv = 20000, kUlv = 400;
  DistributionFeeder()
      : hv_flat{phase(0, kUhv / kSqrt3), phase(1, kUhv / kSqrt3), phase(2, kUhv / kSqrt3), 0},
        // Dyn11: the LV side leads the HV side by 30 degrees.
        lv_flat{phase(0, kUlv / kSqrt3, 30), phase(1, kUlv / kSqrt3, 30), phase(2, kUlv / kSqrt3, 30), 0},
        hv_bus(4, hv_flat),
        lv_bus(4, lv_flat),
        load_bus(4, lv_flat),
        source(4, hv_flat),
        transformer(3, 4, "D", "y", {0.01469, 0.0372}, {3.83e-7, -3.04e-6}, kUlv / (kSqrt3 * kUhv), 11),
        cable(4, test_support::symmetric_matrix(4, {0, 4.7e-5}, {0, -1.2e-5}).data(), 16,
              test_support::symmetric_matrix(4, {0.0618, 0.024}, {0, 0.012}).data(), 16),
        star_load(4, std::vector<Complex>{{20e3, 5e3}, {12e3, 3e3}, {5e3, 1e3}}.data(), 3),
        delta_load(3, std::vector<Complex>{{8e3, 2e3}, {0, 0}, {4e3, -1e3}}.data(), 3) {
    hv_bus.connect(source, kFourWires);
    hv_bus.connect(hv_reference, {{3, 0}});
    transformer.connect_side(hv_bus, kThreeWires, true);
    transformer.connect_side(lv_bus, kFourWires, false);
    lv_bus.connect(earth, {{3, 0}});
    earth.connect(lv_reference, {{0, 0}});
    cable.connect_side(lv_bus, kFourWires, true);
    cable.connect_side(load_bus, kFourWires, false);
    earth.connect(cable, {{0, 8}});
    load_bus.connect(star_load, kFourWires);
    load_bus.connect(delta_load, kThreeWires);
  }
  ElectricalNetwork network() {
    return ElectricalNetwork({&hv_bus, &source, &hv_reference, &transformer, &lv_bus, &earth, &lv_reference,
                              &cable, &load_bus, &star_load, &delta_load});
  }
  Complex hv_flat[4], lv_flat[4];
  Bus hv_bus, lv_bus, load_bus;
  VoltageSource source;
  PotentialRef hv_reference, lv_reference;
  ThreePhaseTransformer transformer;
  Ground earth;
  ShuntLine cable;
  PowerLoad star_load;
  DeltaPowerLoad delta_load;
};

TEST(SolvedBranches, Dyn11FeedingACableBalancesPower) {
  DistributionFeeder f;
  ElectricalNetwork network = f.network();
  Newton solver(&network, true);
  const SolveResult result = solver.solve_load_flow(20, 1e-8);
  ASSERT_LE(result.residual, 1e-8);
  EXPECT_LT(result.iterations, 10);

  const Complex delivered = -power_into(f.source);
  const Complex drawn = power_into(f.star_load) + power_into(f.delta_load);
  const Complex losses = power_into(f.transformer) + power_into(f.cable);
  EXPECT_NEAR(std::abs(delivered - (drawn + losses)), 0.0, 1e-6 * std::abs(delivered));
  const Complex requested = Complex(37e3, 9e3) + Complex(12e3, 1e3);
  EXPECT_NEAR(std::abs(drawn - requested), 0.0, 1e-6 * std::abs(requested));
  // Copper, iron and cable losses: positive and a few percent of the load.
  EXPECT_GT(losses.real(), 460.0);
  EXPECT_LT(losses.real(), 0.05 * drawn.real());

  // The LV phases lead the HV phases by 30 degrees, less the angle of the voltage drop.
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const Complex u_lv = f.lv_bus.get_port_potential(k) - f.lv_bus.get_port_potential(3);
    const double shift = std::remainder(degrees(u_lv) - degrees(f.hv_bus.get_port_potential(k)), 360.0);
    EXPECT_GT(shift, 27.0);
    EXPECT_LE(shift, 30.0);
    EXPECT_GT(std::abs(u_lv), 215.0);
    EXPECT_LT(std::abs(u_lv), DistributionFeeder::kUlv / kSqrt3);
  }
}

// A change of ratio or of the loads between two solves reloads the tape's parameters:
// the re-solve lands where a solver built afresh on the changed network does.
TEST(SolvedBranches, ResolveAfterParameterChangesMatchesAFreshSolver) {
  DistributionFeeder f;
  ElectricalNetwork network = f.network();
  Newton solver(&network, true);
  ASSERT_LE(solver.solve_load_flow(20, 1e-8).residual, 1e-8);
  const double before = std::abs(f.load_bus.get_port_potential(0) - f.load_bus.get_port_potential(3));

  const double k = 1.025 * DistributionFeeder::kUlv / (kSqrt3 * DistributionFeeder::kUhv);
  f.transformer.update_transformer_parameters({0.01469, 0.0372}, {3.83e-7, -3.04e-6}, k);
  const std::vector<Complex> powers = {{10e3, 2e3}, {15e3, 4e3}, {9e3, 0}};
  f.star_load.update_powers(powers.data(), 3);
  ASSERT_LE(solver.solve_load_flow(20, 1e-8).residual, 1e-8);
  const double after = std::abs(f.load_bus.get_port_potential(0) - f.load_bus.get_port_potential(3));
  EXPECT_GT(after, before + 0.02 * 230);  // a 2.5 % higher ratio and a lighter phase a

  const Eigen::VectorXd resolved = solver.variables;
  Newton fresh(&network, false);
  ASSERT_LE(fresh.solve_load_flow(20, 1e-8).residual, 1e-8);
  EXPECT_LT((fresh.variables - resolved).lpNorm<Eigen::Infinity>(), 1e-7);
}

// A 230 V regulator behind a single-phase line: whether the source is high or low, the
// output settles near the reference, on the characteristic. The output bus starts at its
// nominal voltage (from the source's voltage, the steep characteristic sends plain
// Newton steps from one end of the tap range to the other).
TEST(SolvedBranches, RegulatorHoldsItsOutputNearTheReference) {
  const double u_ref = 230, u_range = 0.1, alpha = 100;
  for (const double u_source : {246.0, 216.0}) {
    SCOPED_TRACE(u_source);
    const Complex flat[2] = {u_source, 0}, nominal[2] = {u_ref, 0};
    const Complex u = u_source;
    const std::vector<Complex> z = {{0.1, 0.04}, {0, 0}, {0, 0}, {0.1, 0.04}};
    const Complex s(4000, 1000);
    Bus source_bus(2, flat), input_bus(2, flat), output_bus(2, nominal);
    VoltageSource source(2, &u);
    PotentialRef reference;
    SimplifiedLine line(2, z.data(), 4);
    SingleVoltageRegulator regulator({0.01, 0.02}, {0, 0}, u_ref, u_range, alpha, 0.0);
    PowerLoad load(2, &s, 1);
    source_bus.connect(source, kTwoWires);
    source_bus.connect(reference, {{1, 0}});
    line.connect_side(source_bus, kTwoWires, true);
    line.connect_side(input_bus, kTwoWires, false);
    regulator.connect_side(input_bus, kTwoWires, true);
    regulator.connect_side(output_bus, kTwoWires, false);
    output_bus.connect(load, kTwoWires);
    ElectricalNetwork network({&source_bus, &source, &reference, &line, &input_bus, &regulator, &output_bus, &load});
    Newton solver(&network, true);
    ASSERT_LE(solver.solve_load_flow(30, 1e-8).residual, 1e-8);

    const double u_in = std::abs(input_bus.get_port_potential(0) - input_bus.get_port_potential(1));
    const double u_out = std::abs(output_bus.get_port_potential(0) - output_bus.get_port_potential(1));
    EXPECT_GT(std::abs(u_in - u_ref), 0.04 * u_ref);  // the input is well off the reference
    EXPECT_LT(std::abs(u_out - u_ref), 0.015 * u_ref);
    EXPECT_NEAR(regulator.get_tap(), regulator.compute_tap(u_out), 1e-8);  // the tap equation's residual
    EXPECT_EQ(regulator.get_tap(), solver.variables[solver.get_nb_variables() - 1]);
    EXPECT_EQ(regulator.get_tap() > 1.0, u_source < u_ref);
    const Complex v_load = load.get_port_potential(0) - load.get_port_potential(1);
    EXPECT_NEAR(std::abs(v_load * std::conj(load.get_port_current(0)) - s), 0.0, 1e-6 * std::abs(s));
  }
}

// A 25 kVA, 7.2 kV / 2 x 120 V centre-tapped transformer with equal loads on both halves:
// the two outer ends stand symmetric about the centre, which carries no current.
TEST(SolvedBranches, CenterTappedTransformerGivesSymmetricHalfVoltages) {
  const Complex hv_flat[2] = {7200, 0}, lv_flat[3] = {120, -120, 0};
  const Complex u_hv = 7200, s(5000, 1500);
  Bus hv_bus(2, hv_flat), lv_bus(3, lv_flat);
  VoltageSource source(2, &u_hv);
  PotentialRef hv_reference, lv_reference;
  CenterTransformer transformer({0.025, 0.038}, {1.35e-6, -4.6e-6}, 240.0 / 7200);
  PowerLoad half_a(2, &s, 1), half_b(2, &s, 1);
  hv_bus.connect(source, kTwoWires);
  hv_bus.connect(hv_reference, {{1, 0}});
  transformer.connect_side(hv_bus, kTwoWires, true);
  transformer.connect_side(lv_bus, {{0, 0}, {1, 1}, {2, 2}}, false);
  lv_bus.connect(lv_reference, {{2, 0}});
  lv_bus.connect(half_a, {{0, 0}, {2, 1}});
  lv_bus.connect(half_b, {{1, 0}, {2, 1}});
  ElectricalNetwork network({&hv_bus, &source, &hv_reference, &transformer, &lv_bus, &lv_reference, &half_a, &half_b});
  Newton solver(&network, true);
  ASSERT_LE(solver.solve_load_flow(20, 1e-8).residual, 1e-8);

  const Complex va = lv_bus.get_port_potential(0), vb = lv_bus.get_port_potential(1);
  EXPECT_NEAR(std::abs(va + vb), 0.0, 1e-9 * std::abs(va));
  EXPECT_GT(std::abs(va), 114.0);  // a drop of a few percent below 120 V
  EXPECT_LT(std::abs(va), 120.0);
  EXPECT_NEAR(std::abs(transformer.get_port_current(4)), 0.0, 1e-9);
  EXPECT_NEAR(std::abs(va * std::conj(half_a.get_port_current(0)) - s), 0.0, 1e-6 * std::abs(s));
}
