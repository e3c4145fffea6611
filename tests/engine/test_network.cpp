#include <gtest/gtest.h>

#include "test_support.hpp"

#include "models/loads/flexible_load.hpp"

#include <cmath>
#include <limits>
#include <string>

using namespace test_support;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Binds a network to plain vectors (AD constants) and records its residuals numerically.
struct Bound {
  explicit Bound(ElectricalNetwork& network) {
    const auto [x, p] = network.initial_values();
    variables = Eigen::Map<const Eigen::VectorXd>(x.data(), x.size());
    parameters = Eigen::Map<const Eigen::VectorXd>(p.data(), p.size());
    ad_variables = variables.cast<ADScalar>();
    ad_parameters = parameters.cast<ADScalar>();
    network.bind_values(ad_variables, variables, ad_parameters, parameters);
    residuals = ADVector(variables.size());
    network.build_residuals(residuals);
  }
  double residual(int k) const { return CppAD::Value(residuals[k]); }
  Eigen::VectorXd variables, parameters;
  ADVector ad_variables, ad_parameters, residuals;
};

}  // namespace

TEST(ElectricalNetwork, NodesVariablesParametersAndResidualsFollowOneOrder) {
  const Complex pa(230, 1), pn(7, 7);
  const Complex source_potentials[2] = {pa, pn};
  Source source(Complex(230, 0), source_potentials);
  const Complex pb(220, -3);
  Bus bus(1, &pb);
  Admittance line(Complex(2, -1));
  Reference reference;
  source.connect(line, {{0, 0}});
  bus.connect(line, {{0, 1}});
  source.connect(reference, {{1, 0}});
  ElectricalNetwork network({&source, &line, &bus, &reference});

  // Nodes in order of first appearance: a (source port 0), the reference, b (bus).
  ASSERT_EQ(network.connections.size(), 3u);
  EXPECT_EQ(network.connections[0], source.ports[0].connection);
  EXPECT_EQ(network.connections[1], reference.ports[0].connection);
  EXPECT_EQ(network.connections[2], bus.ports[0].connection);
  EXPECT_TRUE(network.flexible_parameters.empty());

  // The reference gives no variable; the source current follows all node potentials.
  source.current.set_value(Complex(5, 6));
  const auto [x, p] = network.initial_values();
  EXPECT_EQ(x, (std::vector<double>{230, 1, 220, -3, 5, 6}));
  EXPECT_EQ(p, (std::vector<double>{230, 0, 2, -1}));

  Bound bound(network);
  EXPECT_EQ(bound.residuals.size(), bound.variables.size());
  bound.variables[4] = 9;
  EXPECT_EQ(source.current.get_value(), Complex(9, 6));
  bound.variables[2] = 100;
  EXPECT_EQ(bus.get_port_potential(0), Complex(100, -3));
  bound.parameters[2] = 4;
  EXPECT_EQ(line.parameter.get_value(), Complex(4, -1));
  // Residuals: balance of a, balance of b, the source equation (recorded at the start).
  const Complex i_line = Complex(2, -1) * (pa - pb);
  EXPECT_NEAR(bound.residual(0), 5 + i_line.real(), 1e-9);
  EXPECT_NEAR(bound.residual(1), 6 + i_line.imag(), 1e-9);
  EXPECT_NEAR(bound.residual(2), -i_line.real(), 1e-9);
  EXPECT_NEAR(bound.residual(3), -i_line.imag(), 1e-9);
  EXPECT_NEAR(bound.residual(4), 0, 1e-12);
  EXPECT_NEAR(bound.residual(5), 1, 1e-12);
}

TEST(ElectricalNetwork, FlexibleParametersAreGatheredOnceInAddressOrder) {
  // The delta load, listed first, uses the parameter at the higher address.
  const Control constant("constant", 0, 0, 0, 0, 1, 1);
  const Projection euclidean("euclidean", 1, 1);
  FlexibleParameter limits[2] = {FlexibleParameter(constant, constant, euclidean, 1, 2, 3),
                                 FlexibleParameter(constant, constant, euclidean, 4, 5, 6)};
  const Complex powers[3] = {{7, 0}, {8, 0}, {9, 0}};
  DeltaFlexibleLoad delta(3, powers, 3, {&limits[1], &limits[1], &limits[1]});
  FlexibleLoad star(2, powers, 1, {&limits[0]});
  ElectricalNetwork network({&delta, &star});
  EXPECT_EQ(network.flexible_parameters, (std::set<FlexibleParameter*>{&limits[0], &limits[1]}));

  // The loads' powers in element order, then each parameter's limits by address.
  const auto p = network.initial_values().second;
  EXPECT_EQ(p, (std::vector<double>{7, 0, 8, 0, 9, 0, 7, 0, 1, 2, 3, 4, 5, 6}));
  Bound bound(network);
  bound.parameters[11] = 40;
  EXPECT_EQ(limits[1].s_max.get_value(), 40.0);
  EXPECT_EQ(limits[0].q_max.get_value(), 3.0);
}

