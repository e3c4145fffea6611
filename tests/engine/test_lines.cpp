/*
 * Checks the two line models against the matrix laws they follow. A simplified line takes its
 * admittance as the inverse of an impedance given row by row. A shunt line adds half of a shunt
 * admittance at each end, plus a ground port that takes back what those halves draw. The helpers
 * build each line from flat value lists, rebuild those lists as matrices, and hang fixed currents
 * on side 2. The tests cover currents computed from set potentials (numeric and taped), a backward
 * step that balances side 2 and derives side 1, a forward step that writes side-2 potentials and
 * returns its largest change, argument checks, parameter order, updates on bound lines, and a
 * small feeder where Newton and backward-forward must agree.
 */
#include "test_support.hpp"
#include "models/lines/shunt_line.hpp"
#include "models/lines/simplified_line.hpp"
#include "models/loads/power_load.hpp"
#include "models/nodes/bus.hpp"
#include "models/nodes/potential_ref.hpp"
#include "models/sources/voltage_source.hpp"
#include "solvers/backward_forward.hpp"
#include "solvers/newton.hpp"

#include <optional>

namespace {

using Values = std::vector<Complex>;
// The imaginary unit, used for the purely imaginary shunt admittance of the one-conductor shunt
// test.
const Complex kJ(0.0, 1.0);

// The count passed is the list's own length, so a list that is not n * n long reaches the
// constructor's check.
SimplifiedLine simplified(int n, const Values& z) { return SimplifiedLine(n, z.data(), z.size()); }
ShuntLine shunt(int n, const Values& y, const Values& z) { return ShuntLine(n, y.data(), y.size(), z.data(), z.size()); }

ComplexMatrix matrix(int n, const Values& v) { return Eigen::Map<const ComplexMatrix>(v.data(), n, n).transpose(); }

// A full, well-conditioned impedance and a symmetric shunt admittance of n conductors.
Values impedance(int n) {
  // Entry (i, j) has real part 1.1 + 0.1 i on the diagonal and 0.1 (i + 1) + 0.05 j off it, and
  // imaginary part 0.3 + 0.05 (i + 2 j). For n = 2 this gives [[1.1+0.3j, 0.15+0.4j], [0.2+0.35j,
  // 1.2+0.45j]], which is not symmetric.
  Values z;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) z.emplace_back(0.1 * (i + 1) + (i == j ? 1.0 : 0.05 * j), 0.3 + 0.05 * (i + 2 * j));
  return z;
}
Values admittance(int n) {
  // Off the diagonal an entry depends only on i + j, so the matrix is symmetric; for n = 2 both
  // off-diagonal entries are -1e-4 j.
  Values y;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) y.emplace_back(i == j ? 0.02 : 0.0, i == j ? 3e-4 : -1e-4 * (i + j));
  return y;
}

std::vector<double> pushed(Element& e) {
  std::vector<double> v;
  e.push_parameters(v);
  return v;
}

// The side-2 nodes of `line` each hold one port of a load drawing `loads`.
void load_side2(Branch& line, FixedCurrents& load, const Values& loads) {
  // Load port k gets its current, and then side-2 conductor k is joined to it. The false selects
  // side 2, as in the feeder test, where true joins the source's bus.
  std::vector<std::pair<int, int>> pairs;
  for (std::size_t k = 0; k < loads.size(); ++k) {
    pairs.emplace_back(static_cast<int>(k), static_cast<int>(k));
    load.ports[k].current = loads[k];
  }
  line.connect_side(load, pairs, false);
}

}  // namespace

// ---------------------------------------------------------------- simplified line

TEST(SimplifiedLine, OneConductorAdmittanceAndCurrents) {
  // Z = 1 + j inverts to Y = (1 - j) / 2 = 0.5 - 0.5 j. With V1 = 1 and V2 = 0, side 1 draws Y (V1
  // - V2) and side 2 draws its negative.
  auto line = simplified(1, {{1, 1}});
  expect_complex_near(line.y_line.own_value()(0, 0), {0.5, -0.5});
  set_potentials(line, {{1, 0}, {0, 0}});
  line.compute_currents(false);
  expect_complex_near(line.ports[0].current, {0.5, -0.5});
  expect_complex_near(line.ports[1].current, {-0.5, 0.5});
}

