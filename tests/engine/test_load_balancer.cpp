/*
 * Checks the load balancer against its closed form. Z is the 3×3 matrix with D on the diagonal and
 * O off it, and its inverse maps the phase-to-neutral voltages to the three phase currents. The
 * fourth port carries minus their sum. The tests cover balanced and equal voltage sets, a neutral
 * on the reference node, inner currents, the pushed and bound matrix, the taped law, an unbound
 * matrix, and a singular Z.
 */
#include "test_support.hpp"

#include "models/loads/load_balancer.hpp"

namespace {

// Rebuilds the expected entries of Z from the constructor arguments. For the first case k = 2, so
// D = z2 + 1.25 / ym and O = -0.5 / ym.
struct Balancer {
  Complex z2, ym;
  double k;
  Complex d() const { return z2 + (1.0 + 1.0 / (k * k)) / ym; }
  Complex o() const { return -1.0 / (k * ym); }
};

const Balancer kCases[] = {
    {{0.1, 0.05}, {0.02, -0.01}, 2.0},
    {{0.3, 0.2}, {0.5, -0.25}, 1.0},  // k = 1: D = z2 + 2 / ym, O = -1 / ym
};

}  // namespace

TEST(LoadBalancer, ClosedFormCurrents) {
  for (const Balancer& b : kCases) {
    SCOPED_TRACE(b.k);
    LoadBalancer load(b.z2, b.ym, b.k);
    ASSERT_EQ(load.nb_ports(), 4);
    const Complex neutral(3, -2);

    // Equal potentials everywhere: no current at all.
    set_potentials(load, {neutral, neutral, neutral, neutral});
    load.compute_currents(false);
    for (const Complex& c : port_currents(load)) EXPECT_EQ(c, Complex(0, 0));

    // Balanced phase-to-neutral voltages: U_i / (D - O) each, no neutral current.
    const std::vector<Complex> u = {polar_deg(230, 0), polar_deg(230, 120), polar_deg(230, -120)};
    set_potentials(load, {neutral + u[0], neutral + u[1], neutral + u[2], neutral});
    load.compute_currents(false);
    // Row i of Z times U is D U_i + O (U_j + U_k), which equals (D - O) U_i because a balanced set
    // sums to zero.
    for (int i = 0; i < 3; ++i) expect_complex_near(load.ports[i].current, u[i] / (b.d() - b.o()), 1e-10);
    EXPECT_LT(std::abs(load.ports[3].current), 1e-10 * std::abs(load.ports[0].current));

    // Three equal voltages U0: U0 / (D + 2 O) each, the neutral -3 U0 / (D + 2 O).
    set_potentials(load, {neutral + u[0], neutral + u[0], neutral + u[0], neutral});
    // The backward step yields the same law as compute_currents. With all three voltages equal to
    // U0, each row of Z times U is (D + 2 O) U0.
    load.backward_step();
    for (int i = 0; i < 3; ++i) expect_complex_near(load.ports[i].current, u[0] / (b.d() + 2.0 * b.o()), 1e-10);
    expect_complex_near(load.ports[3].current, -3.0 * u[0] / (b.d() + 2.0 * b.o()), 1e-10);
    EXPECT_EQ(load.forward_step(), 0.0);
  }
}

TEST(LoadBalancer, NeutralOnReferenceReadsZero) {
  LoadBalancer load(kCases[0].z2, kCases[0].ym, kCases[0].k);
  const Complex u(230, 0);
  // The neutral's 40 + 40j is ignored once its node is the reference, so all three phase voltages
  // are 230 and the equal-voltage formula applies.
  set_potentials(load, {u, u, u, {40, 40}});
  load.ports[3].connection->reference = true;
  load.compute_currents(false);
  const Balancer& b = kCases[0];
  expect_complex_near(load.ports[0].current, u / (b.d() + 2.0 * b.o()), 1e-10);
}

