// Merging nodes of very different sizes, in both directions: whatever a merge does to be
// quick, what it leaves must be what merging by moving the other node's ports leaves.
#include "models/core/branch.hpp"
#include "models/nodes/potential_ref.hpp"
#include "test_support.hpp"

#include <algorithm>
#include <deque>
#include <memory>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

namespace {

/// The ports a node lists, in its order.
std::vector<Port*> listed(const Connection& node) { return {node.ports.begin(), node.ports.end()}; }

using Elements = std::vector<std::unique_ptr<FixedCurrents>>;

/// `count` one-port elements on one node whose potential is `potential` (the first
/// element's), listed in order; the node is created by the first.
Elements node_of(int count, Complex potential) {
  Elements elements;
  elements.push_back(std::make_unique<FixedCurrents>(1, &potential));
  for (int k = 1; k < count; ++k) {
    elements.push_back(std::make_unique<FixedCurrents>(1));
    elements.front()->connect(*elements.back(), {{0, 0}});
  }
  return elements;
}

std::vector<Port*> ports_of(const Elements& elements) {
  std::vector<Port*> ports;
  for (const auto& e : elements) ports.push_back(&e->ports[0]);
  return ports;
}

/// Binds a node's potential to two entries holding `value`.
struct Binding {
  Eigen::VectorXd values = Eigen::VectorXd::Zero(2);
  ADVector ad_values;
  Binding(Element& element, Complex value) {
    values << value.real(), value.imag();
    ad_values = values.cast<ADScalar>();
    int index = 0;
    element.ports[0].connection->bind_variables(ad_values, values, index);
  }
};

/// The order in which the elements (and a network, when there is one) are destroyed.
enum class Order { forward, reverse, interleaved };

struct MergeCase {
  const char* name;
  int on_caller, on_other;  // ports on the caller's node (A) and on the other node (B)
  bool reference_a = false, reference_b = false;
  bool bound_a = false, bound_b = false;
  bool network = false;                  // a network built before the merge holds both nodes
  bool left_a = false, left_b = false;   // one more port left A (or B) before the merge
  bool held_b = false;                   // something besides its ports holds B
};

void run(const MergeCase& c, Order order) {
  const Complex pa(230, 1), pb(-5, 7);
  Elements a = node_of(c.on_caller, pa), b = node_of(c.on_other, pb);
  const std::vector<Port*> ports_a = ports_of(a), ports_b = ports_of(b);
  const Connection* object_a = a[0]->ports[0].connection.get();
  const Connection* object_b = b[0]->ports[0].connection.get();
  if (c.reference_a) a[0]->ports[0].connection->reference = true;
  if (c.reference_b) b[0]->ports[0].connection->reference = true;
  std::unique_ptr<Binding> binding_a, binding_b;
  if (c.bound_a) binding_a = std::make_unique<Binding>(*a[0], Complex(11, 12));
  if (c.bound_b) binding_b = std::make_unique<Binding>(*b[0], Complex(21, 22));
  Elements left;  // elements whose port left A or B
  for (auto [leaves, on] : {std::pair{c.left_a, &a}, std::pair{c.left_b, &b}}) {
    if (!leaves) continue;
    left.push_back(std::make_unique<FixedCurrents>(1));
    (*on)[0]->connect(*left.back(), {{0, 0}});
    left.back()->disconnect();
  }
  std::shared_ptr<Connection> holder;
  if (c.held_b) holder = b[0]->ports[0].connection;
  std::unique_ptr<ElectricalNetwork> network;
  if (c.network) {
    std::vector<Element*> all;
    for (Elements* list : {&a, &b})
      for (const auto& e : *list) all.push_back(e.get());
    network = std::make_unique<ElectricalNetwork>(all);
  }

  a[0]->connect(*b[0], {{0, 0}});

  // One node, listing A's ports then B's, with A's potential and binding.
  const std::shared_ptr<Connection> merged = a[0]->ports[0].connection;
  std::vector<Port*> expected = ports_a;
  expected.insert(expected.end(), ports_b.begin(), ports_b.end());
  for (Port* p : expected) EXPECT_EQ(p->connection, merged);
  EXPECT_EQ(listed(*merged), expected);
  EXPECT_EQ(merged->reference, c.reference_a || c.reference_b);
  EXPECT_EQ(merged->potential.bound(), c.bound_a);
  const Complex a_value = c.bound_a ? Complex(11, 12) : pa;
  EXPECT_EQ(merged->potential.get_value(), a_value);
  EXPECT_EQ(b.back()->get_port_potential(0), merged->reference ? Complex(0, 0) : a_value);
  if (c.bound_a) {
    EXPECT_EQ(merged->potential.solver_entries(), binding_a->values.data());
    EXPECT_EQ(CppAD::Value(merged->potential.ad_value.imag()), 12.0);
  } else {
    EXPECT_EQ(merged->potential.own_value(), pa);
  }

  // A port that left A reads the merged node; one that left B still reads B's potential,
  // as does whatever else holds B, and B lists no port.
  const Complex b_value = c.bound_b ? Complex(21, 22) : pb;
  std::size_t next_left = 0;
  if (c.left_a) {
    EXPECT_EQ(left[next_left++]->ports[0].connection, merged);
  }
  if (c.left_b) {
    const Connection& kept = *left[next_left]->ports[0].connection;
    EXPECT_EQ(&kept, object_b);
    EXPECT_TRUE(kept.ports.empty());
    EXPECT_EQ(kept.potential.get_value(), b_value);
  }
  if (c.held_b) {
    EXPECT_EQ(holder.get(), object_b);
    EXPECT_TRUE(holder->ports.empty());
    EXPECT_EQ(holder->potential.get_value(), b_value);
  }
  // The network goes on holding the nodes it gathered: A, now the merged node, and B,
  // listing nothing, with its own potential.
  if (c.network) {
    ASSERT_EQ(network->connections.size(), 2u);
    EXPECT_EQ(network->connections[0], merged);
    EXPECT_EQ(merged.get(), object_a);
    EXPECT_EQ(network->connections[1].get(), object_b);
    EXPECT_TRUE(network->connections[1]->ports.empty());
    EXPECT_EQ(network->connections[1]->potential.get_value(), b_value);
  }

  // Writing the merged node's potential reaches A's binding.
  merged->potential.set_value(Complex(3, 4));
  if (c.bound_a) {
    EXPECT_EQ(binding_a->values[1], 4.0);
  }
  EXPECT_EQ(a[0]->get_port_potential(0), merged->reference ? Complex(0, 0) : Complex(3, 4));

  // Destroyed one by one, the elements leave the node listing the others, in order.
  std::vector<std::unique_ptr<FixedCurrents>*> owners;
  for (Elements* list : {&a, &b})
    for (auto& e : *list) owners.push_back(&e);
  if (order == Order::reverse) std::reverse(owners.begin(), owners.end());
  if (order == Order::interleaved) {  // every second one, then the others
    std::vector<std::unique_ptr<FixedCurrents>*> odd, even;
    for (std::size_t k = 0; k < owners.size(); ++k) (k % 2 ? odd : even).push_back(owners[k]);
    owners = odd;
    owners.insert(owners.end(), even.begin(), even.end());
  }
  const std::size_t network_goes = order == Order::forward ? 0 : order == Order::reverse ? owners.size() : owners.size() / 2;
  for (std::size_t k = 0; k <= owners.size(); ++k) {
    if (k == network_goes) network.reset();
    if (k == owners.size()) break;
    Port* gone = &(*owners[k])->ports[0];
    owners[k]->reset();
    expected.erase(std::find(expected.begin(), expected.end(), gone));
    EXPECT_EQ(listed(*merged), expected);
  }
  left.clear();
}

}  // namespace