TEST(SimplifiedLine, AdmittanceIsTheInverseFlattenedRowByRow) {
  auto diagonal = simplified(2, {{2, 0}, {0, 0}, {0, 0}, {0, 4}});
  expect_matrix_near(diagonal.y_line.own_value(), matrix(2, {{0.5, 0}, {0, 0}, {0, 0}, {0, -0.25}}));

  const Values z = {{1, 2}, {0.5, 0.1}, {0.2, -0.3}, {3, 1}};
  auto full = simplified(2, z);
  const ComplexMatrix y = full.y_line.own_value();
  expect_matrix_near(y * matrix(2, z), ComplexMatrix::Identity(2, 2));
  const std::vector<double> v = pushed(full);
  ASSERT_EQ(v.size(), 8u);
  EXPECT_EQ(v, (std::vector<double>{y(0, 0).real(), y(0, 0).imag(), y(0, 1).real(), y(0, 1).imag(),
                                    y(1, 0).real(), y(1, 0).imag(), y(1, 1).real(), y(1, 1).imag()}));
}

TEST(SimplifiedLine, CurrentsFollowTheAdmittanceMatrix) {
  const Values z = impedance(3);
  auto line = simplified(3, z);
  set_potentials(line, {{230, 0}, {-115, -199}, {-115, 199}, {228, -1}, {-113, -197}, {-116, 197}});
  line.compute_currents(false);
  const ComplexMatrix zm = matrix(3, z);
  ComplexVector i1(3), dv(3);
  for (int k = 0; k < 3; ++k) {
    i1[k] = line.ports[k].current;
    dv[k] = line.get_port_potential(k) - line.get_port_potential(3 + k);
    expect_complex_near(line.ports[3 + k].current, -i1[k]);
  }
  expect_matrix_near(zm * i1, dv, 1e-9);  // Z I1 = V1 - V2

  // Equal potentials on both sides leave no difference to multiply, so every current is exactly
  // zero.
  set_potentials(line, {{5, 1}, {2, 2}, {0, -3}, {5, 1}, {2, 2}, {0, -3}});
  line.compute_currents(false);
  for (const Complex& c : port_currents(line)) EXPECT_EQ(c, Complex(0, 0));
}

TEST(SimplifiedLine, BadArgumentsAreRejectedBeforeAnythingChanges) {
  const Values z = {{1, 0}, {0, 0}, {0, 0}};
  EXPECT_THROW(simplified(0, z), std::invalid_argument);
  EXPECT_THROW(simplified(-1, z), std::invalid_argument);
  EXPECT_THROW(simplified(2, z), std::invalid_argument);  // 3 values for a 2 x 2 matrix
  EXPECT_THROW(SimplifiedLine(1, nullptr, 1), std::invalid_argument);

  auto line = simplified(2, {{1, 0}, {0, 0}, {0, 0}, {1, 0}});
  // Snapshot taken so that both rejected updates can be shown to leave the admittance as it was.
  const ComplexMatrix before = line.y_line.own_value();
  EXPECT_THROW(line.update_line_parameters(z.data(), 3), std::invalid_argument);
  EXPECT_THROW(line.update_line_parameters(nullptr, 4), std::invalid_argument);
  EXPECT_EQ(line.y_line.own_value(), before);
  // Values after the n*n needed are ignored.
  const Values longer = {{2, 0}, {0, 0}, {0, 0}, {2, 0}, {9, 9}};
  line.update_line_parameters(longer.data(), 5);
  expect_complex_near(line.y_line.own_value()(1, 1), {0.5, 0});
}

TEST(SimplifiedLine, SingularImpedanceGivesNonFiniteAdmittance) {
  // An all-zero impedance is not rejected; the admittance is formed anyway and holds non-finite
  // entries.
  auto line = simplified(2, Values(4, Complex(0, 0)));
  EXPECT_FALSE(line.y_line.own_value().allFinite());
}

TEST(SimplifiedLine, TapedCurrentsNeedBoundParameters) {
  // The taped law reads parameters bound by a tape, so with no ElementTape the call throws.
  auto line = simplified(1, {{1, 0}});
  EXPECT_THROW(line.compute_currents(true), std::logic_error);
}

TEST(SimplifiedLine, TapedLawAndJacobian) {
  auto line = simplified(2, {{0.3, 0.2}, {0.05, 0.01}, {0.04, 0.02}, {0.25, 0.3}});
  set_potentials(line, {{230, 1}, {-115, -199}, {229, -2}, {0, 0}});
  line.ports[3].connection->reference = true;  // a side-2 conductor on the reference node
  // The tape records the law with port 3's node as reference and compares its currents and
  // Jacobian with the numeric ones.
  ElementTape tape(line);
  tape.expect_matches_numeric();
}

