"""When CyBackwardForward reports convergence: only on a result that fits, that is every
value finite, the currents of every node but the reference in balance, and so every
element's law holding at the returned potentials. Where the sweeps cannot get there they
report an error above the tolerance, and a Newton solver is the one to use.

Networks are built through `Grid`, which keeps the wiring beside the engine's so that a
test can sum the currents of every node itself.
"""

import random

import numpy as np
import pytest

from support import complexes, matrix, ondrel

A = np.exp(-2j * np.pi / 3)
TOLERANCE = 1e-9


def three_phase(u):
    return [u, u * A, u * A * A]


class Grid:
    """Elements and their wiring: every join is made on the engine's elements and on a
    union of ports here, so that the nodes (and their ports) are known without asking the
    engine. Ports are (element, port index)."""

    def __init__(self):
        self.elements = []
        self.ports_of = {}  # id -> (element, number of ports)
        self.parent = {}
        self.references = []

    def add(self, element, ports):
        self.elements.append(element)
        self.ports_of[id(element)] = (element, ports)
        for k in range(ports):
            self.parent[(id(element), k)] = (id(element), k)
        return element

    def _root(self, port):
        while self.parent[port] != port:
            self.parent[port] = self.parent[self.parent[port]]
            port = self.parent[port]
        return port

    def _union(self, a, b):
        self.parent[self._root(a)] = self._root(b)

    def bus(self, potentials):
        return self.add(ondrel.CyBus(len(potentials), complexes(*potentials)), len(potentials))

    def connect(self, element, other, pairs):
        """element.connect(other, pairs): element's port i with other's port j."""
        element.connect(other, pairs)
        for i, j in pairs:
            self._union((id(element), i), (id(other), j))

    def connect_side(self, branch, n, other, pairs, side1):
        """branch.connect_side(other, pairs, side1): the side's port i with other's port j."""
        branch.connect_side(other, pairs, side1)
        for i, j in pairs:
            self._union((id(branch), i if side1 else n + i), (id(other), j))

    def reference(self, bus, k):
        ref = self.add(ondrel.CyPotentialRef(), 1)
        self.connect(ref, bus, [(0, k)])
        self.references.append(self._root((id(bus), k)))
        return ref

    def network(self, order=None):
        elements = self.elements if order is None else order
        array = np.empty(len(elements), dtype=object)
        array[:] = elements
        return ondrel.CyElectricalNetwork(array, len(elements))

    def imbalances(self):
        """Per node that is not the reference: |sum of its ports' currents|, and the sum of
        their moduli."""
        references = {self._root(r) for r in self.references}
        sums = {}
        for element, ports in self.ports_of.values():
            currents = element.get_currents(ports)
            for k in range(ports):
                root = self._root((id(element), k))
                if root in references:
                    continue
                total, size = sums.get(root, (0j, 0.0))
                sums[root] = (total + currents[k], size + abs(currents[k]))
        return [(abs(total), size) for total, size in sums.values()]

    def values(self):
        """Every potential and current of every element."""
        return np.concatenate([np.concatenate([e.get_potentials(n), e.get_currents(n)])
                               for e, n in self.ports_of.values()])

    def potentials(self):
        return np.concatenate([e.get_potentials(n) for e, n in self.ports_of.values()])


def fits(grid, largest_share=1e-9):
    """Every value finite and every node's currents in balance, relative to the largest
    current of the network."""
    values = grid.values()
    if not np.isfinite(values).all():
        return False
    imbalances = grid.imbalances()
    largest = max([size for _, size in imbalances] + [1e-300])
    return all(imbalance <= largest_share * largest for imbalance, _ in imbalances)


def settled(error, tolerance=TOLERANCE):
    return error <= tolerance


# ---- Networks the sweeps cannot solve, and networks they solve once they go on ----

def source_branch_load(grid, branch, ports, u=230.0, power=10e3 + 3e3j):
    """A 230 V source, its neutral the reference, a branch of one conductor (and `ports`
    ports) to the load's bus, a power load."""
    source_bus, load_bus = grid.bus([u, 0]), grid.bus([u, 0])
    source = grid.add(ondrel.CyVoltageSource(2, complexes(u)), 2)
    grid.connect(source_bus, source, [(0, 0), (1, 1)])
    grid.reference(source_bus, 1)
    grid.add(branch, ports)
    grid.connect_side(branch, 1, source_bus, [(0, 0)], True)
    grid.connect_side(branch, 1, load_bus, [(0, 0)], False)
    grid.connect(source_bus, load_bus, [(1, 1)])
    load = grid.add(ondrel.CyPowerLoad(2, complexes(power)), 2)
    grid.connect(load_bus, load, [(0, 0), (1, 1)])
    return source, load_bus, load