TEST(Merges, LargeIntoSmallAndBackLeaveWhatMovingThePortsLeaves) {
  const MergeCase cases[] = {
      {"large into small", 1, 6},
      {"small into large", 6, 1},
      {"equal sizes", 3, 3},
      {"large into small, reference on the large", 2, 7, false, true},
      {"large into small, reference on the small", 2, 7, true, false},
      {"large reference into small reference", 1, 5, true, true},
      {"large into small, both bound", 1, 6, false, false, true, true},
      {"small into large, both bound", 6, 1, false, false, true, true},
      {"large into small, the large bound", 2, 5, false, false, false, true},
      {"large into small, network before", 1, 6, false, false, true, false, true},
      {"small into large, network before", 6, 1, false, false, false, false, true},
      {"large into small, a port left the small", 1, 6, false, false, true, false, false, true, false},
      {"large into small, a port left the large", 1, 6, false, false, false, true, false, false, true},
      {"small into large, a port left the small", 6, 1, false, false, false, true, false, false, true},
      {"large into small, the large held", 2, 6, true, false, false, true, false, false, false, true},
  };
  for (const MergeCase& c : cases)
    for (Order order : {Order::forward, Order::reverse, Order::interleaved}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", destroyed in order " << static_cast<int>(order));
      run(c, order);
    }
}