TEST(SimplifiedLine, BackwardStepBalancesSideTwoAndMirrorsSideOne) {
  auto line = simplified(2, {{1, 0}, {0, 0}, {0, 0}, {1, 0}});
  FixedCurrents load(2);
  load_side2(line, load, {{2, 1}, {-1, 3}});
  // With Z = I, each side-2 port takes the negative of its load's current (2 + j becomes -2 - j),
  // and side 1 mirrors side 2: I1 = -I2.
  line.backward_step();
  expect_complex_near(line.ports[2].current, {-2, -1});
  expect_complex_near(line.ports[3].current, {1, -3});
  expect_complex_near(line.ports[0].current, {2, 1});
  expect_complex_near(line.ports[1].current, {-1, 3});
}

// Side-2 ports are balanced one after the other: of two on one node, the second sees
// the current the first has just written, and the node's balance holds.
TEST(Lines, BackwardStepWithTwoSideTwoPortsOnOneNode) {
  const Values z = {{0.3, 0.2}, {0.05, 0.01}, {0.04, 0.02}, {0.25, 0.3}};
  const Complex drawn(2, 1);
  std::vector<std::pair<const char*, std::unique_ptr<Branch>>> lines;
  lines.emplace_back("simplified", std::make_unique<SimplifiedLine>(2, z.data(), 4));
  lines.emplace_back("shunt", std::make_unique<ShuntLine>(2, admittance(2).data(), 4, z.data(), 4));
  for (auto& [name, line] : lines) {
    SCOPED_TRACE(name);
    FixedCurrents load(1);
    load.ports[0].current = drawn;
    // Both side-2 conductors join load port 0's node. The first port takes -(2 + j); the second
    // then finds the node already balanced and takes exactly 0.
    line->connect_side(load, {{0, 0}, {1, 0}}, false);
    line->backward_step();
    EXPECT_EQ(line->ports[2].current, -drawn);
    EXPECT_EQ(line->ports[3].current, Complex(0, 0));
  }
}

TEST(SimplifiedLine, ForwardStepWritesSideTwoAndReportsLargestChange) {
  const Values z = {{0.3, 0.2}, {0.05, 0.01}, {0.04, 0.02}, {0.25, 0.3}};
  auto line = simplified(2, z);
  set_potentials(line, {{230, 0}, {-115, -199}});
  line.ports[0].current = {10, -2};
  line.ports[1].current = {-4, 1};
  // w = V1 - Z I1, the side-2 potentials the forward step must write.
  const ComplexVector w = line.side_potentials<double>(1) - matrix(2, z) * line.side_currents(1);

  // Side 2 starts off by 3 + 4 j and by -j, so the step reports 5, the modulus of the larger miss.
  set_potentials(line, {{230, 0}, {-115, -199}, w[0] + Complex(3, 4), w[1] + Complex(0, -1)});
  ElementTape bound(line);  // the side-2 nodes now write through to a solver's entries
  EXPECT_NEAR(line.forward_step(), 5.0, 1e-9);
  for (int k = 0; k < 2; ++k) {
    // On a bound line the written potential shows both through get_value and as the node's own
    // value.
    const BoundComplex& node = line.ports[2 + k].connection->potential;
    expect_complex_near(node.get_value(), w[k], 1e-12);
    expect_complex_near(node.own_value(), w[k], 1e-12);
  }
  EXPECT_NEAR(line.forward_step(), 0.0, 1e-12);  // already consistent
  expect_complex_near(line.get_port_potential(2), w[0], 1e-12);
}

TEST(SimplifiedLine, UpdateOnBoundLineReachesSolverAndCurrents) {
  auto line = simplified(2, {{1, 0}, {0, 0}, {0, 0}, {1, 0}});
  set_potentials(line, {{1, 0}, {0, 1}, {0, 0}, {0, 0}});
  // Binding comes before the update, so the new impedance must reach the tape's parameters as well
  // as the line, matching what a fresh line built from z pushes.
  ElementTape bound(line);
  const Values z = {{0.3, 0.2}, {0.05, 0.01}, {0.04, 0.02}, {0.25, 0.3}};
  line.update_line_parameters(z.data(), z.size());
  auto fresh = simplified(2, z);
  EXPECT_EQ(bound.parameters(), pushed(fresh));
  line.compute_currents(false);
  // The fresh line gets the same side-1 potentials, so equal admittances must give equal currents.
  fresh.ports[0].connection->potential.set_value({1, 0});
  fresh.ports[1].connection->potential.set_value({0, 1});
  fresh.compute_currents(false);
  EXPECT_EQ(port_currents(line), port_currents(fresh));
}

