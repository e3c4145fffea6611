#include "test_support.hpp"

#include "models/nodes/bus.hpp"
#include "models/nodes/delta_potential_ref.hpp"
#include "models/nodes/ground.hpp"
#include "models/nodes/potential_ref.hpp"

#include <cmath>
#include <limits>

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Equal, NaN matching NaN.
bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Binds the potentials of the given nodes to consecutive entries of `values`.
void bind_nodes(std::initializer_list<Connection*> nodes, Eigen::VectorXd& values) {
  const ADVector ad = values.cast<ADScalar>();
  int index = 0;
  for (Connection* node : nodes) node->bind_variables(ad, values, index);
}
}  // namespace

TEST(Nodes, BusGroundAndPotentialRefDrawNothing) {
  const Complex pots[3] = {{1, 1}, {2, 2}, {3, 3}};
  Bus bus(3, pots);
  Ground ground;
  PotentialRef ref;
  for (Element* e : std::initializer_list<Element*>{&bus, &ground, &ref}) {
    expect_draws_nothing(*e);
    EXPECT_EQ(e->forward_step(), 0.0);
  }
  EXPECT_EQ(ground.nb_ports(), 1);
  EXPECT_FALSE(ground.ports[0].connection->reference);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(bus.get_port_potential(k), pots[k]);
}

TEST(Nodes, InitializePotentialsWritesNodesAndBoundVariables) {
  const Complex start[3] = {{1, 0}, {2, 0}, {3, 0}};
  Bus bus(3, start);
  Eigen::VectorXd x = Eigen::VectorXd::Zero(4);
  bind_nodes({bus.ports[0].connection.get(), bus.ports[1].connection.get()}, x);
  PotentialRef ref;
  bus.connect(ref, {{2, 0}});

  const Complex next[4] = {{4, 1}, {5, 2}, {6, 3}, {99, 99}};  // the fourth value is ignored
  bus.initialize_potentials(next, 4);
  EXPECT_EQ(bus.get_port_potential(0), next[0]);
  EXPECT_EQ(x[2], 5.0);
  EXPECT_EQ(x[3], 2.0);
  EXPECT_EQ(bus.ports[1].connection->potential.own_value(), next[1]);  // a later solver starts there
  // The reference node takes the value as its own but still reads 0.
  EXPECT_EQ(bus.ports[2].connection->potential.own_value(), next[2]);
  EXPECT_EQ(bus.get_port_potential(2), Complex(0, 0));

  // Of two ports on one node, the last one sets it.
  Bus shared(2, start);
  const int both[] = {0, 1};
  shared.connect_ports(both, 2);
  shared.initialize_potentials(next, 2);
  EXPECT_EQ(shared.get_port_potential(0), next[1]);
}

TEST(Nodes, ShortPotentialArraysAreRejectedBeforeAnyChange) {
  const Complex pots[3] = {{1, 0}, {2, 0}, {3, 0}};
  EXPECT_THROW(Bus(3, pots, 2), std::invalid_argument);
  Bus bus(3, pots, 3);
  const Complex next[2] = {{7, 7}, {8, 8}};
  EXPECT_THROW(bus.initialize_potentials(next, 2), std::invalid_argument);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(bus.get_port_potential(k), pots[k]);
}

TEST(Nodes, PotentialRefKeepsItsNodeTheReference) {
  // Whichever node survives the merge, the merged node is the reference.
  for (bool ref_survives : {true, false}) {
    SCOPED_TRACE(ref_survives);
    const Complex pots[2] = {{230, 0}, {5, 5}};
    Bus bus(2, pots);
    PotentialRef ref;
    if (ref_survives)
      ref.connect(bus, {{0, 1}});
    else
      bus.connect(ref, {{1, 0}});
    Bus other(1, pots);
    other.connect(bus, {{0, 1}});  // a later merge into another node keeps the flag too
    EXPECT_TRUE(other.ports[0].connection->reference);
    EXPECT_EQ(bus.get_port_potential(1), Complex(0, 0));
    EXPECT_EQ(bus.get_port_potential(0), pots[0]);
    std::vector<double> values;
    other.ports[0].connection->push_variables(values);
    EXPECT_TRUE(values.empty());
  }
}

