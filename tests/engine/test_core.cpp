/*
 * Tests the element core and the Branch sides through two minimal elements: Probe, which draws a
 * fixed current on each port, and ProbeBranch, which draws none. Each port starts on a node of its
 * own, and connecting elements merges nodes so that the calling element's node survives and the
 * joined ports keep their joining order. The tests check what merges, disconnects and destruction
 * leave on a node, how reference nodes read zero, and that a call which breaks a precondition
 * throws before it changes anything. The last tests check how a branch splits its ports into two
 * sides and closes a short side's currents.
 */
#include <gtest/gtest.h>

#include "models/core/branch.hpp"

#include <numeric>

namespace {

// A concrete element that draws given currents: enough to exercise the core.
class Probe : public ElementImpl<Probe> {
 public:
  using ElementImpl::ElementImpl;
  // Port k draws a real current of k + 1, in the AD field or the plain one. Node sums then tell
  // which ports a node still lists: a port 0 and a port 1 on one node sum to 1 + 2 = 3.
  void compute_currents(bool ad) override {
    for (std::size_t k = 0; k < ports.size(); ++k) {
      if (ad)
        ports[k].ad_current = ADComplex(ADScalar(double(k + 1)), ADScalar(0.0));
      else
        ports[k].current = Complex(double(k + 1), 0.0);
    }
  }
};

class ProbeBranch : public Branch {
 public:
  using Branch::Branch;
  // Draws nothing, so the branch tests see only the currents that set_side_currents writes.
  void compute_currents(bool) override {}
};

std::vector<Complex> potentials(std::initializer_list<Complex> values) { return values; }

/// The ports a node lists, in its order.
std::vector<Port*> listed(const Connection& node) { return {node.ports.begin(), node.ports.end()}; }

}  // namespace

TEST(ElementCore, NewElementHasOneNodePerPort) {
  auto pots = potentials({{1, 2}, {3, 4}, {5, 6}});
  Probe e(3, pots.data());
  for (int k = 0; k < 3; ++k) {
    const Connection& node = *e.ports[k].connection;
    EXPECT_EQ(listed(node), std::vector<Port*>{&e.ports[k]});
    EXPECT_FALSE(node.reference);
    EXPECT_FALSE(node.potential.bound());
    EXPECT_EQ(e.get_port_potential(k), pots[k]);
    EXPECT_EQ(e.get_port_current(k), Complex(0, 0));
  }
  EXPECT_NE(e.ports[0].connection, e.ports[1].connection);
  Probe plain(2);
  EXPECT_EQ(plain.get_port_potential(1), Complex(0, 0));
}

// b's node is merged into a's, then c's into that same node. All three ports end on a's node,
// listed a, b, c, and c reads a's initial potential.
TEST(ElementCore, ConnectChainKeepsFirstNodeAndJoiningOrder) {
  Complex pa(1, 0), pb(2, 0), pc(3, 0);
  Probe a(1, &pa), b(1, &pb), c(1, &pc);
  a.connect(b, {{0, 0}});
  b.connect(c, {{0, 0}});
  auto node = a.ports[0].connection;
  EXPECT_EQ(b.ports[0].connection, node);
  EXPECT_EQ(c.ports[0].connection, node);
  EXPECT_EQ(listed(*node), (std::vector<Port*>{&a.ports[0], &b.ports[0], &c.ports[0]}));
  EXPECT_EQ(c.get_port_potential(0), pa);
}

TEST(ElementCore, ConnectOnSameNodeChangesNothing) {
  // Joining ports 0 and 1 first puts them on one node, so the connect below crosses ports that
  // already share a node.
  Probe a(2, potentials({{4, 1}, {5, 2}}).data());
  a.connect_ports(std::vector<int>{0, 1}.data(), 2);
  auto node = a.ports[0].connection;
  node->reference = true;
  const auto before = listed(*node);
  // Both pairs already share the node, so the list, the reference flag and port 0's initial
  // potential 4+j1 must all survive without duplicate entries.
  a.connect(a, {{0, 1}, {1, 0}});
  EXPECT_EQ(a.ports[1].connection, node);
  EXPECT_EQ(listed(*node), before);
  EXPECT_TRUE(node->reference);
  EXPECT_EQ(node->potential.own_value(), Complex(4, 1));
}