// The forward step works on the impedance of the admittance the line reads at that
// step, whichever way the admittance last changed, and back again. Only the last entry
// of the admittance changes, so that a partial look at it misses the change.
TEST(SimplifiedLine, ForwardStepFollowsEveryChangeOfTheAdmittance) {
  // Only entry (1, 1) differs, 0.25 + 0.3 j against 0.45 + 0.2 j; the order z0, z1, z0 makes the
  // admittance change and then change back.
  const Values z0 = {{0.3, 0.2}, {0, 0}, {0, 0}, {0.25, 0.3}};
  const Values z1 = {{0.3, 0.2}, {0, 0}, {0, 0}, {0.45, 0.2}};
  using Change = std::function<void(SimplifiedLine&, const Values&)>;
  const Change update = [](SimplifiedLine& line, const Values& z) { line.update_line_parameters(z.data(), z.size()); };
  // Writes the new admittance straight into the solver's entries, bypassing
  // update_line_parameters; this needs a bound line.
  const Change solver_entries = [](SimplifiedLine& line, const Values& z) {
    ASSERT_TRUE(line.y_line.set_solver_value(matrix(2, z).inverse()));
  };
  struct Case {
    const char* name;
    bool bound;
    Change change;
  };
  for (const Case& c : {Case{"update, unbound", false, update}, Case{"update, bound", true, update},
                        Case{"solver's entries only", true, solver_entries}}) {
    SCOPED_TRACE(c.name);
    auto line = simplified(2, z0);
    set_potentials(line, {{230, 0}, {-115, -199}, {0, 0}, {0, 0}});
    line.ports[0].current = {10, -2};
    line.ports[1].current = {-4, 1};
    std::optional<ElementTape> bound;
    if (c.bound) bound.emplace(line);
    const Values* impedances[] = {&z0, &z1, &z0};
    for (int step = 0; step < 3; ++step) {
      const Values& z = *impedances[step];
      if (step > 0) c.change(line, z);
      line.forward_step();
      // After each step, side 2 must equal V1 - Z I1 for that step's impedance.
      const ComplexVector w = line.side_potentials<double>(1) - matrix(2, z) * line.side_currents(1);
      for (int k = 0; k < 2; ++k) expect_complex_near(line.get_port_potential(2 + k), w[k], 1e-9);
    }
  }
}

// ---------------------------------------------------------------- shunt line

TEST(ShuntLine, OneConductorMatricesAndCurrents) {
  // Y = 2 j and Z = 1 give A = D = 1 + j, B = 1, C = -1 + 2 j, y11 = y22 = inv(Z) + Y/2 = 1 + j,
  // y12 = y21 = -1, and each ground coefficient -Y/2 = -j.
  auto line = shunt(1, {2.0 * kJ}, {{1, 0}});
  expect_complex_near(line.a_matrix()(0, 0), {1, 1});
  expect_complex_near(line.b_matrix()(0, 0), {1, 0});
  expect_complex_near(line.c_matrix()(0, 0), {-1, 2});
  expect_complex_near(line.d_matrix()(0, 0), {1, 1});
  expect_complex_near(line.y11.own_value()(0, 0), {1, 1});
  expect_complex_near(line.y22.own_value()(0, 0), {1, 1});
  expect_complex_near(line.y12.own_value()(0, 0), {-1, 0});
  expect_complex_near(line.y21.own_value()(0, 0), {-1, 0});
  for (const Complex g : {line.yg.own_value()[0], line.y1g.own_value()(0, 0), line.y2g.own_value()(0, 0)})
    expect_complex_near(g, {0, -1});

  // With V1 = V2 = 1 and ground at 0, each side draws (1 + j) - 1 = j, and the ground port takes
  // -2 j back.
  set_potentials(line, {{1, 0}, {1, 0}, {0, 0}});
  line.compute_currents(false);
  expect_complex_near(line.ports[0].current, {0, 1});
  expect_complex_near(line.ports[1].current, {0, 1});
  expect_complex_near(line.ports[2].current, {0, -2});
}