TEST(ElectricalNetwork, EmptyNetwork) {
  ElectricalNetwork network({});
  EXPECT_TRUE(network.connections.empty());
  const auto [x, p] = network.initial_values();
  EXPECT_TRUE(x.empty());
  EXPECT_TRUE(p.empty());
  EXPECT_EQ(network.forward_sweep(), 0.0);
  network.backward_sweep();
  EXPECT_TRUE(network.elements_of_variables({}).empty());
}

TEST(ElectricalNetwork, NullElementIsRejected) {
  Bus bus(1);
  EXPECT_THROW(ElectricalNetwork({&bus, nullptr}), std::invalid_argument);
}

TEST(ElectricalNetwork, ForwardSweepKeepsLargestPositiveErrorOrNaN) {
  const struct {
    std::vector<double> errors;
    double expected;
  } cases[] = {
      {{0.5, 0.7, 0.2}, 0.7},
      {{0.5, kNaN, 0.2}, kNaN},  // a NaN error wins, wherever it comes
      {{kNaN, 0.7}, kNaN},
      {{-1.0, kNaN}, kNaN},
      {{kNaN}, kNaN},
      {{-1.0, -0.5}, 0.0},
      {{0.0, 0.0}, 0.0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> log;
    std::vector<std::unique_ptr<Scripted>> owned;
    std::vector<Element*> elements;
    for (std::size_t k = 0; k < c.errors.size(); ++k) {
      owned.push_back(std::make_unique<Scripted>(std::to_string(k), std::vector<double>{c.errors[k]}, &log));
      elements.push_back(owned.back().get());
    }
    ElectricalNetwork network(elements);
    const double error = network.forward_sweep();
    if (std::isnan(c.expected))
      EXPECT_TRUE(std::isnan(error)) << error;
    else
      EXPECT_EQ(error, c.expected);
    ASSERT_EQ(log.size(), c.errors.size());
    EXPECT_EQ(log.front(), "f:0");  // first to last
  }
}

TEST(ElectricalNetwork, BackwardSweepRunsLastToFirstAndStopsAtAThrow) {
  std::vector<std::string> log;
  Scripted first("first", {}, &log), last("last", {}, &log);
  Admittance plain(Complex(1, 0));
  // The admittance has a backward step; a Source keeps the default that throws.
  Source no_method(Complex(1, 0));
  plain.ports[0].current = Complex(3, 3);
  ElectricalNetwork network({&first, &no_method, &plain, &last});
  try {
    network.backward_sweep();
    FAIL() << "expected a throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "2 No backward-forward method has been defined for this element");
  }
  EXPECT_EQ(log, (std::vector<std::string>{"b:last"}));
  EXPECT_EQ(plain.ports[0].current, Complex(0, 0));  // already stepped before the throw
}

TEST(ElectricalNetwork, ComputeCurrentsIsNumeric) {
  Divider d(Complex(230, 0), Complex(2, 0), Complex(2, 0));
  ElectricalNetwork network = d.network();
  Bound bound(network);
  bound.variables << 230, 0, 100, 0, 0, 0;
  network.compute_currents();
  EXPECT_EQ(d.line.get_port_current(0), Complex(260, 0));
  EXPECT_EQ(d.load.get_port_current(0), Complex(200, 0));
  EXPECT_EQ(d.line.ports[0].connection->sum_currents(), Complex(260, 0));
}

TEST(ElectricalNetwork, ElementsOfVariables) {
  // Elements: source 0, line 1, load 2, reference 3, isolated bus 4; a load 5 with a NaN
  // power shares node b. Variables: a 0-1, b 2-3, bus 4-5, source current 6-7.
  PowerFeeder f(Complex(230, 0), Complex(2, 0), Complex(1000, 0));
  Bus isolated(1);
  PowerLoad bad(Complex(kNaN, 0));
  f.load.connect(bad, {{0, 0}, {1, 1}});
  ElectricalNetwork network({&f.source, &f.line, &f.load, &f.reference, &isolated, &bad});
  Bound bound(network);
  ASSERT_EQ(bound.variables.size(), 8);

  // Node b lists line port 1, load port 0 and bad port 0: only `bad` has a NaN current.
  const struct {
    std::vector<int> indices;
    std::vector<int> expected;
  } cases[] = {
      {{}, {}},
      {{0}, {0}},      // node a, finite currents: the element of its first port
      {{2}, {5}},      // node b: the elements whose recorded currents are NaN
      {{4, 5}, {4}},   // the isolated bus
      {{6}, {0}},      // the source's current block
      {{0, 3, 5, 7}, {0, 4, 5}},
  };
  for (const auto& c : cases) EXPECT_EQ(network.elements_of_variables(c.indices), c.expected);

  // A network that leaves `bad` out: its NaN current still counts as met at node b, so
  // node b names no element rather than the line of its first port.
  ElectricalNetwork without_bad({&f.source, &f.line, &f.load, &f.reference, &isolated});
  EXPECT_EQ(without_bad.elements_of_variables({2, 3}), std::vector<int>{});

  EXPECT_THROW(network.elements_of_variables({8}), std::out_of_range);
  EXPECT_THROW(network.elements_of_variables({-1}), std::out_of_range);
  EXPECT_THROW(network.elements_of_variables({3, 2}), std::invalid_argument);
}