// A user's feeder: every line's ground port is joined to one earth by the line, so that
// the line's node (a single port) survives each time and the earth's grows, at both ends.
TEST(Merges, ManyJoinsOntoOneEarthKeepEachCallersPotential) {
  constexpr int kLines = 90;
  FixedCurrents earth(1), reference(1);
  earth.connect(reference, {{0, 0}});
  earth.ports[0].connection->reference = true;
  std::vector<std::unique_ptr<FixedCurrents>> lines;
  std::vector<Port*> expected = {&earth.ports[0], &reference.ports[0]};
  const auto expect_listed = [&] {
    const Connection& node = *earth.ports[0].connection;
    ASSERT_EQ(listed(node), expected);
    EXPECT_EQ(node.ports.size(), expected.size());
  };
  // A line joins the earth by itself (its node goes on) or is joined by the earth.
  const auto join = [&](bool by_line) {
    const Complex potential(static_cast<double>(lines.size()), -1.0);
    lines.push_back(std::make_unique<FixedCurrents>(1, &potential));
    Port* port = &lines.back()->ports[0];
    const Complex before = earth.ports[0].connection->potential.own_value();
    if (by_line) {
      lines.back()->connect(earth, {{0, 0}});
      expected.insert(expected.begin(), port);
    } else {
      earth.connect(*lines.back(), {{0, 0}});
      expected.push_back(port);
    }
    const Connection& node = *earth.ports[0].connection;
    EXPECT_TRUE(node.reference);
    EXPECT_EQ(node.potential.own_value(), by_line ? potential : before);
    EXPECT_EQ(port->connection.get(), &node);
    expect_listed();
  };
  const auto leave = [&](int k) {
    lines[k]->disconnect();
    expected.erase(std::find(expected.begin(), expected.end(), &lines[k]->ports[0]));
    expect_listed();
  };
  const auto destroy = [&](int k) {
    Port* gone = &lines[k]->ports[0];
    lines[k].reset();
    const auto at = std::find(expected.begin(), expected.end(), gone);
    if (at != expected.end()) expected.erase(at);
    expect_listed();
  };
  for (int k = 0; k < kLines; ++k) join(true);

  // Ports leave from the middle and from both ends, enough for the list to close up on
  // the way; then elements are destroyed, some whose ports left before (they leave again,
  // from places that other ports may hold now) and some still listed.
  const std::vector<int> leaving = {20, 21, 5, 89, 0, 1, 2, 88, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
                                    30, 31, 32, 33, 34, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50};
  for (int k : leaving) leave(k);
  for (int k = 0; k < kLines; k += 3) destroy(k);
  // Once only their ports hold the earth's node, joins by the line put the new port first
  // in the same list, and joins by the earth last; those ports leave again.
  for (int k : leaving)
    if (lines[k]) destroy(k);
  for (bool by_line : {true, false, false, true, true, false}) join(by_line);
  for (int k : {kLines + 1, kLines + 4, kLines, kLines + 5}) leave(k);
  // With a port that left still holding the earth's node, a join by a line moves the
  // earth's ports to the line's node, after the line's port.
  join(true);
  for (int k = 0; k < static_cast<int>(lines.size()); ++k)
    if (lines[k]) destroy(k);
}