def source_switch_load(grid, u=230.0, power=10e3 + 3e3j):
    """A 230 V source, its neutral the reference, a switch to the load's bus, a power load."""
    return source_branch_load(grid, ondrel.CySwitch(1), 2, u, power)


def shunt_line_on_a_ground_of_its_own(grid):
    """source_switch_load with a one-conductor shunt line for the switch, its ground port on
    a CyGround and nothing else: the sweeps take that port at 0 V and set nothing on that
    node, whose shunt currents nothing balances."""
    line = ondrel.CyShuntLine(1, complexes(2e-4j), complexes(0.2 + 0.1j))
    source_branch_load(grid, line, 3)
    grid.connect(grid.add(ondrel.CyGround(), 1), line, [(0, 2)])


def corner_grounded_delta(grid):
    """A delta source whose phase c is the reference, a three-wire line, a delta load."""
    source_bus, load_bus = grid.bus(three_phase(230.0)), grid.bus(three_phase(230.0))
    v = three_phase(230.0)
    source = grid.add(ondrel.CyDeltaVoltageSource(3, complexes(v[0] - v[1], v[1] - v[2])), 3)
    grid.connect(source_bus, source, [(k, k) for k in range(3)])
    grid.reference(source_bus, 2)
    line = grid.add(ondrel.CySimplifiedLine(3, matrix(3, 0.05 + 0.03j, 0.01j)), 6)
    grid.connect_side(line, 3, source_bus, [(k, k) for k in range(3)], True)
    grid.connect_side(line, 3, load_bus, [(k, k) for k in range(3)], False)
    load = grid.add(ondrel.CyDeltaPowerLoad(3, complexes(3000 + 1000j, 2000, 1000 + 500j)), 3)
    grid.connect(load_bus, load, [(k, k) for k in range(3)])


def switch_to_a_grounded_node(grid):
    """A loaded bus whose phase a closed switch joins to a ground with a reference of its own."""
    _, load_bus, _ = source_switch_load(grid)
    ground = grid.add(ondrel.CyGround(), 1)
    grid.reference(ground, 0)
    switch = grid.add(ondrel.CySwitch(1), 2)
    grid.connect_side(switch, 1, load_bus, [(0, 0)], True)
    grid.connect_side(switch, 1, ground, [(0, 0)], False)


def source_listed_after_its_switches(grid):
    """Source on bus 2, switches bus 2 -> bus 1 -> bus 0, the load on bus 0; the source is
    listed after the two switches."""
    buses = [grid.bus([230.0, 0]) for _ in range(3)]
    switches = []
    for upstream, downstream in ((2, 1), (1, 0)):
        switch = grid.add(ondrel.CySwitch(1), 2)
        grid.connect_side(switch, 1, buses[upstream], [(0, 0)], True)
        grid.connect_side(switch, 1, buses[downstream], [(0, 0)], False)
        grid.connect(buses[upstream], buses[downstream], [(1, 1)])
        switches.append(switch)
    load = grid.add(ondrel.CyPowerLoad(2, complexes(10e3 + 3e3j)), 2)
    grid.connect(buses[0], load, [(0, 0), (1, 1)])
    source = grid.add(ondrel.CyVoltageSource(2, complexes(230.0)), 2)
    grid.connect(buses[2], source, [(0, 0), (1, 1)])
    grid.reference(buses[2], 1)


def floating_neutral(grid):
    """A delta source with a delta reference on a four-wire bus whose neutral is joined to
    nothing else, a four-wire line and star power loads."""
    source_bus, load_bus = grid.bus(three_phase(230.0) + [0]), grid.bus(three_phase(230.0) + [0])
    v = three_phase(230.0)
    source = grid.add(ondrel.CyDeltaVoltageSource(3, complexes(v[0] - v[1], v[1] - v[2])), 3)
    grid.connect(source_bus, source, [(k, k) for k in range(3)])
    ref = grid.add(ondrel.CyDeltaPotentialRef(3), 3)
    grid.connect(source_bus, ref, [(k, k) for k in range(3)])
    line = grid.add(ondrel.CySimplifiedLine(4, matrix(4, 0.05 + 0.03j, 0.01j)), 8)
    grid.connect_side(line, 4, source_bus, [(k, k) for k in range(4)], True)
    grid.connect_side(line, 4, load_bus, [(k, k) for k in range(4)], False)
    for powers in ((5000 + 1000j, 1000, 3000 + 500j), (500, 2500 + 800j, 1000)):
        load = grid.add(ondrel.CyPowerLoad(4, complexes(*powers)), 4)
        grid.connect(load_bus, load, [(k, k) for k in range(4)])


