#include "test_support.hpp"

#include "models/nodes/bus.hpp"
#include "models/nodes/potential_ref.hpp"
#include "models/switches/open_switch.hpp"
#include "models/switches/switch.hpp"

namespace {
const std::vector<std::pair<int, int>> kStraight2 = {{0, 0}, {1, 1}};
}  // namespace

TEST(Switches, SwitchCurrentsLeaveSide2AsTheyEnterSide1) {
  Switch sw(2);
  std::vector<double> values;
  sw.push_variables(values);
  EXPECT_EQ(values, std::vector<double>(4, 0.0));
  const Complex i[2] = {{3, -1}, {-2, 5}};
  for (int k = 0; k < 2; ++k) sw.currents[k].set_value(i[k]);
  sw.compute_currents(false);
  Complex side1[2], side2[2];
  sw.get_side_currents(2, 2, side1, side2);
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(side1[k], i[k]);
    EXPECT_EQ(side2[k], -i[k]);
  }
}

TEST(Switches, SwitchTiesEachConductorsSides) {
  // Two buses joined by a switch, the upstream one's neutral on the reference: the switch
  // equations hold when each side-2 potential equals its side-1 potential.
  const Complex pots[4] = {{230, 0}, {-115, -200}, {-115, 200}, {0, 0}};
  Bus upstream(4, pots), downstream(4, nullptr);
  Switch sw(4);
  PotentialRef ref;
  sw.connect_side(upstream, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}, true);
  sw.connect_side(downstream, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}, false);
  ref.connect(upstream, {{0, 3}});
  TapedCircuit c({&upstream, &sw, &downstream, &ref});
  ASSERT_EQ(c.variables.size(), 2 * (3 + 4) + 2 * 4);
  EXPECT_GT(c.residuals().cwiseAbs().maxCoeff(), 100.0);  // side 2 still at 0
  downstream.initialize_potentials(pots, 4);
  c.expect_solution();

  // Residuals: the balance of each non-reference node in order of first appearance (the
  // upstream bus's three phases, then the downstream bus's four wires), then the switch's
  // equations V1_i - V2_i.
  const Complex i[4] = {{10, 1}, {20, 2}, {30, 3}, {-60, -6}};
  const Complex shifted[4] = {{229, 0}, {-114, -198}, {-116, 197}, {1, -1}};
  for (int k = 0; k < 4; ++k) sw.currents[k].set_value(i[k]);
  downstream.initialize_potentials(shifted, 4);
  std::vector<Complex> expected = {i[0], i[1], i[2], -i[0], -i[1], -i[2], -i[3]};
  for (int k = 0; k < 4; ++k) expected.push_back(pots[k] - shifted[k]);
  const Eigen::VectorXd r = c.residuals();
  for (int k = 0; k < 11; ++k) EXPECT_EQ(Complex(r[2 * k], r[2 * k + 1]), expected[k]) << "residual pair " << k;
  // The reference node takes what the switch's neutral carries.
  c.network.compute_currents();
  EXPECT_EQ(ref.get_current(), i[3]);
}

TEST(Switches, SwitchBackwardStepPassesTheSide2DrawUpstream) {
  Switch sw(2);
  Bus upstream(2, nullptr), load(2, nullptr), extra(1, nullptr);
  sw.connect_side(upstream, kStraight2, true);
  sw.connect_side(load, kStraight2, false);
  extra.connect(load, {{0, 1}});
  load.ports[0].current = Complex(1, 2);
  load.ports[1].current = Complex(3, 0);
  extra.ports[0].current = Complex(0, 4);
  upstream.ports[0].current = Complex(50, 50);  // at side 1: not part of the draw
  sw.backward_step();
  const Complex drawn[2] = {{1, 2}, {3, 4}};
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(sw.ports2[k]->current, -drawn[k]);
    EXPECT_EQ(sw.ports1[k]->current, drawn[k]);
  }
}

TEST(Switches, ForwardStepCopiesSide1ToSide2OnlyWhenClosed) {
  const Complex pots[3] = {{230, 1}, {-115, -200}, {7, 7}};
  const Complex far[3] = {{1, 1}, {2, 2}, {3, 3}};
  for (bool closed : {true, false}) {
    SCOPED_TRACE(closed);
    std::unique_ptr<Branch> sw;
    if (closed)
      sw = std::make_unique<Switch>(3);
    else
      sw = std::make_unique<OpenSwitch>(3);
    Bus upstream(3, pots), downstream(3, far);
    PotentialRef ref;
    sw->connect_side(upstream, {{0, 0}, {1, 1}, {2, 2}}, true);
    sw->connect_side(downstream, {{0, 0}, {1, 1}, {2, 2}}, false);
    ref.connect(upstream, {{0, 2}});
    // Side 2's first node is bound: the copy reaches the solver's entries too.
    Eigen::VectorXd x = Eigen::VectorXd::Zero(2);
    int index = 0;
    downstream.ports[0].connection->bind_variables(x.cast<ADScalar>(), x, index);
    x << far[0].real(), far[0].imag();

    // The step reports the largest move of a side-2 node: 230 - 1 on the first.
    EXPECT_EQ(sw->forward_step(), closed ? 229.0 : 0.0);
    const Complex expected[3] = {pots[0], pots[1], {0, 0}};  // port 2 of side 1 is the reference
    for (int k = 0; k < 3; ++k) EXPECT_EQ(downstream.get_port_potential(k), closed ? expected[k] : far[k]);
    EXPECT_EQ(downstream.ports[0].connection->potential.own_value(), closed ? pots[0] : far[0]);
    EXPECT_EQ(x[0], closed ? pots[0].real() : far[0].real());
    EXPECT_EQ(sw->forward_step(), 0.0);  // nothing left to move
  }
}

TEST(Switches, OpenSwitchCarriesNothingAndImposesNothing) {
  OpenSwitch sw(4);
  EXPECT_EQ(sw.n1(), 4);
  EXPECT_EQ(sw.n2(), 4);
  expect_draws_nothing(sw);
}

TEST(Switches, RegionBreachesChangeNothing) {
  Switch sw(2);
  expect_short_vectors_rejected(sw, 4, sw.currents[0]);
}