// Thousands of ports on one node, joined at both ends, leaving in a shuffled order while
// more join: every port must be found where it is, whichever way the list grew or closed up,
// and a port that left once (disconnected, then destroyed) leaves nothing a second time.
TEST(Merges, ThousandsOfPortsJoinAtBothEndsAndLeaveInAnyOrder) {
  FixedCurrents earth(1);
  std::vector<std::unique_ptr<FixedCurrents>> lines;
  std::deque<Port*> expected = {&earth.ports[0]};
  // Lines joined by the earth (last in its list), or by themselves (first), in turn.
  const auto join = [&](int count, bool alternately) {
    for (int k = 0; k < count; ++k) {
      lines.push_back(std::make_unique<FixedCurrents>(1));
      if (alternately && lines.size() % 2) {
        lines.back()->connect(earth, {{0, 0}});
        expected.push_front(&lines.back()->ports[0]);
      } else {
        earth.connect(*lines.back(), {{0, 0}});
        expected.push_back(&lines.back()->ports[0]);
      }
    }
  };
  const auto expect_listed = [&] {
    const Connection& node = *earth.ports[0].connection;
    ASSERT_EQ(listed(node), std::vector<Port*>(expected.begin(), expected.end()));
    EXPECT_EQ(node.ports.size(), expected.size());
  };
  std::mt19937 random(23);
  // The listed ports of the lines from `from` on, but the last `keep`, leave in a shuffled
  // order: every second one's element is destroyed, the others disconnect.
  const auto leave = [&](std::size_t from, std::size_t keep) {
    std::vector<std::size_t> order;
    for (std::size_t k = from; k + keep < lines.size(); ++k)
      if (lines[k] && std::find(expected.begin(), expected.end(), &lines[k]->ports[0]) != expected.end())
        order.push_back(k);
    std::shuffle(order.begin(), order.end(), random);
    for (std::size_t k = 0; k < order.size(); ++k) {
      expected.erase(std::find(expected.begin(), expected.end(), &lines[order[k]]->ports[0]));
      if (k % 2)
        lines[order[k]]->disconnect();
      else
        lines[order[k]].reset();
      if (k % 101 == 0 || k + 1 == order.size()) expect_listed();
    }
  };
  join(32, false);
  // The first port leaves (its element destroyed, so that nothing but the listed ports
  // holds the node); more join after that, and half of them leave.
  expected.erase(std::find(expected.begin(), expected.end(), &lines[0]->ports[0]));
  lines[0].reset();
  join(170, false);
  expect_listed();
  leave(32, 50);
  // Ports that left hold the node now: by the line, a join moves the earth's ports over.
  join(3000, true);
  expect_listed();
  leave(0, 0);
}

// A list asked to take off a port that another list holds, at a place this list uses too,
// leaves its own ports as they are.
TEST(Merges, AListLeavesAloneAPortThatAnotherListHolds) {
  FixedCurrents a(2), b(2);
  a.connect_ports(std::vector<int>{0, 1}.data(), 2);
  b.connect_ports(std::vector<int>{0, 1}.data(), 2);
  Connection& node_a = *a.ports[0].connection;
  for (Port& port : b.ports) node_a.ports.remove(&port);
  EXPECT_EQ(listed(node_a), (std::vector<Port*>{&a.ports[0], &a.ports[1]}));
  EXPECT_EQ(listed(*b.ports[0].connection), (std::vector<Port*>{&b.ports[0], &b.ports[1]}));
}