// The merged node keeps b's reference flag. Both ports then read zero in the plain and the AD
// fields, whatever a's initial 5+j5.
TEST(ElementCore, MergeKeepsReferenceFlag) {
  Complex pa(5, 5);
  Probe a(1, &pa), b(1);
  b.ports[0].connection->reference = true;
  a.connect(b, {{0, 0}});
  EXPECT_TRUE(a.ports[0].connection->reference);
  EXPECT_EQ(a.get_port_potential(0), Complex(0, 0));
  EXPECT_EQ(b.get_port_potential(0), Complex(0, 0));
  EXPECT_EQ(a.ports[0].get_ad_potential(), ADComplex(0.0, 0.0));
}

TEST(ElementCore, ConnectPortsKeepsNodeOfFirstListedPort) {
  auto pots = potentials({{1, 0}, {2, 0}, {3, 0}});
  Probe a(3, pots.data());
  const int order[] = {2, 0, 1};
  // All three ports join port 2's node, so port 0 reads port 2's potential 3, and the list follows
  // the order given.
  a.connect_ports(order, 3);
  EXPECT_EQ(a.get_port_potential(0), pots[2]);
  EXPECT_EQ(listed(*a.ports[2].connection), (std::vector<Port*>{&a.ports[2], &a.ports[0], &a.ports[1]}));
  // An empty list changes nothing; a single index is only checked.
  Probe b(2);
  b.connect_ports(order, 0);
  const int one[] = {1};
  b.connect_ports(one, 1);
  EXPECT_NE(b.ports[0].connection, b.ports[1].connection);
  const int bad[] = {5};
  EXPECT_THROW(b.connect_ports(bad, 1), std::out_of_range);
}

// a's port 0 and b's port 0 each draw 1, so the shared node sums to 2. Once b is disconnected,
// only a's 1 is left, yet b still reads the node's potential.
TEST(ElementCore, DisconnectLeavesBalanceButKeepsReading) {
  Complex pa(7, 1);
  Probe a(2, std::vector<Complex>{pa, pa}.data()), b(1), c(2);
  a.connect(b, {{0, 0}});
  auto node = a.ports[0].connection;
  a.compute_currents(false);
  b.compute_currents(false);
  EXPECT_EQ(node->sum_currents(), Complex(2, 0));
  b.disconnect();
  EXPECT_EQ(node->sum_currents(), Complex(1, 0));
  EXPECT_EQ(b.get_port_potential(0), pa);
  // A later merge of that node does not move the disconnected port.
  c.connect(a, {{1, 0}});
  EXPECT_EQ(c.ports[1].connection, a.ports[0].connection);
  EXPECT_EQ(b.ports[0].connection, node);
  EXPECT_NE(node, a.ports[0].connection);
}

TEST(ElementCore, MergedAwayNodeListsNoPorts) {
  // A network built before a merge still holds the merged-away node: through it, the
  // ports of elements destroyed since must not be reached.
  Probe a(1);
  // Holding the node keeps it alive after a leaves it.
  const auto held = a.ports[0].connection;
  {
    Probe y(1), z(1);
    a.connect(y, {{0, 0}});
    // z's node survives this merge, so every port moves off `held` and its list empties.
    z.connect(a, {{0, 0}});
    EXPECT_EQ(a.ports[0].connection, z.ports[0].connection);
    EXPECT_TRUE(held->ports.empty());
  }
  // y and z are gone; `held` lists none of their ports, so summing it touches no destroyed port.
  EXPECT_EQ(held->sum_currents(), Complex(0, 0));
  EXPECT_EQ(listed(*a.ports[0].connection), (std::vector<Port*>{&a.ports[0]}));
}

TEST(ElementCore, EmptyNodeSumsToZero) {
  Probe a(1);
  a.disconnect();
  EXPECT_EQ(a.ports[0].connection->sum_currents(), Complex(0, 0));
}

TEST(ElementCore, DestroyedElementLeavesSurvivingNodes) {
  Probe a(1);
  {
    Probe b(1);
    a.connect(b, {{0, 0}});
  }
  // Destroying b removes its port from the node it shared with a.
  EXPECT_EQ(listed(*a.ports[0].connection), (std::vector<Port*>{&a.ports[0]}));
}

