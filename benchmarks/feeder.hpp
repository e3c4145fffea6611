#pragma once
// The synthetic radial low-voltage feeder that the benchmark programs solve.
//
// A star source on bus 0 whose neutral is the potential reference; bus i (i >= 1) hangs
// off bus (i - 1) / 2 through 50 m of four-wire cable (a shunt line whose ground port is
// earthed at the source neutral, or a simplified line of the same impedance); every bus
// but the source's carries an unbalanced star power load and a delta power load. The total load stays about 150 kVA whatever the
// number of buses, so every size has the same, realistic loading.
//
// Only the engine's public operations are used, so the programs also build against an
// older engine, for comparisons.
#include "models/lines/shunt_line.hpp"
#include "models/lines/simplified_line.hpp"
#include "models/loads/power_load.hpp"
#include "models/network/electrical_network.hpp"
#include "models/nodes/bus.hpp"
#include "models/nodes/ground.hpp"
#include "models/nodes/potential_ref.hpp"
#include "models/sources/voltage_source.hpp"

#include <cmath>
#include <memory>
#include <vector>

namespace feeder {

using Pairs = std::vector<std::pair<int, int>>;
inline const Pairs kFourWires = {{0, 0}, {1, 1}, {2, 2}, {3, 3}};
inline const Pairs kThreeWires = {{0, 0}, {1, 1}, {2, 2}};
inline const double kPi = std::acos(-1.0);
constexpr double kTolerance = 1e-8;
constexpr int kMaxIterations = 50;

/// A 4 x 4 matrix per km of a 4 x 150 mm2 aluminium cable, scaled to `km`, row by row.
inline std::vector<Complex> cable_matrix(Complex self, Complex mutual, double km) {
  std::vector<Complex> m(16, mutual * km);
  for (int k = 0; k < 4; ++k) m[5 * k] = self * km;
  return m;
}

/// The kind of every line of a feeder.
enum class Lines { shunt, simplified };

/// How each shunt line's ground port is joined to the earth: by the earth
/// (earth.connect(line, {{0, 8}}), the earth's node surviving each join) or by the line,
/// as users write it (line.connect(earth, {{8, 0}}), the line's node surviving, which
/// puts the line's port first on the merged node). The nodes and their potentials are
/// the same either way; only the order of the earth node's ports differs.
enum class Join { from_earth, from_line };

struct Feeder {
  /// The feeder and its network, with the values the network starts from.
  explicit Feeder(int nb_buses, Lines kind = Lines::shunt, Join join = Join::from_earth)
      : Feeder(ElementsOnly{}, nb_buses, kind, join) {
    build_network();
  }

  /// The feeder's elements, joined, and no network: build_network() makes it.
  struct ElementsOnly {};
  Feeder(ElementsOnly, int nb_buses, Lines kind, Join join) {
    const Complex flat[4] = {std::polar(230.0, 0.0), std::polar(230.0, -2 * kPi / 3), std::polar(230.0, 2 * kPi / 3),
                             0.0};
    const double km = 0.05;
    const std::vector<Complex> z = cable_matrix({0.206, 0.085}, {0.0, 0.035}, km);
    const std::vector<Complex> y = cable_matrix({0.0, 1.9e-4}, {0.0, -3e-5}, km);
    const int nb_loaded = nb_buses - 1;

    source = std::make_unique<VoltageSource>(4, flat);
    earth = std::make_unique<Ground>();
    elements = {&reference, earth.get()};
    for (int i = 0; i < nb_buses; ++i) {
      buses.push_back(std::make_unique<Bus>(4, flat));
      Bus& bus = *buses.back();
      if (i == 0) {
        bus.connect(*source, kFourWires);
        bus.connect(reference, {{3, 0}});
        bus.connect(*earth, {{3, 0}});
        elements.push_back(&bus);
        elements.push_back(source.get());
        continue;
      }
      if (kind == Lines::shunt)
        lines.push_back(std::make_unique<ShuntLine>(4, y.data(), 16, z.data(), 16));
      else
        lines.push_back(std::make_unique<SimplifiedLine>(4, z.data(), 16));
      Branch& line = *lines.back();
      line.connect_side(*buses[(i - 1) / 2], kFourWires, true);
      line.connect_side(bus, kFourWires, false);
      if (kind == Lines::shunt) {
        if (join == Join::from_earth)
          earth->connect(line, {{0, 8}});
        else
          line.connect(*earth, {{8, 0}});
      }

      star_powers.push_back(star_power(i, nb_loaded));
      delta_powers.push_back(delta_power(i, nb_loaded));
      star_loads.push_back(std::make_unique<PowerLoad>(4, star_powers.back().data(), 3));
      delta_loads.push_back(std::make_unique<DeltaPowerLoad>(3, delta_powers.back().data(), 3));
      bus.connect(*star_loads.back(), kFourWires);
      bus.connect(*delta_loads.back(), kThreeWires);
      // Upstream before downstream: the order the backward-forward sweeps need.
      for (Element* e : {static_cast<Element*>(&line), static_cast<Element*>(&bus),
                         static_cast<Element*>(star_loads.back().get()),
                         static_cast<Element*>(delta_loads.back().get())})
        elements.push_back(e);
    }
  }

  void build_network() {
    network = std::make_unique<ElectricalNetwork>(elements);
  }

  /// Sets every load's powers to `factor` times their initial values.
  void scale_loads(double factor) {
    for (std::size_t k = 0; k < star_loads.size(); ++k) {
      std::vector<Complex> s = star_powers[k], d = delta_powers[k];
      for (Complex& v : s) v *= factor;
      for (Complex& v : d) v *= factor;
      star_loads[k]->update_powers(s.data(), 3);
      delta_loads[k]->update_powers(d.data(), 3);
    }
  }

  // Per bus: 120 kW + 30 kvar of star load and 30 kW of delta load over the feeder, each
  // phase or branch unbalanced by up to 30 %.
  static std::vector<Complex> star_power(int i, int nb_loaded) {
    std::vector<Complex> s;
    for (int k = 0; k < 3; ++k) s.push_back(Complex(40e3, 10e3) * (1.0 + 0.3 * std::sin(i + 2.0 * k)) / double(nb_loaded));
    return s;
  }
  static std::vector<Complex> delta_power(int i, int nb_loaded) {
    std::vector<Complex> s;
    for (int k = 0; k < 3; ++k) s.push_back(Complex(10e3, 0.0) * (1.0 + 0.3 * std::cos(i + 2.0 * k)) / double(nb_loaded));
    return s;
  }

  PotentialRef reference;
  std::unique_ptr<Ground> earth;
  std::unique_ptr<VoltageSource> source;
  std::vector<std::unique_ptr<Bus>> buses;
  std::vector<std::unique_ptr<Branch>> lines;
  std::vector<std::unique_ptr<PowerLoad>> star_loads;
  std::vector<std::unique_ptr<DeltaPowerLoad>> delta_loads;
  std::vector<std::vector<Complex>> star_powers, delta_powers;
  std::vector<Element*> elements;
  std::unique_ptr<ElectricalNetwork> network;
};

}  // namespace feeder