def source_of(grid):
    return next(e for e in grid.elements if isinstance(e, ondrel.CyVoltageSource))


def set_voltage(value):
    def change(grid):
        source_of(grid).update_voltages(complexes(value))
    return change


# Each row: how the network is built, then the solves in turn: the change made before
# each (None: the first solve) and whether the sweeps reach a result that fits.
FIRST = (None, True)
CASES = {
    "source voltage NaN": (source_switch_load, [FIRST, (set_voltage(np.nan), False)]),
    "NaN, then 230 V again": (source_switch_load, [FIRST, (set_voltage(np.nan), False), (set_voltage(230.0), True)]),
    "source voltage 0": (source_switch_load, [FIRST, (set_voltage(0.0), False)]),
    "corner-grounded delta source": (corner_grounded_delta, [(None, False)]),
    "closed switch onto a grounded node": (switch_to_a_grounded_node, [(None, False)]),
    "source listed after its switches": (source_listed_after_its_switches, [FIRST]),
    "neutral that no step sets": (floating_neutral, [(None, False)]),
    "shunt line grounded on a node of its own": (shunt_line_on_a_ground_of_its_own, [(None, False)]),
}


@pytest.mark.parametrize("build, solves", CASES.values(), ids=CASES.keys())
def test_backward_forward_reports_convergence_only_on_a_result_that_fits(build, solves):
    grid = Grid()
    build(grid)
    network = grid.network()
    sweeps = ondrel.CyBackwardForward(network)
    for change, reachable in solves:
        if change is not None:
            change(grid)
        iterations, error = sweeps.solve_load_flow(50, TOLERANCE)
        if not reachable:
            assert iterations == 50 and (np.isnan(error) or error > TOLERANCE), (iterations, error)
            continue
        assert settled(error) and fits(grid), (iterations, error)
    if reachable:
        swept = grid.potentials()
        newton = ondrel.CyNewton(network, False)  # from the own values: where the sweeps ended
        assert settled(newton.solve_load_flow(20, TOLERANCE)[1])
        np.testing.assert_allclose(swept, grid.potentials(), rtol=0, atol=1e-6)


def test_a_result_that_is_not_finite_reports_nan_and_one_out_of_balance_its_imbalance():
    grid = Grid()
    source, _, _ = source_switch_load(grid)
    sweeps = ondrel.CyBackwardForward(grid.network())
    source.update_voltages(complexes(0.0))  # a power load at 0 V draws an infinite current
    assert np.isnan(sweeps.solve_load_flow(5, TOLERANCE)[1])

    grid = Grid()
    floating_neutral(grid)
    iterations, error = ondrel.CyBackwardForward(grid.network()).solve_load_flow(50, TOLERANCE)
    worst = max(imbalance for imbalance, _ in grid.imbalances())  # a modulus; the error its larger part
    assert iterations == 50 and worst / np.sqrt(2) <= error <= worst and error > 1.0


def test_a_small_imbalance_still_reports_an_error_above_the_tolerance():
    # The neutral's imbalance is a few amperes: within a tolerance of 100, above 0.
    grid = Grid()
    floating_neutral(grid)
    sweeps = ondrel.CyBackwardForward(grid.network())
    iterations, error = sweeps.solve_load_flow(3, 100.0)
    assert iterations == 3 and error > 100.0


# ---- Random radial feeders, listed from the source down and in any order ----