TEST(ElementCore, ReadsHonourSizesAndReference) {
  auto pots = potentials({{1, 1}, {2, 2}});
  Probe a(2, pots.data());
  a.ports[1].connection->reference = true;
  Complex out[3] = {{9, 9}, {9, 9}, {9, 9}};
  // A count of 0 writes nothing, so out[0] keeps its 9+j9.
  a.get_potentials(0, out);
  EXPECT_EQ(out[0], Complex(9, 9));
  a.get_potentials(2, out);
  EXPECT_EQ(out[0], pots[0]);
  // Port 1 is on the reference node and reads zero.
  EXPECT_EQ(out[1], Complex(0, 0));
  a.compute_currents(false);
  a.get_currents(2, out);
  EXPECT_EQ(out[1], Complex(2, 0));
}

TEST(ElementCore, PreconditionBreachesThrowAndChangeNothing) {
  Probe a(2), b(1);
  auto a0 = a.ports[0].connection, b0 = b.ports[0].connection;
  Complex out[4];
  struct Case {
    const char* name;
    std::function<void()> call;
    bool index_error;
  };
  // Out-of-range port indices throw out_of_range. A wrong count for get_potentials or get_currents
  // throws invalid_argument.
  const Case cases[] = {
      {"connect: this port", [&] { a.connect(b, {{0, 0}, {2, 0}}); }, true},
      {"connect: other port", [&] { a.connect(b, {{0, 0}, {0, 1}}); }, true},
      {"connect: negative", [&] { a.connect(b, {{-1, 0}}); }, true},
      {"get_potentials", [&] { a.get_potentials(3, out); }, false},
      {"get_currents", [&] { a.get_currents(-1, out); }, false},
      {"get_port_potential", [&] { a.get_port_potential(2); }, true},
      {"get_port_current", [&] { a.get_port_current(-1); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.index_error)
      EXPECT_THROW(c.call(), std::out_of_range);
    else
      EXPECT_THROW(c.call(), std::invalid_argument);
  }
  // connect checks every pair before it joins any, so the valid pair {0, 0} was not joined either.
  EXPECT_EQ(a.ports[0].connection, a0);  // the valid pair before the bad one was not joined
  EXPECT_EQ(b.ports[0].connection, b0);
  EXPECT_EQ(a0->ports.size(), 1u);
}

TEST(ElementCore, DefaultStepsAndNodeEquations) {
  Probe a(2);
  a.ports[0].current = Complex(3, 3);
  // The default backward_step throws this message and leaves the port currents as they were.
  EXPECT_THROW(
      {
        try {
          a.backward_step();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "2 No backward-forward method has been defined for this element");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_EQ(a.ports[0].current, Complex(3, 3));
  // The default forward_step reports an error of 0.
  EXPECT_EQ(a.forward_step(), 0.0);

  // Node variables and the balance equation; none for the reference node.
  Complex p(1.5, -2.5);
  Probe b(1, &p);
  std::vector<double> values;
  // A node pushes its potential as two doubles, the real part first.
  b.ports[0].connection->push_variables(values);
  EXPECT_EQ(values, (std::vector<double>{1.5, -2.5}));
  b.compute_currents(true);
  ADVector residuals(3);
  int index = 0;
  b.ports[0].connection->push_equations(residuals, index);
  EXPECT_EQ(index, 2);
  // The balance equation is the sum of the node's currents, split into real and imaginary parts.
  // Probe's single port draws 1, so the real residual is 1.
  EXPECT_EQ(CppAD::Value(residuals[0]), 1.0);
  // Only one residual slot is left for the node's two, so the call throws and leaves the index at
  // 2.
  EXPECT_THROW(b.ports[0].connection->push_equations(residuals, index), std::out_of_range);
  EXPECT_EQ(index, 2);
  b.ports[0].connection->reference = true;
  values.clear();
  b.ports[0].connection->push_variables(values);
  // A reference node pushes neither variables nor equations.
  b.ports[0].connection->push_equations(residuals, index);
  EXPECT_TRUE(values.empty());
  EXPECT_EQ(index, 2);
}

// ---- Branch sides ----

TEST(BranchCore, SidesSplitPorts) {
  ProbeBranch b(2, 3);
  EXPECT_EQ(b.nb_ports(), 5);
  EXPECT_EQ(b.ports1, (std::vector<Port*>{&b.ports[0], &b.ports[1]}));
  EXPECT_EQ(b.ports2, (std::vector<Port*>{&b.ports[2], &b.ports[3], &b.ports[4]}));
  // A third count of 1 gives 5 ports, but side 2 ends at port 3, so port 4 belongs to neither
  // side.
  ProbeBranch s(2, 2, 1);
  EXPECT_EQ(s.nb_ports(), 5);
  EXPECT_EQ(s.ports2.back(), &s.ports[3]);
}

TEST(BranchCore, ConnectSideJoinsOtherElementsNode) {
  ProbeBranch b(1, 1);
  auto pots = potentials({{0, 0}, {4, 4}});
  Probe other(2, pots.data());
  // With false, the pair joins side 2's port 0 (the branch's port 1) with other's port 1.
  b.connect_side(other, {{0, 1}}, false);
  EXPECT_EQ(b.ports2[0]->connection, other.ports[1].connection);
  EXPECT_EQ(b.get_port_potential(1), pots[1]);
  // With true, the pair names side 1's port 1, but side 1 has only one port.
  EXPECT_THROW(b.connect_side(other, {{1, 0}}, true), std::out_of_range);
  EXPECT_THROW(b.connect_side(other, {{0, 2}}, true), std::out_of_range);
}

TEST(BranchCore, SetSideCurrentsClosesShortSide) {
  ProbeBranch b(3, 2);
  const Complex a(1, 2), c(3, -1);
  // Side 1 has 3 ports but gets 2 currents, so its last port takes -(a + c). Side 2 has exactly 2
  // ports and takes them as given.
  b.set_side_currents<double>(ComplexVector{{a, c}}, ComplexVector{{a, c}});
  EXPECT_EQ(b.ports[0].current, a);
  EXPECT_EQ(b.ports[1].current, c);
  EXPECT_EQ(b.ports[2].current, -(a + c));
  EXPECT_EQ(b.ports[4].current, c);  // full-length side: nothing closed
  b.set_side_currents<double>(ComplexVector(0), ComplexVector(0));
  EXPECT_EQ(b.ports[2].current, Complex(0, 0));
  EXPECT_EQ(b.ports[4].current, Complex(0, 0));
  // A 4-entry vector does not fit side 1's 3 ports.
  EXPECT_THROW(b.set_side_currents<double>(ComplexVector(4), ComplexVector(0)), std::invalid_argument);

  ADComplexVector ad(1);
  ad[0] = ADComplex(2.0, 1.0);
  // A single AD current 2+j: the closing ports of both sides read its negation, -2 and -j.
  b.set_side_currents<ADScalar>(ad, ad);
  EXPECT_EQ(CppAD::Value(b.ports[2].ad_current.real()), -2.0);
  EXPECT_EQ(CppAD::Value(b.ports[4].ad_current.imag()), -1.0);
}

TEST(BranchCore, SideReadsAndLimits) {
  ProbeBranch b(2, 1);
  Probe ref(1);
  ref.ports[0].connection->reference = true;
  Complex p(3, 3);
  b.ports[0].connection->potential.set_value(p);
  b.connect_side(ref, {{1, 0}}, true);
  // Side 1's second port is on the reference node and reads zero.
  auto v = b.side_potentials<double>(1);
  EXPECT_EQ(v[0], p);
  EXPECT_EQ(v[1], Complex(0, 0));
  auto ad = b.side_potentials<ADScalar>(1);
  // The AD reference potential is a constant, so it adds nothing to a tape.
  EXPECT_TRUE(CppAD::Constant(ad[1].real()));
  EXPECT_THROW(b.side_potentials<double>(3), std::out_of_range);
  Complex out1[2], out2[1];
  // The counts must match the side sizes, 2 and 1.
  EXPECT_THROW(b.get_side_potentials(3, 1, out1, out2), std::invalid_argument);
  EXPECT_THROW(b.get_side_currents(2, 2, out1, out2), std::invalid_argument);
  b.get_side_potentials(2, 1, out1, out2);
  EXPECT_EQ(out1[0], p);
}