TEST(ShuntLine, NoShuntAdmittanceIsTheSimplifiedLine) {
  const Values z = {{0.3, 0.2}, {0.05, 0.01}, {0.04, 0.02}, {0.25, 0.3}};
  // With no shunt admittance the blocks reduce to plus and minus inv(Z), A and D to I, and C to 0.
  // The currents must then equal a simplified line's, with the ground port carrying nothing.
  auto line = shunt(2, Values(4, Complex(0, 0)), z);
  const ComplexMatrix z_inv = matrix(2, z).inverse();
  expect_matrix_near(line.y11.own_value(), z_inv);
  expect_matrix_near(line.y22.own_value(), z_inv);
  expect_matrix_near(line.y12.own_value(), -z_inv);
  expect_matrix_near(line.y21.own_value(), -z_inv);
  for (const ComplexMatrix& g : {ComplexMatrix(line.yg.own_value()), line.y1g.own_value(), line.y2g.own_value()})
    expect_matrix_near(g, ComplexMatrix::Zero(2, 1));
  expect_matrix_near(line.a_matrix(), ComplexMatrix::Identity(2, 2));
  expect_matrix_near(line.d_matrix(), ComplexMatrix::Identity(2, 2));
  expect_matrix_near(line.c_matrix(), ComplexMatrix::Zero(2, 2));

  auto plain = simplified(2, z);
  for (Element* e : {static_cast<Element*>(&line), static_cast<Element*>(&plain)})
    set_potentials(*e, {{230, 0}, {-115, -199}, {229, -2}, {-114, -198}});
  line.compute_currents(false);
  plain.compute_currents(false);
  for (int k = 0; k < 4; ++k) expect_complex_near(line.ports[k].current, plain.ports[k].current, 1e-9);
  expect_complex_near(line.ports[4].current, {0, 0});
}

TEST(ShuntLine, CurrentsFollowThePiModel) {
  const int n = 3;
  const Values y = admittance(n), z = impedance(n);
  auto line = shunt(n, y, z);
  const ComplexMatrix ym = matrix(n, y), z_inv = matrix(n, z).inverse();
  expect_matrix_near(line.y11.own_value(), z_inv + 0.5 * ym, 1e-12);
  expect_matrix_near(line.y22.own_value(), z_inv + 0.5 * ym, 1e-12);
  expect_matrix_near(line.y12.own_value(), -z_inv, 1e-12);
  expect_matrix_near(line.y1g.own_value(), -0.5 * ym.rowwise().sum(), 1e-12);
  expect_matrix_near(line.y2g.own_value(), -0.5 * ym.rowwise().sum(), 1e-12);

  const Values v = {{230, 0}, {-115, -199}, {-115, 199}, {228, -1}, {-113, -197}, {-116, 197}, {1, 0.5}};
  // Moving every potential, ground included, by one offset must leave each current unchanged,
  // because each depends only on differences.
  const Complex shift(40, -7);
  std::vector<Complex> before;
  for (const Complex& offset : {Complex(0, 0), shift}) {
    for (int k = 0; k < 2 * n + 1; ++k) line.ports[k].connection->potential.set_value(v[k] + offset);
    line.compute_currents(false);
    Complex total(0, 0);
    for (const Complex& c : port_currents(line)) total += c;
    expect_complex_near(total, {0, 0}, 1e-9);  // symmetric Y: the three sides balance
    if (before.empty()) {
      before = port_currents(line);
      ComplexVector v1(n), v2(n);
      for (int k = 0; k < n; ++k) v1[k] = v[k], v2[k] = v[n + k];
      const ComplexVector ones = ComplexVector::Ones(n);
      // Side 1 of the pi model: the series part inv(Z) (V1 - V2) plus half the shunt admittance
      // acting against the ground port's potential v[2n].
      const ComplexVector i1 = z_inv * (v1 - v2) + 0.5 * ym * (v1 - v[2 * n] * ones);
      for (int k = 0; k < n; ++k) expect_complex_near(before[k], i1[k], 1e-9);
    } else {
      for (int k = 0; k < 2 * n + 1; ++k) expect_complex_near(line.ports[k].current, before[k], 1e-9);
    }
  }
}