class RandomFeeder:
    """A four-wire feeder shaped as a random tree: a source whose neutral is the
    reference, then buses joined by lines, shunt lines and switches, with star and delta
    loads; some buses feed a single-phase bus through a voltage regulator. `order` lists
    the elements from the source down."""

    def __init__(self, rng, buses):
        self.rng = rng
        self.grid = grid = Grid()
        self.order = []
        self.loads, self.buses, self.regulators = [], [], []
        start = three_phase(230.0) + [0]
        root = self.new_bus(start)
        self.source = self.place(ondrel.CyVoltageSource(4, complexes(*three_phase(230.0))), 4)
        grid.connect(root, self.source, [(k, k) for k in range(4)])
        self.order.append(grid.reference(root, 3))
        ground = self.place(ondrel.CyGround(), 1)
        grid.connect(ground, root, [(0, 3)])
        self.add_loads(root)
        for _ in range(buses):
            upstream = rng.choice(self.buses)
            kind = rng.choice(["line", "shunt", "switch"])
            if kind == "line":
                branch = self.place(ondrel.CySimplifiedLine(4, matrix(4, 0.02 + 0.01j, 0.004j)), 8)
            elif kind == "shunt":
                branch = self.place(ondrel.CyShuntLine(4, matrix(4, 2e-6j, -5e-7j), matrix(4, 0.02 + 0.01j, 0.004j)),
                                    9)
                grid.connect(ground, branch, [(0, 8)])
            else:
                branch = self.place(ondrel.CySwitch(4), 8)
            bus = self.new_bus(start)
            grid.connect_side(branch, 4, upstream, [(k, k) for k in range(4)], True)
            grid.connect_side(branch, 4, bus, [(k, k) for k in range(4)], False)
            self.add_loads(bus)
            if rng.random() < 0.2:
                regulator = self.place(ondrel.CySingleVoltageRegulator(0.01 + 0.02j, 1e-6 - 1e-5j, 232.0, 0.1, 5.0,
                                                                        0.0), 4)
                phase = rng.randrange(3)
                out = self.new_bus([start[phase], 0])
                grid.connect_side(regulator, 2, bus, [(0, phase), (1, 3)], True)
                grid.connect_side(regulator, 2, out, [(0, 0), (1, 1)], False)
                load = self.place(ondrel.CyPowerLoad(2, complexes(self.power())), 2)
                grid.connect(out, load, [(0, 0), (1, 1)])
                self.loads.append((load, 1))
                self.regulators.append(regulator)

    def place(self, element, ports):
        self.order.append(self.grid.add(element, ports))
        return element

    def new_bus(self, potentials):
        bus = self.place(ondrel.CyBus(len(potentials), complexes(*potentials)), len(potentials))
        if len(potentials) == 4:
            self.buses.append(bus)
        return bus

    def power(self):
        return self.rng.uniform(200, 3000) + 1j * self.rng.uniform(-500, 1000)

    def add_loads(self, bus):
        if self.rng.random() < 0.7:
            load = self.place(ondrel.CyPowerLoad(4, complexes(*[self.power() for _ in range(3)])), 4)
            self.grid.connect(bus, load, [(k, k) for k in range(4)])
            self.loads.append((load, 3))
        if self.rng.random() < 0.4:
            load = self.place(ondrel.CyDeltaPowerLoad(3, complexes(*[self.power() for _ in range(3)])), 3)
            self.grid.connect(bus, load, [(k, k) for k in range(3)])
            self.loads.append((load, 3))

    def change(self):
        rng = self.rng
        kind = rng.choice(["load", "source", "bus"] + ["regulator"] * bool(self.regulators))
        if kind == "load":
            load, n = rng.choice(self.loads)
            load.update_powers(complexes(*[self.power() for _ in range(n)]))
        elif kind == "source":
            self.source.update_voltages(complexes(*three_phase(rng.uniform(220.0, 240.0))))
        elif kind == "bus":
            bus = rng.choice(self.buses)
            bus.initialize_potentials(complexes(*(three_phase(rng.uniform(200.0, 240.0)) + [0])))
        else:
            rng.choice(self.regulators).update_parameters(0.01 + 0.02j, 1e-6 - 1e-5j, rng.uniform(225.0, 235.0))


@pytest.mark.parametrize("seed", range(12))
def test_random_feeders_converge_only_on_results_that_fit(seed):
    rng = random.Random(seed)
    for _ in range(4):
        feeder = RandomFeeder(rng, rng.randrange(3, 12))
        shuffled = list(feeder.order)
        rng.shuffle(shuffled)
        for order, downward in ((feeder.order, True), (shuffled, False)):
            network = feeder.grid.network(order)
            sweeps = ondrel.CyBackwardForward(network)
            for solve in range(5):
                if solve:
                    feeder.change()
                iterations, error = sweeps.solve_load_flow(200, TOLERANCE)
                if downward:
                    assert settled(error), (solve, iterations, error)
                if not settled(error):
                    continue
                assert fits(feeder.grid), (downward, solve, iterations, error)
                if downward:
                    swept = feeder.grid.potentials()
                    newton = ondrel.CyNewton(network, False)
                    assert settled(newton.solve_load_flow(20, TOLERANCE)[1])
                    np.testing.assert_allclose(swept, feeder.grid.potentials(), rtol=0, atol=1e-6)
                    sweeps = ondrel.CyBackwardForward(network)  # the network is bound to the newest solver