TEST(LoadBalancer, InnerCurrentsAreThePhasePorts) {
  LoadBalancer load(kCases[0].z2, kCases[0].ym, kCases[0].k);
  Complex out[4] = {{9, 9}, {9, 9}, {9, 9}, {9, 9}};
  // A buffer of 4 receives only the three phase currents, so out[3] keeps its 9 + 9j.
  load.get_inner_currents(out, 4);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(out[i], Complex(0, 0));  // nothing computed yet
  EXPECT_EQ(out[3], Complex(9, 9));
  set_potentials(load, {{230, 0}, {0, 230}, {-100, 0}, {1, 1}});
  load.compute_currents(false);
  load.get_inner_currents(out, 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(out[i], load.ports[i].current);
  EXPECT_THROW(load.get_inner_currents(out, 2), std::invalid_argument);
}

TEST(LoadBalancer, MatrixIsAParameterAndTheInverseOfZ) {
  const Balancer& b = kCases[0];
  LoadBalancer load(b.z2, b.ym, b.k);
  std::vector<double> pushed;
  load.push_parameters(pushed);
  // The admittance matrix is pushed as nine complex entries, row by row, real part first.
  ASSERT_EQ(pushed.size(), 18u);
  ComplexMatrix y(3, 3), z(3, 3);
  for (int i = 0; i < 9; ++i) y(i / 3, i % 3) = Complex(pushed[2 * i], pushed[2 * i + 1]);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) z(i, j) = i == j ? b.d() : b.o();
  // The pushed matrix times Z must be the identity, so the element stores Y = Z⁻¹.
  EXPECT_LT((y * z - ComplexMatrix::Identity(3, 3)).norm(), 1e-12);

  Eigen::VectorXd values = Eigen::VectorXd::Zero(20);
  ADVector ad(20);
  int index = 1;
  // Binding takes the 18 entries starting at index 1.
  load.bind_parameters(ad, values, index);
  EXPECT_EQ(index, 19);
  // Bound, the law reads the solver's entries.
  values.setZero();
  set_potentials(load, {{230, 0}, {0, 0}, {0, 0}, {0, 0}});
  load.compute_currents(false);
  // With every bound entry zeroed, Y is zero and a 230 V phase draws nothing.
  EXPECT_EQ(load.ports[0].current, Complex(0, 0));
}

TEST(LoadBalancer, TapedLawEqualsNumericWithMatchingJacobian) {
  for (const Balancer& b : kCases) {
    LoadBalancer load(b.z2, b.ym, b.k);
    const std::vector<Complex> v = {polar_deg(231, 2), polar_deg(226, -118), polar_deg(236, 121), {3, -1}};
    set_potentials(load, v);
    ElementTape taped(load);
    // Four nodes give 8 potential entries, followed by the 18 matrix entries.
    EXPECT_EQ(taped.values.size(), 8 + 18);
    taped.expect_matches_numeric();
    std::mt19937 rng(5);
    for (int draw = 0; draw < 5; ++draw) {
      set_entries(taped.values, 0, perturbed(v, rng));
      taped.expect_matches_numeric();
    }
  }
}

TEST(LoadBalancer, UnboundMatrixTapesAsItsOwnValue) {
  LoadBalancer load(kCases[0].z2, kCases[0].ym, kCases[0].k);
  set_potentials(load, {{230, 0}, {0, 230}, {-100, 0}, {1, 1}});
  // Bind the node potentials only, as AD constants holding their values.
  Eigen::VectorXd values(8);
  ADVector ad(8);
  for (int k = 0; k < 4; ++k) {
    const Complex v = load.ports[k].get_potential();
    values[2 * k] = v.real();
    values[2 * k + 1] = v.imag();
    ad[2 * k] = v.real();
    ad[2 * k + 1] = v.imag();
  }
  int index = 0;
  // Only the connections are bound, so the matrix stays unbound.
  for (Port& p : load.ports) p.connection->bind_variables(ad, values, index);
  // The AD current values must equal the numeric ones, so the unbound matrix enters the tape as
  // constants holding the element's own values.
  load.compute_currents(true);
  load.compute_currents(false);
  for (int i = 0; i < 4; ++i)
    expect_complex_near(Complex(CppAD::Value(load.ports[i].ad_current.real()),
                         CppAD::Value(load.ports[i].ad_current.imag())),
                 load.ports[i].current);
}

TEST(LoadBalancer, SingularImpedanceGivesNonFiniteCurrentsWithoutError) {
  // k = 1, ym = 1: D = z2 + 2 and O = -1, so z2 = -3 makes every entry of Z equal.
  LoadBalancer load(Complex(-3, 0), Complex(1, 0), 1.0);
  set_potentials(load, {{230, 0}, {0, 230}, {-100, 0}, {0, 0}});
  // k = 1 and ym = 1 give D = -3 + 2 = -1 and O = -1. Solving this singular Z does not throw, and
  // the currents come out non-finite.
  EXPECT_NO_THROW(load.compute_currents(false));
  const Complex c = load.ports[0].current;
  EXPECT_FALSE(std::isfinite(c.real()) && std::isfinite(c.imag()));
}