// Whatever Y, the ground port takes back what the shunt halves draw, so the 2n + 1
// currents sum to zero, numeric and taped alike. A symmetric Y keeps its ground
// coefficients at minus half the row sums, to the last bit.
TEST(ShuntLine, PortCurrentsBalanceForAnyShuntAdmittance) {
  struct Case {
    const char* name;
    int n;
    Values y;
    bool symmetric;
  };
  const Case cases[] = {
      {"symmetric", 3,
       {{0.011, 0.047}, {-0.003, 0.012}, {0.0017, -0.0031},
        {-0.003, 0.012}, {0.013, 0.051}, {-0.0023, 0.0107},
        {0.0017, -0.0031}, {-0.0023, 0.0107}, {0.0131, 0.0417}},  // sums that depend on their order
       true},
      {"not symmetric", 2, {{0.01, 0.02}, {0.003, -0.004}, {-0.002, 0.01}, {0.02, 0.03}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto line = shunt(c.n, c.y, impedance(c.n));
    const ComplexMatrix ym = matrix(c.n, c.y);
    if (c.symmetric) {
      const ComplexVector row_sums = -0.5 * ym.rowwise().sum();
      EXPECT_EQ(line.yg.own_value(), row_sums);
    }
    // Balance needs minus half of each column sum: adding the shunt currents over all conductors
    // weights V_j by the sum of column j. This holds in both cases within rounding.
    expect_matrix_near(line.yg.own_value(), -0.5 * ym.colwise().sum().transpose(), 1e-15);

    const Values v = {{230, 0}, {-115, -199}, {-115, 199}, {228, -1}, {-113, -197}, {-116, 197}, {3, -2}};
    // The first 2 n values of v are the two sides' potentials, and the last goes to the ground
    // port at index 2 n.
    Values ports(v.begin(), v.begin() + 2 * c.n);
    ports.push_back(v.back());
    set_potentials(line, ports);
    ElementTape tape(line);
    const std::vector<double> taped = tape.taped();
    Complex taped_total(0, 0);
    // The tape lays each port's current out as real then imaginary part, so port k sits at 2k and
    // 2k + 1, and the ground port at 4 n.
    for (int k = 0; k < 2 * c.n + 1; ++k) taped_total += Complex(taped[2 * k], taped[2 * k + 1]);
    expect_complex_near(taped_total, {0, 0}, 1e-9);
    line.compute_currents(false);
    expect_complex_near(sum_of(port_currents(line)), {0, 0}, 1e-9);
    expect_complex_near(line.ports[2 * c.n].current, Complex(taped[4 * c.n], taped[4 * c.n + 1]), 1e-9);
  }
}

// A two-wire line with a shunt admittance that is not symmetric, its ground port on the
// reference node, feeding a power load: both solvers give the same potentials and line
// currents, and every node balances, the reference node included.
TEST(ShuntLine, NewtonAndBackwardForwardAgreeOnAShuntThatIsNotSymmetric) {
  // y is not symmetric while z is; conductor 1 of bus1, shared by the source and the reference, is
  // the reference node.
  const Values y = {{0.01, 0.02}, {0.003, -0.004}, {-0.002, 0.01}, {0.02, 0.03}};
  const Values z = {{0.3, 0.2}, {0.05, 0.01}, {0.05, 0.01}, {0.3, 0.2}};
  const Complex u(230, 0), s(8000, 2000), flat[] = {u, 0};
  const std::vector<std::pair<int, int>> two_wires = {{0, 0}, {1, 1}};
  Bus bus1(2, flat), bus2(2, flat);
  VoltageSource source(2, &u);
  PotentialRef reference;
  ShuntLine line(2, y.data(), 4, z.data(), 4);
  PowerLoad load(2, &s, 1);
  bus1.connect(source, two_wires);
  bus1.connect(reference, {{1, 0}});
  line.connect_side(bus1, two_wires, true);
  line.connect_side(bus2, two_wires, false);
  bus1.connect(line, {{1, 4}});  // the ground port on the reference node
  bus2.connect(load, two_wires);
  ElectricalNetwork network({&bus1, &source, &reference, &line, &bus2, &load});
  // Two reals per node with one node left out. These lead the solver's variables, and only they
  // are compared between solvers.
  const int potentials = 2 * (static_cast<int>(network.connections.size()) - 1);

  std::vector<Eigen::VectorXd> solutions;
  std::vector<std::vector<Complex>> line_currents;
  for (const bool newton : {true, false}) {
    SCOPED_TRACE(newton ? "Newton" : "backward-forward");
    std::unique_ptr<AbstractSolver> solver;
    if (newton)
      solver = std::make_unique<Newton>(&network, false);
    else
      solver = std::make_unique<BackwardForward>(&network);
    EXPECT_LE(solver->solve_load_flow(newton ? 20 : 200, 1e-12).residual, 1e-12);
    // Every node must balance under either solver, including the reference node where the ground
    // port's current lands.
    for (const auto& node : network.connections) expect_complex_near(node->sum_currents(), {0, 0}, 1e-8);
    solutions.push_back(solver->variables.head(potentials));
    line_currents.push_back(port_currents(line));
  }
  EXPECT_LE((solutions[0] - solutions[1]).cwiseAbs().maxCoeff(), 1e-8);
  for (int k = 0; k < 5; ++k) expect_complex_near(line_currents[0][k], line_currents[1][k], 1e-8);
}

TEST(ShuntLine, ParametersArePushedInOrder) {
  auto line = shunt(3, admittance(3), impedance(3));
  // Four 3 x 3 blocks and three vectors of 3 make 45 complex entries, that is 90 doubles.
  EXPECT_EQ(pushed(line).size(), 90u);
  // Block b (from 1) holds b - bj in every entry: y11, y12, y21, y22 (3 x 3 each), then
  // the ground coefficients yg, y2g and y1g (3 each).
  const std::vector<BoundMatrix*> matrices = {&line.y11, &line.y12, &line.y21, &line.y22};
  for (int b = 0; b < 4; ++b) matrices[b]->set_value(ComplexMatrix::Constant(3, 3, Complex(b + 1, -(b + 1))));
  line.yg.set_value(ComplexVector::Constant(3, Complex(5, -5)));
  line.y2g.set_value(ComplexMatrix::Constant(3, 1, Complex(6, -6)));
  line.y1g.set_value(ComplexMatrix::Constant(3, 1, Complex(7, -7)));
  std::vector<double> expected;
  // Blocks 1 to 4 hold nine entries and blocks 5 to 7 hold three; each entry is pushed as real
  // part then imaginary part.
  for (int b = 1; b <= 7; ++b)
    for (int entry = 0; entry < (b <= 4 ? 9 : 3); ++entry) expected.insert(expected.end(), {double(b), -double(b)});
  EXPECT_EQ(pushed(line), expected);
}

TEST(ShuntLine, BadArgumentsAreRejectedBeforeAnythingChanges) {
  const Values four(4, Complex(1, 0)), three(3, Complex(1, 0));
  EXPECT_THROW(shunt(0, four, four), std::invalid_argument);
  EXPECT_THROW(shunt(2, three, four), std::invalid_argument);
  EXPECT_THROW(shunt(2, four, three), std::invalid_argument);
  EXPECT_THROW(ShuntLine(1, nullptr, 1, four.data(), 4), std::invalid_argument);

  auto line = shunt(2, admittance(2), impedance(2));
  // Both failing updates are checked against these snapshots, so a rejected call must change
  // neither the parameters nor A.
  const std::vector<double> before = pushed(line);
  const ComplexMatrix a = line.a_matrix();
  EXPECT_THROW(line.update_line_parameters(four.data(), 4, three.data(), 3), std::invalid_argument);
  EXPECT_THROW(line.update_line_parameters(three.data(), 3, four.data(), 4), std::invalid_argument);
  EXPECT_EQ(pushed(line), before);
  EXPECT_EQ(ComplexMatrix(line.a_matrix()), a);
  EXPECT_THROW(line.compute_currents(true), std::logic_error);  // not bound yet
}

TEST(ShuntLine, SingularImpedanceKeepsTransmissionMatricesFinite) {
  auto line = shunt(2, admittance(2), Values(4, Complex(0, 0)));
  // Z = 0 has no inverse, so the admittance blocks hold non-finite entries, yet the transmission
  // matrices must stay finite.
  EXPECT_FALSE(line.y11.own_value().allFinite());
  EXPECT_TRUE(line.a_matrix().allFinite() && line.b_matrix().allFinite() && line.c_matrix().allFinite() &&
              line.d_matrix().allFinite());
}

TEST(ShuntLine, TapedLawAndJacobian) {
  for (const bool grounded : {false, true}) {
    auto line = shunt(2, admittance(2), impedance(2));
    set_potentials(line, {{230, 1}, {-115, -199}, {229, -2}, {-114, -197}, {0.5, 0.2}});
    // Run once with the ground port's node free and once with it as reference.
    line.ports[4].connection->reference = grounded;
    ElementTape tape(line);
    tape.expect_matches_numeric();
  }
}

TEST(ShuntLine, BackwardStepSeveralConductors) {
  auto line = shunt(2, admittance(2), impedance(2));
  FixedCurrents load(2);
  load_side2(line, load, {{2, 1}, {-1, 3}});
  set_potentials(load, {{229, -2}, {-114, -197}});
  line.backward_step();
  ComplexVector i2(2), v2(2);
  i2 << Complex(-2, -1), Complex(1, -3);
  v2 << Complex(229, -2), Complex(-114, -197);
  // Side 1 follows I1 = C V2 - D I2, with I2 the side-2 port currents; the ground port then closes
  // the balance of all 2 n + 1 ports.
  const ComplexVector i1 = line.c_matrix() * v2 - line.d_matrix() * i2;
  for (int k = 0; k < 2; ++k) {
    expect_complex_near(line.ports[2 + k].current, i2[k]);
    expect_complex_near(line.ports[k].current, i1[k]);
  }
  expect_complex_near(line.ports[4].current, -i1.sum() - i2.sum());
}

TEST(ShuntLine, BackwardStepOneConductor) {
  auto line = shunt(1, {{0.01, 0.02}}, {{0.3, 0.2}});
  FixedCurrents load(1);
  load_side2(line, load, {{1, 0}});
  set_potentials(load, {{229, -2}});
  ElementTape bound(line);
  line.backward_step();
  // I2 = -1 turns -D I2 into D, so i1 = C V2 + D; the ground port takes 1 - i1 so that the three
  // currents sum to zero.
  const Complex i1 = line.c_matrix()(0, 0) * Complex(229, -2) + line.d_matrix()(0, 0);
  expect_complex_near(line.ports[1].current, {-1, 0});
  expect_complex_near(line.ports[0].current, i1);
  expect_complex_near(line.ports[2].current, Complex(1, 0) - i1);
}

TEST(ShuntLine, ForwardStepSeveralConductors) {
  auto line = shunt(2, admittance(2), impedance(2));
  set_potentials(line, {{230, 0}, {-115, -199}});
  line.ports[0].current = {10, -2};
  line.ports[1].current = {-4, 1};
  // W = A V1 - B I1. Side 2 starts 2 j and -6 + 8 j away, moduli 2 and 10, so the step reports 10.
  const ComplexVector w = line.a_matrix() * line.side_potentials<double>(1) - line.b_matrix() * line.side_currents(1);
  set_potentials(line, {{230, 0}, {-115, -199}, w[0] + Complex(0, 2), w[1] + Complex(-6, 8)});
  ElementTape bound(line);
  EXPECT_NEAR(line.forward_step(), 10.0, 1e-9);
  for (int k = 0; k < 2; ++k) {
    expect_complex_near(line.ports[2 + k].connection->potential.get_value(), w[k]);
    expect_complex_near(line.ports[2 + k].connection->potential.own_value(), w[k]);
  }
  EXPECT_NEAR(line.forward_step(), 0.0, 1e-12);
}

// One conductor: the error is the larger part difference; bound, the new potential goes
// to the solver's entry only; unbound or on the reference node, the node's own value.
TEST(ShuntLine, ForwardStepOneConductor) {
  struct Case {
    const char* name;
    bool bind;
    bool reference;
  };
  for (const Case& c : {Case{"bound", true, false}, Case{"unbound", false, false}, Case{"reference", false, true}}) {
    SCOPED_TRACE(c.name);
    auto line = shunt(1, {{0, 0}}, {{2, 0}});  // A = 1, B = 2: W = V1 - 2 I1
    // On the reference node the old potential is 0, so the miss is the full 8.
    const Complex old = c.reference ? Complex(0, 0) : Complex(7, -4);
    set_potentials(line, {{10, 0}, old});
    line.ports[1].connection->reference = c.reference;
    std::unique_ptr<ElementTape> bound;
    if (c.bind) bound = std::make_unique<ElementTape>(line);
    line.ports[0].current = {1, 0};
    const Complex w(8, 0);
    EXPECT_DOUBLE_EQ(line.forward_step(), c.reference ? 8.0 : 4.0);  // |1+4j| would be 4.12
    const BoundComplex& node = line.ports[1].connection->potential;
    if (c.bind) {
      EXPECT_EQ(node.get_value(), w);
      EXPECT_EQ(node.own_value(), old);
    } else {
      EXPECT_EQ(node.own_value(), w);
      // The node's own value takes w even on the reference node, while the port still reads 0
      // there.
      EXPECT_EQ(line.get_port_potential(1), c.reference ? Complex(0, 0) : w);
    }
  }
}

TEST(ShuntLine, UpdateOnBoundLineReachesSolverAndSteps) {
  auto line = shunt(2, admittance(2), impedance(2));
  ElementTape bound(line);
  const Values y = {{0.01, 0.002}, {0, -0.001}, {0, -0.001}, {0.01, 0.002}};
  const Values z = {{0.3, 0.2}, {0.05, 0.01}, {0.04, 0.02}, {0.25, 0.3}};
  // The line is bound before the update, so the new values must reach the tape and the
  // transmission matrices alike, measured against a fresh line built from y and z.
  line.update_line_parameters(y.data(), y.size(), z.data(), z.size());
  auto fresh = shunt(2, y, z);
  EXPECT_EQ(bound.parameters(), pushed(fresh));
  EXPECT_EQ(ComplexMatrix(line.c_matrix()), ComplexMatrix(fresh.c_matrix()));
  EXPECT_EQ(ComplexMatrix(line.d_matrix()), ComplexMatrix(fresh.d_matrix()));
  FixedCurrents load(2), fresh_load(2);
  load_side2(line, load, {{2, 1}, {-1, 3}});
  load_side2(fresh, fresh_load, {{2, 1}, {-1, 3}});
  // Equal C and D must give equal backward steps from the same load currents.
  line.backward_step();
  fresh.backward_step();
  EXPECT_EQ(port_currents(line), port_currents(fresh));
}