TEST(Nodes, PotentialRefCurrentIsTheSumAtItsNode) {
  PotentialRef alone;
  EXPECT_EQ(alone.get_current(), Complex(0, 0));

  PotentialRef ref;
  Bus a(1, nullptr), b(2, nullptr);
  ref.connect(a, {{0, 0}});
  ref.connect(b, {{0, 1}});
  a.ports[0].current = Complex(1, 2);
  b.ports[1].current = Complex(3, -5);
  b.ports[0].current = Complex(100, 100);  // on another node
  EXPECT_EQ(ref.get_current(), Complex(4, -3));

  // The forward step leaves the node's own value at 0 and reports no error.
  ref.ports[0].connection->potential.set_value(Complex(8, 8));
  EXPECT_EQ(ref.forward_step(), 0.0);
  EXPECT_EQ(ref.ports[0].connection->potential.own_value(), Complex(0, 0));
}

TEST(Nodes, DeltaPotentialRefForwardStepCentresPotentials) {
  struct Case {
    const char* name;
    std::vector<Complex> start;
    double error;  // NaN: expect NaN
    std::vector<Complex> after;
  };
  const Case cases[] = {
      {"real", {1, 2, 6}, 9.0, {-2, -1, 3}},
      {"imaginary part larger", {{1, 1}, {2, 3}}, 4.0, {{-0.5, -1}, {0.5, 1}}},
      {"NaN imaginary part reports NaN", {1, {2, kNaN}, 6}, kNaN, {{-2, kNaN}, {-1, kNaN}, {3, kNaN}}},
      {"NaN real part reports NaN", {{kNaN, 0}, {0, 1}}, kNaN, {{kNaN, -0.5}, {kNaN, 0.5}}},
      {"no port", {}, 0.0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = static_cast<int>(c.start.size());
    DeltaPotentialRef ref(n);
    for (int k = 0; k < n; ++k) ref.ports[k].connection->potential.set_value(c.start[k]);
    const double error = ref.forward_step();
    if (std::isnan(c.error))
      EXPECT_TRUE(std::isnan(error));
    else
      EXPECT_EQ(error, c.error);
    for (int k = 0; k < n; ++k) {
      const Complex v = ref.get_port_potential(k);
      EXPECT_TRUE(same(v.real(), c.after[k].real()) && same(v.imag(), c.after[k].imag()))
          << "port " << k << ": " << v;
    }
  }
}

TEST(Nodes, DeltaPotentialRefForwardStepReadsPresentPotentials) {
  DeltaPotentialRef ref(3);
  ref.ports[0].connection->potential.set_value(1);
  const int shared[] = {0, 1};
  ref.connect_ports(shared, 2);
  // Port 2's node is bound: the solver's entry (4) counts, not its own value (7).
  ref.ports[2].connection->potential.set_value(7);
  Eigen::VectorXd x(2);
  bind_nodes({ref.ports[2].connection.get()}, x);
  x << 4, 0;
  // Sum 6, mean 2: port 0 moves the shared node to -1, port 1 reads -1 and moves it to -3.
  EXPECT_EQ(ref.forward_step(), 6.0);
  EXPECT_EQ(ref.get_port_potential(0), Complex(-3, 0));
  EXPECT_EQ(ref.get_port_potential(2), Complex(2, 0));
  EXPECT_EQ(x[0], 2.0);
}

TEST(Nodes, DeltaPotentialRefCurrentAndEquation) {
  DeltaPotentialRef ref(3);
  EXPECT_EQ(ref.get_current(), Complex(0, 0));
  TapedCircuit c({&ref});
  ASSERT_EQ(c.variables.size(), 3 * 2 + 2);
  ASSERT_TRUE(c.residuals().allFinite());  // one equation per variable

  // Potentials 1, -1, 0 and no current solve it; potentials 1, 2, 6 leave a sum of 9.
  const Complex solved[3] = {1, -1, 0};
  for (int k = 0; k < 3; ++k) ref.ports[k].connection->potential.set_value(solved[k]);
  c.expect_solution();
  const Complex unbalanced[3] = {1, 2, 6};
  for (int k = 0; k < 3; ++k) ref.ports[k].connection->potential.set_value(unbalanced[k]);
  const Eigen::VectorXd r = c.residuals();
  EXPECT_EQ(r[6], 9.0);
  EXPECT_EQ(r[7], 0.0);

  // The current variable enters at port 0 only.
  ref.current.set_value(Complex(2, -1));
  ref.compute_currents(false);
  EXPECT_EQ(ref.get_current(), Complex(2, -1));
  EXPECT_EQ(ref.get_port_current(1), Complex(0, 0));
  EXPECT_EQ(ref.get_port_current(2), Complex(0, 0));
  EXPECT_EQ(c.residuals()[0], 2.0);  // port 0's node balance takes the current
  ref.backward_step();
  EXPECT_EQ(ref.get_current(), Complex(0, 0));

  DeltaPotentialRef none(0);
  none.compute_currents(false);
  none.compute_currents(true);
  EXPECT_EQ(none.get_current(), Complex(0, 0));
}