// Which object goes on as the merged node: the calling node's, unless the other node lists
// more ports and nothing but the ports they list holds either node; then the other node's
// object, which costs what the calling node lists.
TEST(Merges, ALargerNodeHeldByItsPortsOnlyGoesOnAsTheMergedNode) {
  struct Case {
    const char* name;
    int on_caller, on_other;
    bool held_a, held_b;  // a shared_ptr besides the ports holds A (or B)
    bool b_goes_on;
  };
  const Case cases[] = {
      {"large into small", 1, 6, false, false, true},
      {"larger by one", 4, 5, false, false, true},
      {"small into large", 6, 1, false, false, false},
      {"equal sizes", 3, 3, false, false, false},
      {"large into small, the small held", 1, 6, true, false, false},
      {"large into small, the large held", 1, 6, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Complex pa(230, 1), pb(-5, 7);
    Elements a = node_of(c.on_caller, pa), b = node_of(c.on_other, pb);
    const Connection* object_a = a[0]->ports[0].connection.get();
    const Connection* object_b = b[0]->ports[0].connection.get();
    std::shared_ptr<Connection> holder_a, holder_b;
    if (c.held_a) holder_a = a[0]->ports[0].connection;
    if (c.held_b) holder_b = b[0]->ports[0].connection;
    a[0]->connect(*b[0], {{0, 0}});
    const Connection* merged = a[0]->ports[0].connection.get();
    EXPECT_EQ(merged, c.b_goes_on ? object_b : object_a);
    EXPECT_EQ(merged->potential.get_value(), pa);
    EXPECT_EQ(merged->ports.size(), static_cast<std::size_t>(c.on_caller + c.on_other));
  }
}

namespace {

/// A branch with no law: one port on side 1, one on side 2.
class TwoSided : public Branch {
 public:
  TwoSided() : Branch(1, 1) {}
  void compute_currents(bool) override {}
};

/// Node N lists n0, n1 and the ports of `q` (a branch), which leave it; node B lists b0,
/// b1 and r's port, which leaves it. N may be bound and the reference, and a network
/// built before the join may hold both nodes.
struct LeftPorts {
  static constexpr Complex kN{230, 1}, kB{-5, 7}, kBoundN{11, 12};
  LeftPorts(bool bound, bool reference, bool network_before)
      : n0(1, &kN), n1(1), b0(1, &kB), b1(1), r(1) {
    n0.connect(n1, {{0, 0}});
    n0.connect(q, {{0, 0}, {0, 1}});
    b0.connect(b1, {{0, 0}});
    b0.connect(r, {{0, 0}});
    node_n = n0.ports[0].connection;
    node_b = b0.ports[0].connection;
    if (bound) {
      values << kBoundN.real(), kBoundN.imag();
      ad_values = values.cast<ADScalar>();
      int index = 0;
      node_n->bind_variables(ad_values, values, index);
    }
    node_n->reference = reference;
    if (network_before) network = std::make_unique<ElectricalNetwork>(std::vector<Element*>{&n0, &n1, &q, &b0, &b1, &r});
    q.disconnect();
    r.disconnect();
  }
  FixedCurrents n0, n1, b0, b1, r;
  TwoSided q;
  std::shared_ptr<Connection> node_n, node_b;
  Eigen::VectorXd values = Eigen::VectorXd::Zero(2);
  ADVector ad_values;
  std::unique_ptr<ElectricalNetwork> network;
};

}  // namespace

// A port that left its node joins alone, whichever side of the join it is on and by
// whichever operation: the node it left, and the ports still on it, stay as they are, and
// the potential of the side that survives is the one the port on that side read.
TEST(Merges, APortThatLeftItsNodeJoinsAlone) {
  // The merged node's potential: N's own (value and binding), the value q read (on a node
  // of its own: unbound), or B's.
  enum class From { n, read, b };
  struct Case {
    const char* name;
    void (*join)(LeftPorts&);
    Port* (*first)(LeftPorts&);          // a port of the merged node
    std::vector<Port*> (*listed)(LeftPorts&);  // what the merged node lists, in order
    From potential;
    bool n_joined;  // N is one of the two nodes joined
  };
  const Case cases[] = {
      {"B's element joins it", [](LeftPorts& f) { f.b0.connect(f.q, {{0, 0}}); },
       [](LeftPorts& f) { return &f.b0.ports[0]; },
       [](LeftPorts& f) { return std::vector<Port*>{&f.b0.ports[0], &f.b1.ports[0], &f.q.ports[0]}; }, From::b, false},
      {"it joins B's element", [](LeftPorts& f) { f.q.connect(f.b0, {{0, 0}}); },
       [](LeftPorts& f) { return &f.b0.ports[0]; },
       [](LeftPorts& f) { return std::vector<Port*>{&f.q.ports[0], &f.b0.ports[0], &f.b1.ports[0]}; }, From::read, false},
      {"N's element takes it back", [](LeftPorts& f) { f.n0.connect(f.q, {{0, 0}}); },
       [](LeftPorts& f) { return &f.n0.ports[0]; },
       [](LeftPorts& f) { return std::vector<Port*>{&f.n0.ports[0], &f.n1.ports[0], &f.q.ports[0]}; }, From::n, true},
      {"it goes back to N's element", [](LeftPorts& f) { f.q.connect(f.n0, {{0, 0}}); },
       [](LeftPorts& f) { return &f.n0.ports[0]; },
       [](LeftPorts& f) { return std::vector<Port*>{&f.q.ports[0], &f.n0.ports[0], &f.n1.ports[0]}; }, From::read, true},
      {"its own ports joined", [](LeftPorts& f) { f.q.connect_ports(std::vector<int>{1, 0}.data(), 2); },
       [](LeftPorts& f) { return &f.q.ports[1]; },
       [](LeftPorts& f) { return std::vector<Port*>{&f.q.ports[1], &f.q.ports[0]}; }, From::read, false},
      {"its side onto B", [](LeftPorts& f) { f.q.connect_side(f.b0, {{0, 0}}, false); },
       [](LeftPorts& f) { return &f.b0.ports[0]; },
       [](LeftPorts& f) { return std::vector<Port*>{&f.b0.ports[0], &f.b1.ports[0], &f.q.ports[1]}; }, From::b, false},
      {"its side onto a port that left B", [](LeftPorts& f) { f.q.connect_side(f.r, {{0, 0}}, true); },
       [](LeftPorts& f) { return &f.r.ports[0]; },
       [](LeftPorts& f) { return std::vector<Port*>{&f.r.ports[0], &f.q.ports[0]}; }, From::b, false},
  };
  struct Variant {
    bool bound, reference, network;
  };
  for (const Case& c : cases)
    for (const Variant v : {Variant{false, false, false}, Variant{true, true, false}, Variant{true, false, true}}) {
      SCOPED_TRACE(::testing::Message() << c.name << (v.bound ? ", N bound" : "") << (v.reference ? ", N the reference" : "")
                                        << (v.network ? ", a network before" : ""));
      LeftPorts f(v.bound, v.reference, v.network);
      c.join(f);

      const std::shared_ptr<Connection> merged = c.first(f)->connection;
      const std::vector<Port*> expected = c.listed(f);
      EXPECT_EQ(listed(*merged), expected);
      for (Port* p : expected) EXPECT_EQ(p->connection, merged);
      // A port that left brings no flag of the node it left (its element marks none) and
      // no binding: the merged node is the reference only when N itself is joined.
      EXPECT_EQ(merged->reference, c.n_joined && v.reference);
      if (c.potential == From::n && v.bound) {
        EXPECT_EQ(merged->potential.solver_entries(), f.values.data());
        EXPECT_EQ(merged->potential.get_value(), LeftPorts::kBoundN);
        EXPECT_EQ(CppAD::Value(merged->potential.ad_value.imag()), LeftPorts::kBoundN.imag());
      } else {
        EXPECT_EQ(merged->potential.bound(), false);
      }
      const Complex read = v.reference ? Complex(0, 0) : v.bound ? LeftPorts::kBoundN : LeftPorts::kN;
      EXPECT_EQ(merged->potential.own_value(),
                c.potential == From::n ? LeftPorts::kN : c.potential == From::read ? read : LeftPorts::kB);

      // N, unless it was joined, lists n0 and n1 as before, with its own potential and
      // flag; a port of q that did not join still reads it.
      if (!c.n_joined) {
        EXPECT_EQ(f.n0.ports[0].connection, f.node_n);
        EXPECT_EQ(listed(*f.node_n), (std::vector<Port*>{&f.n0.ports[0], &f.n1.ports[0]}));
        EXPECT_EQ(f.node_n->potential.bound(), v.bound);
        EXPECT_EQ(f.node_n->potential.own_value(), LeftPorts::kN);
        EXPECT_EQ(f.node_n->reference, v.reference);
      }
      for (Port& p : f.q.ports) {
        if (std::find(expected.begin(), expected.end(), &p) == expected.end()) {
          EXPECT_EQ(p.connection, f.node_n);
        }
      }
      // B, when it did not take part, lists b0 and b1 with its potential.
      if (std::find(expected.begin(), expected.end(), &f.b0.ports[0]) == expected.end()) {
        EXPECT_EQ(f.b0.ports[0].connection, f.node_b);
        EXPECT_EQ(listed(*f.node_b), (std::vector<Port*>{&f.b0.ports[0], &f.b1.ports[0]}));
        EXPECT_EQ(f.node_b->potential.get_value(), LeftPorts::kB);
        EXPECT_FALSE(f.node_b->reference);
      }
      // A network built before holds the nodes it gathered, N first.
      if (v.network) {
        ASSERT_EQ(f.network->connections.size(), 2u);
        EXPECT_EQ(f.network->connections[0], f.node_n);
        EXPECT_EQ(f.network->connections[1], f.node_b);
      }
    }
}

// A potential reference marks the nodes of its ports the reference, and so the node it
// joins after leaving one, whichever side of the join it is on; the node it left stays
// as it is.
TEST(Merges, APotentialReferenceThatLeftMakesTheNodeItJoinsTheReference) {
  for (const bool by_the_reference : {true, false}) {
    SCOPED_TRACE(by_the_reference ? "the reference joins" : "it is joined");
    PotentialRef ref;
    FixedCurrents grounded(1), other(1);
    grounded.connect(ref, {{0, 0}});
    ref.disconnect();
    if (by_the_reference)
      ref.connect(other, {{0, 0}});
    else
      other.connect(ref, {{0, 0}});
    EXPECT_EQ(ref.ports[0].connection, other.ports[0].connection);
    EXPECT_TRUE(other.ports[0].connection->reference);
    EXPECT_TRUE(grounded.ports[0].connection->reference);
    EXPECT_NE(grounded.ports[0].connection, other.ports[0].connection);
  }
}
