#!/usr/bin/env python3
"""A small 20/0.4 kV feeder solved with each of the engine's three solvers.

A 20 kV source feeds, through a bank of three single-phase 20/0.4 kV transformers, a
400 V four-wire feeder of three line sections. Houses draw power between phase and
neutral at two buses, a workshop draws it between phases (a delta load), and an
electric-vehicle charger at the end of the feeder is a flexible load that cuts its
consumption back when its voltage sags. Each solver solves the network; then the houses
at the end of the feeder double their consumption and the same solver solves again,
without recording anything anew. The node voltages are printed as a table.

Run it with `make demo`, or with `python examples/feeder.py` once the package is installed.
"""

import cmath
import math

import numpy as np

from load_flow_engine import ondrel

A = cmath.exp(-2j * math.pi / 3)  # one phase step: a, b, c = 1, A, A * A
MV, LV = 20e3 / math.sqrt(3), 400 / math.sqrt(3)  # phase-to-neutral voltages (V)
FOUR_WIRES = [(i, i) for i in range(4)]  # phases a, b, c and the neutral, port to port
THREE_WIRES = FOUR_WIRES[:3]
HOUSES_AT_THE_END = [4000 + 1000j, 6000 + 1500j, 3000 + 500j]  # VA, phases a, b, c


def complexes(values):
    return np.array(values, dtype=np.complex128)


def star(u):
    """Balanced phase-to-neutral voltages of magnitude u, then the neutral at 0."""
    return complexes([u, u * A, u * A * A, 0])


def line(length_km):
    """Series impedance matrix (ohm) of a four-wire 150 mm2 aluminium cable, row by row."""
    z = np.full((4, 4), 0.03j * length_km)  # mutual reactance
    np.fill_diagonal(z, (0.206 + 0.08j) * length_km)
    return complexes(z.ravel())


class Feeder:
    """The elements of the feeder, upstream first, and the network made of them."""

    def __init__(self):
        self.elements = []
        self.buses = {}
        mv = self.bus("mv", MV)
        mv.connect(self.add(ondrel.CyVoltageSource(4, star(MV)[:3])), FOUR_WIRES)
        self.add(ondrel.CyPotentialRef()).connect(mv, [(0, 3)])  # earthed MV neutral

        # Three single-phase 100 kVA units, each between a phase and the neutral.
        lv = self.bus("lv", LV)
        for phase in range(3):
            unit = self.add(ondrel.CySingleTransformer(0.006 + 0.02j, 4e-7 - 3.7e-6j, LV / MV))
            unit.connect_side(mv, [(0, phase), (1, 3)], True)
            unit.connect_side(lv, [(0, phase), (1, 3)], False)
        self.add(ondrel.CyPotentialRef()).connect(lv, [(0, 3)])  # earthed LV neutral

        upstream = lv
        for name, length_km in (("bus 1", 0.2), ("bus 2", 0.15), ("bus 3", 0.1)):
            bus = self.bus(name, LV)
            section = self.add(ondrel.CySimplifiedLine(4, line(length_km)))
            section.connect_side(upstream, FOUR_WIRES, True)
            section.connect_side(bus, FOUR_WIRES, False)
            upstream = bus
        self.load("bus 1", ondrel.CyPowerLoad(4, complexes([12e3 + 3e3j, 9e3 + 2e3j, 11e3 + 2.5e3j])))
        self.load("bus 2", ondrel.CyDeltaPowerLoad(3, complexes([8e3 + 3e3j] * 3)), THREE_WIRES)
        self.houses = self.load("bus 3", ondrel.CyPowerLoad(4, complexes(HOUSES_AT_THE_END)))

        # The charger draws 7 kW a phase, less as its voltage falls from 218 V to 207 V.
        self.charging = ondrel.CyFlexibleParameter(
            ondrel.CyControl("p_max_u_consumption", 207.0, 218.0, 0.0, 0.0, 500.0, 1e-4),
            ondrel.CyControl("constant", 0.0, 0.0, 0.0, 0.0, 0.0, 0.0),
            ondrel.CyProjection("euclidean", 500.0, 1e-4), 7400.0, 0.0, 0.0)
        parameters = np.array([self.charging] * 3, dtype=object)
        self.charger = self.load("bus 3", ondrel.CyFlexibleLoad(4, complexes([7000] * 3), parameters))
        self.network = ondrel.CyElectricalNetwork(np.array(self.elements, dtype=object), len(self.elements))

    def add(self, element):
        self.elements.append(element)
        return element

    def bus(self, name, u):
        self.buses[name] = self.add(ondrel.CyBus(4, star(u)))
        return self.buses[name]

    def load(self, bus, element, wires=FOUR_WIRES):
        self.buses[bus].connect(self.add(element), wires)
        return element

    def voltages(self):
        """Phase-to-neutral voltage of every LV phase, by (bus, phase)."""
        out = {}
        for name, bus in self.buses.items():
            v = bus.get_potentials(4)
            for phase, label in enumerate("abc"):
                out[name, label] = v[phase] - v[3]
        return out


SOLVERS = {
    "Newton": lambda network: ondrel.CyNewton(network, True),
    "NewtonGoldstein": lambda network: ondrel.CyNewtonGoldstein(network, True, 0.1, 0.9),
    "BackwardForward": lambda network: ondrel.CyBackwardForward(network),
}


def main():
    feeder = Feeder()
    results = {}
    print("Load flow of a 20/0.4 kV feeder\n")
    print(f"{'solver':<16}{'iterations':>11}{'error':>10}{'re-solve':>10}{'error':>10}")
    for name, make in SOLVERS.items():
        feeder.houses.update_powers(complexes(HOUSES_AT_THE_END))
        solver = make(feeder.network)  # the last solver built is the one the elements read
        before = solver.solve_load_flow(100, 1e-9)
        voltages = feeder.voltages()
        charger = feeder.charger.get_powers(4).real.sum()
        feeder.houses.update_powers(2 * complexes(HOUSES_AT_THE_END))
        after = solver.solve_load_flow(100, 1e-9)
        results[name] = voltages, feeder.voltages(), charger, feeder.charger.get_powers(4).real.sum()
        print(f"{name:<16}{before[0]:>11}{before[1]:>10.1e}{after[0]:>10}{after[1]:>10.1e}")

    spread = max(abs(results[name][k][key] - results["Newton"][k][key])
                 for name in results for k in (0, 1) for key in results["Newton"][0])
    print(f"largest difference between the solvers' voltages: {spread:.1e} V\n")

    before, after, charger_before, charger_after = results["Newton"]
    print("Phase-to-neutral voltages (Newton), before and after the houses at bus 3 double their load")
    print(f"{'node':<7}{'phase':<7}{'before':>17}{'after':>22}{'change':>17}")
    for (bus, phase), v in before.items():
        scale, unit = (1e-3, "kV") if bus == "mv" else (1.0, "V")
        w = after[bus, phase]
        print(f"{bus:<7}{phase:<7}" + "".join(
            f"{abs(z) * scale:>10.2f} {unit:<2}{math.degrees(cmath.phase(z)):>8.2f}°" for z in (v, w))
            + f"{(abs(w) - abs(v)) * scale:>+10.2f} {unit}")
    print(f"\nThe charger draws {charger_before / 1e3:.1f} kW before and {charger_after / 1e3:.1f} kW after.")


if __name__ == "__main__":
    main()
