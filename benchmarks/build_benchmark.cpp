// Builds and destroys the benchmark's feeders (feeder.hpp) and prints what that costs per
// bus, so that building a network of any size costs the same per bus:
//
//   build_benchmark [sizes...]    (default 2000 16000)
//
// Each feeder is built with its shunt lines' ground ports joined to the earth by the
// lines, as users write it (line.connect(earth, {{8, 0}}): the earth's node, which grows
// by one port per line, is merged into the line's), and by the earth for comparison.
// Columns, in microseconds per bus, medians of kRuns builds:
//   elements   making the elements and joining their ports
//   network    building the network on them (with the values it starts from)
//   net-first  destroying the network, then the elements in the order they are declared
//   el-first   destroying the lines last to first while the network still holds the
//              nodes, then the network, then the other elements
// and at the end, for each column and for the whole (elements, network and net-first), the
// cost per bus at the largest size over the smallest.
#include "feeder.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace feeder;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 5;

double microseconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

/// Per bus, in microseconds: the four columns.
struct Costs {
  double elements, network, network_first, elements_first;
};

/// One build and teardown of each kind; `network_first` chooses the teardown timed.
void build_and_destroy(int nb_buses, Join join, bool network_first, Costs& costs) {
  const Clock::time_point start = Clock::now();
  auto feeder = std::make_unique<Feeder>(Feeder::ElementsOnly{}, nb_buses, Lines::shunt, join);
  const Clock::time_point joined = Clock::now();
  feeder->build_network();
  const Clock::time_point built = Clock::now();
  costs.elements = microseconds(start, joined) / nb_buses;
  costs.network = microseconds(joined, built) / nb_buses;

  if (network_first) {
    feeder.reset();
    costs.network_first = microseconds(built, Clock::now()) / nb_buses;
  } else {
    while (!feeder->lines.empty()) feeder->lines.pop_back();
    feeder->network.reset();
    feeder.reset();
    costs.elements_first = microseconds(built, Clock::now()) / nb_buses;
  }
}

Costs median_costs(int nb_buses, Join join) {
  std::vector<double> elements, network, network_first, elements_first;
  for (int run = 0; run < kRuns; ++run) {
    Costs costs{};
    build_and_destroy(nb_buses, join, true, costs);
    elements.push_back(costs.elements);
    network.push_back(costs.network);
    network_first.push_back(costs.network_first);
    build_and_destroy(nb_buses, join, false, costs);
    elements.push_back(costs.elements);
    network.push_back(costs.network);
    elements_first.push_back(costs.elements_first);
  }
  return {median(elements), median(network), median(network_first), median(elements_first)};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int k = 1; k < argc; ++k) sizes.push_back(std::atoi(argv[k]));
  if (sizes.empty()) sizes = {2000, 16000};
  std::sort(sizes.begin(), sizes.end());

  std::printf("Build and teardown, us per bus, medians of %d runs\n", kRuns);
  std::printf("%-10s %7s %10s %10s %10s %10s\n", "joined by", "buses", "elements", "network", "net-first",
              "el-first");
  std::vector<Costs> by_line;
  for (const int n : sizes) {
    for (const Join join : {Join::from_line, Join::from_earth}) {
      const Costs c = median_costs(n, join);
      std::printf("%-10s %7d %10.3f %10.3f %10.3f %10.3f\n", join == Join::from_line ? "line" : "earth", n, c.elements,
                  c.network, c.network_first, c.elements_first);
      if (join == Join::from_line) by_line.push_back(c);
    }
  }
  if (sizes.size() > 1) {
    const Costs& small = by_line.front();
    const Costs& large = by_line.back();
    const auto whole = [](const Costs& c) { return c.elements + c.network + c.network_first; };
    std::printf("joined by line, per bus at %d over %d buses: elements %.2f, network %.2f, net-first %.2f, "
                "el-first %.2f; build and teardown %.2f\n",
                sizes.back(), sizes.front(), large.elements / small.elements, large.network / small.network,
                large.network_first / small.network_first, large.elements_first / small.elements_first,
                whole(large) / whole(small));
  }
  return 0;
}
