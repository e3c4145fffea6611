"""The network and the solvers: CyElectricalNetwork, CyAbstractSolver, CyAbstractNewton,
CyNewton, CyNewtonGoldstein and CyBackwardForward.

The argument rules and the solver life cycle are shown on networks of the test library's
elements (nodes with given starting potentials and no law); the solutions on real feeders.
"""

import errno
import gc
import locale
import os
import subprocess
import sys
import warnings

import numpy as np
import pytest

from support import assert_pickling_refused, complexes, last_entry, matrix, objects, ondrel


def flat(potentials):
    """Node potentials as solver variables: real then imaginary part, node by node."""
    return [part for z in potentials for part in (z.real, z.imag)]


SOLVERS = {
    "newton": lambda network: ondrel.CyNewton(network, False),
    "newton_optimized": lambda network: ondrel.CyNewton(network, True),
    "goldstein": lambda network: ondrel.CyNewtonGoldstein(network, True, 0.1, 0.9),
    "backward_forward": lambda network: ondrel.CyBackwardForward(network),
}
NEWTON_SOLVERS = [name for name in SOLVERS if name != "backward_forward"]


@pytest.fixture
def nodes(engine):
    """Three test elements with 2, 1 and 3 ports, each port on a node of its own."""
    return (engine.element(2, [1 + 2j, 3]), engine.element(1, [4j]),
            engine.element(3, [5, 6 - 1j, 7]))


# ---- The network -----------------------------------------------------------------------------

@pytest.mark.parametrize("count, potentials", [
    (0, []),
    (1, [1 + 2j, 3]),
    (3, [1 + 2j, 3, 4j, 5, 6 - 1j, 7]),
])
def test_network_takes_the_first_elements(nodes, count, potentials):
    items = objects(*nodes[:count], None, "never read")
    network = ondrel.CyElectricalNetwork(items, count)
    solver = ondrel.CyNewton(network, False)
    assert list(solver.get_variables()) == flat(potentials)


def test_network_nodes_are_met_in_element_order(engine):
    a, b = engine.element(2, [1, 2]), engine.element(2, [3, 4])
    b.connect(a, [(0, 1)])  # a's port 1 on b's node
    solver = ondrel.CyNewton(ondrel.CyElectricalNetwork(objects(a, b), 2), False)
    assert list(solver.get_variables()) == flat([1, 3, 4])


@pytest.mark.parametrize("items, count, error, message", [
    ("nodes", -1, ValueError, "negative"),
    ("nodes", 4, ValueError, "'elements' holds 3 items, expected at least 4"),
    ("with_none", 2, TypeError,
     r"^Argument 'elements\[1\]' has incorrect type \(expected load_flow_engine.ondrel.CyElement, got NoneType\)$"),
    ("with_control", 2, TypeError, r"'elements\[1\]' has incorrect type .* got load_flow_engine.ondrel.CyControl"),
    ("with_empty", 2, TypeError, "holds no engine object"),
    (np.array([1.0]), 1, ValueError, r"^Buffer dtype mismatch, expected 'CyFlexibleParameter' but got 'double'$"),
    (None, 0, TypeError, None),
    ([], 0, TypeError, None),  # a list has no buffer
    ("nodes", "2", TypeError, None),
])
def test_network_refusals(nodes, items, count, error, message):
    control = ondrel.CyControl("constant", 0, 0, 0, 0, 0, 0)
    arrays = {
        "nodes": objects(*nodes),
        "with_none": objects(nodes[0], None),
        "with_control": objects(nodes[0], control),
        "with_empty": objects(nodes[0], ondrel.CyElement()),
    }
    with pytest.raises(error, match=message) as excinfo:
        ondrel.CyElectricalNetwork(arrays.get(items, items) if isinstance(items, str) else items, count)
    assert last_entry(excinfo) == "load_flow_engine.ondrel.CyElectricalNetwork.__new__"


def test_deleting_a_network_leaves_its_elements(engine, nodes):
    gc.collect()  # elements of earlier tests still waiting for the collector go now
    before = engine.destroyed()
    network = ondrel.CyElectricalNetwork(objects(*nodes), 3)
    del network
    assert engine.destroyed() == before
    assert nodes[2].get_port_potential(1) == 6 - 1j and list(nodes[0].get_potentials(2)) == [1 + 2j, 3]


def test_network_arguments_by_keyword(nodes):
    network = ondrel.CyElectricalNetwork(nb_elements=1, elements=objects(*nodes))
    assert len(ondrel.CyBackwardForward(network=network).get_variables()) == 4


# ---- Building solvers ------------------------------------------------------------------------

@pytest.fixture
def network(nodes):
    return ondrel.CyElectricalNetwork(objects(*nodes), 3)


def test_solvers_by_keyword_and_by_position(network):
    for make in (lambda: ondrel.CyNewton(network=network, optimize_tape=True),
                 lambda: ondrel.CyNewtonGoldstein(network, m2=0.9, m1=0.1, optimize_tape=False),
                 lambda: ondrel.CyBackwardForward(network=network)):
        assert len(make().get_variables()) == 12


@pytest.mark.parametrize("make, error, message", [
    (lambda n: ondrel.CyNewtonGoldstein(n, True, 0.1), TypeError,
     r"takes exactly 4 positional arguments \(3 given\)"),
    (lambda n: ondrel.CyNewton(n), TypeError, r"takes exactly 2 positional arguments \(1 given\)"),
    (lambda n: ondrel.CyBackwardForward(n, True), TypeError,
     r"takes exactly 1 positional argument \(2 given\)"),
    (lambda n: ondrel.CyNewton(n, True, tape=1), TypeError, "unexpected keyword argument 'tape'"),
    (lambda n: ondrel.CyNewtonGoldstein(n, True, "0.1", 0.9), TypeError, "must be real number"),
    (lambda n: ondrel.CyNewton(None, True), TypeError, "'network' has incorrect type"),
    (lambda n: ondrel.CyBackwardForward(ondrel.CyElement()), TypeError,
     r"^Argument 'network' has incorrect type \(expected load_flow_engine.ondrel.CyElectricalNetwork, "
     r"got load_flow_engine.ondrel.CyElement\)$"),
])
def test_solver_argument_refusals(network, make, error, message):
    with pytest.raises(error, match=message):
        make(network)


@pytest.mark.parametrize("name", ["CyAbstractSolver", "CyAbstractNewton"])
def test_solver_bases_hold_no_solver(name):
    solver = getattr(ondrel, name)("any", "arguments")
    calls = [lambda: solver.solve_load_flow(1, 1e-6), solver.reset_inputs, solver.get_variables,
             lambda: solver.set_variables(np.zeros(1))]
    if name == "CyAbstractNewton":
        calls += [lambda: solver.save_matrix("x"), solver.get_jacobian, solver.get_residuals,
                  solver.analyse_jacobian]
    for call in calls:
        with pytest.raises(TypeError, match="holds no engine object"):
            call()


def test_newton_methods_refuse_other_solvers(network):
    with pytest.raises(TypeError, match="doesn't apply to a 'CyBackwardForward' object"):
        ondrel.CyAbstractNewton.get_residuals(ondrel.CyBackwardForward(network))
    with pytest.raises(TypeError, match="doesn't apply to a 'CyNewton' object"):
        ondrel.CyNewtonGoldstein.update_params(ondrel.CyNewton(network, False), 0.1, 0.9)


# ---- Variables -------------------------------------------------------------------------------

STARTING = flat([1 + 2j, 3, 4j, 5, 6 - 1j, 7])


@pytest.mark.parametrize("name", SOLVERS)
def test_get_set_and_reset_variables(network, name):
    solver = SOLVERS[name](network)
    variables = solver.get_variables()
    assert variables.dtype == np.float64 and list(variables) == STARTING
    values = np.arange(12.0)
    assert solver.set_variables(values) is None
    assert list(solver.get_variables()) == list(values)
    values[0] = 99  # the solver keeps a copy
    assert solver.get_variables()[0] == 0
    solver.set_variables(np.arange(20.0) * 2)  # items after the first n are ignored
    assert list(solver.get_variables()) == list(np.arange(12.0) * 2)
    assert solver.reset_inputs() is None
    assert list(solver.get_variables()) == STARTING


@pytest.mark.parametrize("values, error, message", [
    (np.zeros(11), ValueError, "'variables' holds 11 items, expected at least 12"),
    (np.zeros(12, dtype=np.float32), ValueError, "expected 'double' but got 'float'"),
    (np.zeros((12, 1)), ValueError, "wrong number of dimensions"),
    (np.zeros(24)[::2], ValueError, "contiguous"),
    (None, TypeError, None),
])
def test_set_variables_refusals_change_nothing(network, values, error, message):
    solver = ondrel.CyNewton(network, False)
    with pytest.raises(error, match=message):
        solver.set_variables(values)
    assert list(solver.get_variables()) == STARTING


def test_variables_are_shared_with_the_elements(network, nodes):
    solver = ondrel.CyNewton(network, False)
    solver.set_variables(np.arange(12.0))
    assert list(nodes[2].get_potentials(3)) == [6 + 7j, 8 + 9j, 10 + 11j]


def test_a_second_solver_rebinds_the_network(network, nodes):
    first = ondrel.CyNewton(network, False)
    start = first.get_variables()
    first.set_variables(np.arange(12.0))
    second = ondrel.CyBackwardForward(network)
    assert list(second.get_variables()) == list(start)  # from the own values, not the first's
    second.set_variables(-np.arange(12.0))
    assert nodes[1].get_port_potential(0) == -4 - 5j


def test_deleting_a_solver_leaves_the_network_usable(network, nodes):
    solver = ondrel.CyNewton(network, True)
    start = solver.get_variables()
    solver.set_variables(np.arange(12.0))
    del solver
    gc.collect()
    assert nodes[0].get_port_potential(0) == 1j  # the deleted solver's last values
    solver = ondrel.CyNewtonGoldstein(network, False, 0.1, 0.9)
    assert list(solver.get_variables()) == list(start)  # the own values
    solver.set_variables(np.arange(12.0))
    assert solver.solve_load_flow(5, 1e-9) == (0, 0.0)


# ---- Solving and diagnostics -------------------------------------------------------------------

def test_newton_solve_without_residual_does_no_iteration(network):
    result = ondrel.CyNewton(network, False).solve_load_flow(max_iterations=10, tolerance=1e-6)
    assert result == (0, 0.0) and type(result[0]) is int and type(result[1]) is float


def test_backward_forward_reports_elements_without_method(network):
    solver = ondrel.CyBackwardForward(network)
    with pytest.raises(RuntimeError, match="^2 No backward-forward method has been defined for this element$") \
            as excinfo:
        solver.solve_load_flow(10, 1e-6)
    assert last_entry(excinfo) == "load_flow_engine.ondrel.CyAbstractSolver.solve_load_flow"


@pytest.mark.parametrize("name", NEWTON_SOLVERS)
def test_jacobian_and_residuals_are_sized_by_the_solver(network, name):
    solver = SOLVERS[name](network)
    jacobian, residuals = solver.get_jacobian(), solver.get_residuals()
    assert jacobian.dtype == residuals.dtype == np.float64
    assert jacobian.shape == (12, 12) and residuals.shape == (12,)
    # Test elements draw no current: nothing depends on any node potential.
    assert not jacobian.any() and not residuals.any()
    assert solver.analyse_jacobian() == ([0, 1, 2], [])


def test_empty_network():
    solver = ondrel.CyNewton(ondrel.CyElectricalNetwork(objects(), 0), True)
    assert solver.get_jacobian().shape == (0, 0) and solver.get_residuals().shape == (0,)
    assert solver.solve_load_flow(3, 1e-6) == (0, 0.0)


def test_update_params_takes_two_doubles(network):
    solver = ondrel.CyNewtonGoldstein(network, False, 0.1, 0.9)
    assert solver.update_params(m2=0.8, m1=0.2) is None
    with pytest.raises(TypeError, match=r"takes exactly 2 positional arguments \(1 given\)"):
        solver.update_params(0.1)


# ---- Signatures and pickling -------------------------------------------------------------------

DOCS = {
    ("CyAbstractSolver", "solve_load_flow"):
        "CyAbstractSolver.solve_load_flow(self, int max_iterations, double tolerance)",
    ("CyAbstractSolver", "reset_inputs"): "CyAbstractSolver.reset_inputs(self)",
    ("CyAbstractSolver", "get_variables"): "CyAbstractSolver.get_variables(self)",
    ("CyAbstractSolver", "set_variables"): "CyAbstractSolver.set_variables(self, double[::1] variables)",
    ("CyAbstractNewton", "save_matrix"): "CyAbstractNewton.save_matrix(self, string prefix)",
    ("CyAbstractNewton", "get_jacobian"): "CyAbstractNewton.get_jacobian(self)",
    ("CyAbstractNewton", "get_residuals"): "CyAbstractNewton.get_residuals(self)",
    ("CyAbstractNewton", "analyse_jacobian"): "CyAbstractNewton.analyse_jacobian(self)",
    ("CyNewtonGoldstein", "update_params"): "CyNewtonGoldstein.update_params(self, double m1, double m2)",
}


@pytest.mark.parametrize("type_name, name", DOCS)
def test_method_signatures(type_name, name):
    method = getattr(ondrel, type_name).__dict__[name]
    assert (method.__qualname__, method.__doc__) == (f"{type_name}.{name}", DOCS[type_name, name])


def test_network_has_no_method_of_its_own():
    own = {name for name in ondrel.CyElectricalNetwork.__dict__ if not name.startswith("__")}
    assert own == set()


@pytest.mark.parametrize("make, message", [
    (lambda n: n, "no default __reduce__ due to non-trivial constructor"),
    (lambda n: ondrel.CyNewton(n, False), "no default __reduce__ due to non-trivial constructor"),
    (lambda n: ondrel.CyNewtonGoldstein(n, False, 0.1, 0.9), "no default __reduce__ due to non-trivial constructor"),
    (lambda n: ondrel.CyBackwardForward(n), "no default __reduce__ due to non-trivial constructor"),
    (lambda n: ondrel.CyAbstractSolver(), "self.solver cannot be converted to a Python object for pickling"),
    (lambda n: ondrel.CyAbstractNewton(), "self.solver cannot be converted to a Python object for pickling"),
])
def test_pickling_is_refused(network, make, message):
    assert_pickling_refused(make(network), message)


# ---- Real feeders ----------------------------------------------------------------------------

A = np.exp(-2j * np.pi / 3)
FOUR = [(i, i) for i in range(4)]
THREE = FOUR[:3]
TWO = FOUR[:2]


def three_phase(u, shift=0.0):
    v = u * np.exp(1j * shift)
    return [v, v * A, v * A * A]


def line_voltages(u):
    """The voltages from phase a to b and from b to c of balanced phase voltages of magnitude u."""
    v = three_phase(u)
    return complexes(v[0] - v[1], v[1] - v[2])


def flexible_parameter(control_p, control_q, s_max, q_min=0.0, q_max=0.0):
    return ondrel.CyFlexibleParameter(ondrel.CyControl(*control_p), ondrel.CyControl(*control_q),
                                      ondrel.CyProjection("euclidean", 100.0, 1e-4), s_max, q_min, q_max)


class Feeder:
    """A 400 V feeder with every element kind that the backward-forward sweeps handle or,
    with `transformers`, with every element kind: a 20 kV source and a D-y transformer in
    front, and a centre-tapped transformer on one phase. Elements are listed upstream
    first; the object keeps every wrapper alive while its networks and solvers are used."""

    def __init__(self, transformers):
        self.elements, self.buses = [], []
        shift = np.pi / 6 if transformers else 0.0  # the D-y transformer's clock 11
        if transformers:
            mv = self.bus(4, three_phase(11547.0) + [0])
            self.source = self.add(ondrel.CyVoltageSource(4, complexes(*three_phase(11547.0))))
            mv.connect(self.source, FOUR)  # the bus's nodes, with their starting potentials, stay
            self.add(ondrel.CyPotentialRef()).connect(mv, [(0, 3)])
            self.transformer = self.add(
                ondrel.CyThreePhaseTransformer(3, 4, "D", "y", 0.01 + 0.04j, 1e-7 - 1e-6j, 230.94 / 20000, 11))
            lv = self.bus(4, three_phase(230.94, shift) + [0])
            self.transformer.connect_side(mv, THREE, True)
            self.transformer.connect_side(lv, FOUR, False)
        else:
            lv = self.bus(4, three_phase(230.94) + [0])
            self.source = self.add(ondrel.CyVoltageSource(4, complexes(*three_phase(230.94))))
            lv.connect(self.source, FOUR)
        reference = self.add(ondrel.CyPotentialRef())
        reference.connect(lv, [(0, 3)])
        ground = self.add(ondrel.CyGround())
        ground.connect(reference, [(0, 0)])

        bus1, bus2, bus3 = (self.bus(4, three_phase(230.94, shift) + [0]) for _ in range(3))
        self.shunt_line = self.add(ondrel.CyShuntLine(4, matrix(4, 2e-5j, -5e-6j), matrix(4, 0.04 + 0.02j, 0.01j)))
        self.shunt_line.connect_side(lv, FOUR, True)
        self.shunt_line.connect_side(bus1, FOUR, False)
        ground.connect(self.shunt_line, [(0, 8)])
        self.line = self.add(ondrel.CySimplifiedLine(4, matrix(4, 0.05 + 0.03j, 0.01j)))
        self.line.connect_side(bus1, FOUR, True)
        self.line.connect_side(bus2, FOUR, False)
        switch = self.add(ondrel.CySwitch(4))
        switch.connect_side(bus2, FOUR, True)
        switch.connect_side(bus3, FOUR, False)
        tie = self.add(ondrel.CyOpenSwitch(4))  # an open loop between bus 1 and bus 3
        tie.connect_side(bus1, FOUR, True)
        tie.connect_side(bus3, FOUR, False)

        self.star = self.load(bus2, ondrel.CyPowerLoad(4, complexes(3000 + 1000j, 1000 + 500j, 2000)))
        self.delta_power = self.load(bus2, ondrel.CyDeltaPowerLoad(3, complexes(1500 + 300j, 0, 800 - 200j)), THREE)
        self.admittance = self.load(bus2, ondrel.CyAdmittanceLoad(4, complexes(0.02 - 0.005j, 0.01, 0.015)))
        self.delta_admittance = self.load(bus2, ondrel.CyDeltaAdmittanceLoad(3, complexes(0.005, 0.004 - 0.001j, 0.006)),
                                          THREE)
        self.current = self.load(bus3, ondrel.CyCurrentLoad(4, complexes(5, 3 - 1j, 4)))
        self.delta_current = self.load(bus3, ondrel.CyDeltaCurrentLoad(3, complexes(2, 1, 2 - 0.5j)), THREE)
        self.load(bus3, ondrel.CyLoadBalancer(0.5 + 0.5j, 1e-3 - 1e-2j, 1.0))
        self.q_u = flexible_parameter(("constant", 0, 0, 0, 0, 0, 0), ("q_u", 210, 220, 240, 250, 100, 1e-4),
                                      5000, -3000, 3000)
        self.flexible = self.load(bus3, ondrel.CyFlexibleLoad(
            4, complexes(2000 + 500j, 1000, 1500 + 200j), objects(self.q_u, self.q_u, self.q_u)))
        self.consumption = flexible_parameter(("p_max_u_consumption", 320, 360, 0, 0, 100, 1e-4),
                                              ("constant", 0, 0, 0, 0, 0, 0), 3000)
        self.delta_flexible = self.load(
            bus3, ondrel.CyDeltaFlexibleLoad(3, complexes(1500 + 300j, 800, 1000), objects(*[self.consumption] * 3)),
            THREE)

        # A voltage regulator on phase b of bus 3 and a single-phase transformer on phase c.
        out = self.bus(2, [230.94 * A, 0])
        self.regulator = self.add(ondrel.CySingleVoltageRegulator(0.01 + 0.02j, 1e-6 - 1e-5j, 230.0, 0.1, 5.0, 0.0))
        self.regulator.connect_side(bus3, [(0, 1), (1, 3)], True)
        self.regulator.connect_side(out, [(0, 0), (1, 1)], False)
        self.single_phase = self.load(out, ondrel.CyPowerLoad(2, complexes(1500 + 200j)), TWO)
        secondary = self.bus(2, [115.0 * A * A, 0])
        self.single = self.add(ondrel.CySingleTransformer(0.02 + 0.04j, 1e-6 - 1e-5j, 0.5))
        self.single.connect_side(bus3, [(0, 2), (1, 3)], True)
        self.single.connect_side(secondary, [(0, 0), (1, 1)], False)
        self.add(ondrel.CyPotentialRef()).connect(secondary, [(0, 1)])
        self.single_admittance = self.load(secondary, ondrel.CyAdmittanceLoad(2, complexes(0.05)), TWO)
        if transformers:
            split = self.bus(3, [120.0, -120.0, 0])
            centre = self.add(ondrel.CyCenterTransformer(0.02 + 0.04j, 1e-6 - 1e-5j, 240.0 / 230.0))
            centre.connect_side(bus1, [(0, 0), (1, 3)], True)
            centre.connect_side(split, [(0, 0), (1, 1), (2, 2)], False)
            self.add(ondrel.CyPotentialRef()).connect(split, [(0, 2)])
            self.load(split, ondrel.CyPowerLoad(3, complexes(800 + 100j, 600)), THREE)

        # A three-wire island fed by a delta source, its level fixed by a delta reference.
        island, far = self.bus(3, three_phase(230.94)), self.bus(3, three_phase(230.94))
        self.delta_source = self.add(ondrel.CyDeltaVoltageSource(3, line_voltages(230.94)))
        island.connect(self.delta_source, THREE)
        island.connect(self.add(ondrel.CyDeltaPotentialRef(3)), THREE)
        island_line = self.add(ondrel.CySimplifiedLine(3, matrix(3, 0.1 + 0.05j, 0.02j)))
        island_line.connect_side(island, THREE, True)
        island_line.connect_side(far, THREE, False)
        self.load(far, ondrel.CyDeltaPowerLoad(3, complexes(2000, 1000 + 500j, 1500)), THREE)

        # A single-phase island: a source, a line and a shunt line of one conductor, and
        # loads of one phase; one neutral node, the reference, under all of them.
        home, middle, end = (self.bus(2, [230.0, 0]) for _ in range(3))
        self.single_source = self.add(ondrel.CyVoltageSource(2, complexes(230.0)))
        home.connect(self.single_source, TWO)
        self.add(ondrel.CyPotentialRef()).connect(home, [(0, 1)])
        middle.connect(home, [(1, 1)])
        end.connect(home, [(1, 1)])
        self.single_line = self.add(ondrel.CySimplifiedLine(1, complexes(0.2 + 0.1j)))
        self.single_line.connect_side(home, [(0, 0)], True)
        self.single_line.connect_side(middle, [(0, 0)], False)
        self.single_shunt_line = self.add(ondrel.CyShuntLine(1, complexes(2e-4j), complexes(0.2 + 0.1j)))
        self.single_shunt_line.connect_side(middle, [(0, 0)], True)
        self.single_shunt_line.connect_side(end, [(0, 0)], False)
        home.connect(self.single_shunt_line, [(1, 2)])  # its ground port on the neutral
        self.single_current = self.load(end, ondrel.CyCurrentLoad(2, complexes(10 - 3j)), TWO)
        self.constant = flexible_parameter(("constant", 0, 0, 0, 0, 0, 0), ("constant", 0, 0, 0, 0, 0, 0), 5000)
        self.single_flexible = self.load(end, ondrel.CyFlexibleLoad(2, complexes(1500 + 300j), objects(self.constant)),
                                         TWO)

    def add(self, element):
        self.elements.append(element)
        return element

    def bus(self, n, potentials):
        bus = self.add(ondrel.CyBus(n, complexes(*potentials)))
        self.buses.append((bus, n))
        return bus

    def load(self, bus, load, wires=FOUR):
        bus.connect(self.add(load), wires)
        return load

    def network(self, *extra):
        return ondrel.CyElectricalNetwork(objects(*self.elements, *extra), len(self.elements) + len(extra))

    def potentials(self):
        """The potentials of every bus's ports, bus by bus."""
        return np.concatenate([bus.get_potentials(n) for bus, n in self.buses])


def solve(solver, max_iterations=50, tolerance=1e-9):
    iterations, error = solver.solve_load_flow(max_iterations, tolerance)
    assert error <= tolerance, (iterations, error)
    return iterations


@pytest.fixture
def full():
    return Feeder(transformers=True)


@pytest.fixture
def radial():
    return Feeder(transformers=False)


def test_newton_solvers_agree_on_a_feeder_of_every_element_kind(full):
    network = full.network()
    results = []
    for name in NEWTON_SOLVERS:
        solver = SOLVERS[name](network)
        assert 0 < solve(solver) < 50
        results.append(full.potentials())
    for potentials in results[1:]:
        np.testing.assert_allclose(potentials, results[0], rtol=0, atol=1e-8)
    lv = np.abs(full.buses[1][0].get_potentials(3) - full.buses[1][0].get_port_potential(3))
    assert np.all((lv > 0.9 * 230.94) & (lv < 1.1 * 230.94))


def test_backward_forward_agrees_with_the_newton_solvers(radial):
    network = radial.network()
    results = {}
    for name in SOLVERS:
        solver = SOLVERS[name](network)
        solve(solver, 500, 1e-10)
        results[name] = radial.potentials()
    for name in SOLVERS:
        np.testing.assert_allclose(results[name], results["newton"], rtol=0, atol=1e-8)


def test_solves_without_iterations(radial):
    network = radial.network()
    newton = ondrel.CyNewton(network, False)
    assert newton.solve_load_flow(0, 1e-9) == (0, np.abs(newton.get_residuals()).max()) != (0, 0.0)
    sweeps = ondrel.CyBackwardForward(network)
    iterations, error = sweeps.solve_load_flow(0, 1e-9)
    assert iterations == 1 and error > 1e-9  # one sweep pair at least


def test_flexible_load_after_a_solve(radial):
    network = radial.network()
    solver = ondrel.CyNewton(network, True)
    solve(solver)
    potentials = radial.flexible.get_potentials(4)
    powers = radial.flexible.get_powers(4)
    currents = radial.flexible.get_inner_currents(3)
    np.testing.assert_allclose(currents, np.conj(powers / (potentials[:3] - potentials[3])), rtol=1e-12)
    np.testing.assert_array_equal(currents, radial.flexible.get_currents(3))


def test_backward_forward_refuses_three_phase_transformers(full):
    network = full.network()
    with pytest.raises(RuntimeError, match="^2 No backward-forward method has been defined for transformers yet.$"):
        ondrel.CyBackwardForward(network).solve_load_flow(10, 1e-9)


def test_backward_forward_never_reports_nan_potentials_as_converged():
    # A power load on a node at 0 V draws a NaN current, which the line passes on to the
    # potentials of the load's bus.
    source_bus, load_bus = ondrel.CyBus(2, complexes(0, 0)), ondrel.CyBus(2, complexes(0, 0))
    source, reference, ground = ondrel.CyVoltageSource(2, complexes(0)), ondrel.CyPotentialRef(), ondrel.CyGround()
    source_bus.connect(source, TWO)
    reference.connect(source_bus, [(0, 1)])
    ground.connect(reference, [(0, 0)])
    line, load = ondrel.CySimplifiedLine(2, matrix(2, 0.1, 0)), ondrel.CyPowerLoad(2, complexes(1000))
    line.connect_side(source_bus, TWO, True)
    line.connect_side(load_bus, TWO, False)
    load_bus.connect(load, TWO)
    elements = [source_bus, source, reference, ground, line, load_bus, load]
    network = ondrel.CyElectricalNetwork(objects(*elements), len(elements))
    iterations, error = ondrel.CyBackwardForward(network).solve_load_flow(7, 1e-9)
    assert np.isnan(load_bus.get_potentials(2)).all()
    assert iterations == 7 and np.isnan(error)


UPDATES = {
    "load update_powers": lambda f: f.star.update_powers(complexes(6000 + 2000j, 2000, 4000)),
    "load update_power": lambda f: f.single_phase.update_power(3000 + 500j),
    "update_admittances": lambda f: f.admittance.update_admittances(complexes(0.04, 0.01, 0.03 - 0.01j)),
    "source update_voltages": lambda f: f.source.update_voltages(complexes(*three_phase(0.97 * 11547.0))),
    "delta source update_voltages": lambda f: f.delta_source.update_voltages(line_voltages(220.0)),
    "line update_line_parameters": lambda f: f.line.update_line_parameters(matrix(4, 0.1 + 0.06j, 0.02j)),
    "shunt line update_line_parameters":
        lambda f: f.shunt_line.update_line_parameters(matrix(4, 4e-5j, -1e-5j), matrix(4, 0.08 + 0.04j, 0.02j)),
    "update_transformer_parameters":
        lambda f: f.transformer.update_transformer_parameters(0.02 + 0.06j, 1e-7 - 1e-6j, 0.97 * 230.94 / 20000),
    "single transformer update_transformer_parameters":
        lambda f: f.single.update_transformer_parameters(0.02 + 0.04j, 1e-6 - 1e-5j, 0.45),
    "regulator update_parameters": lambda f: f.regulator.update_parameters(0.01 + 0.02j, 1e-6 - 1e-5j, 240.0),
    "flexible parameter update_parameters": lambda f: f.q_u.update_parameters(1000.0, -3000.0, 3000.0),
    "flexible load update_powers": lambda f: f.flexible.update_powers(complexes(3000, 2000 + 1000j, 1000)),
    "delta load update_powers": lambda f: f.delta_power.update_powers(complexes(3000, 1000 + 500j, 0)),
    "update_admittance": lambda f: f.single_admittance.update_admittance(0.08 - 0.01j),
    "delta load update_admittances": lambda f: f.delta_admittance.update_admittances(complexes(0.01, 0.008, 0.003j)),
    "update_currents": lambda f: f.current.update_currents(complexes(10, 6 - 2j, 1)),
    "update_current": lambda f: f.single_current.update_current(20 - 5j),
    "delta load update_currents": lambda f: f.delta_current.update_currents(complexes(6, 0, 1 + 1j)),
    "source update_voltage": lambda f: f.single_source.update_voltage(220.0 + 10j),
    "line update_single_line_parameters": lambda f: f.single_line.update_single_line_parameters(0.4 + 0.3j),
    "shunt line update_single_line_parameters":
        lambda f: f.single_shunt_line.update_single_line_parameters(1e-3j, 0.4 + 0.3j),
    "flexible load update_power": lambda f: f.single_flexible.update_power(3000 + 800j),
    "delta flexible load update_powers": lambda f: f.delta_flexible.update_powers(complexes(2500, 1500 + 500j, 300)),
}


@pytest.mark.parametrize("name", NEWTON_SOLVERS)
@pytest.mark.parametrize("update", UPDATES)
def test_updates_reach_the_next_solve_without_recording(full, capfd, name, update):
    network = full.network()
    ondrel.cy_set_logging_config("debug")
    try:
        solver = SOLVERS[name](network)
        assert "Tape evaluation" in capfd.readouterr().out  # recorded once, logged
        solve(solver)
        before = full.potentials()
        UPDATES[update](full)
        solve(solver)
        assert "Tape evaluation" not in capfd.readouterr().out
    finally:
        ondrel.cy_set_logging_config("info")
    after = full.potentials()
    assert np.abs(after - before).max() > 1e-3
    # A solver recorded afresh from the updated elements finds the same solution.
    fresh = SOLVERS[name](network)
    solve(fresh)
    np.testing.assert_allclose(full.potentials(), after, rtol=0, atol=1e-8)


def test_backward_forward_reads_updates_through_the_binding(radial):
    network = radial.network()
    solver = ondrel.CyBackwardForward(network)
    solve(solver, 500, 1e-10)
    radial.star.update_powers(complexes(6000 + 2000j, 2000, 4000))
    radial.q_u.update_parameters(1000.0, -3000.0, 3000.0)
    solve(solver, 500, 1e-10)
    after = radial.potentials()
    newton = ondrel.CyNewton(network, False)
    solve(newton)
    np.testing.assert_allclose(radial.potentials(), after, rtol=0, atol=1e-8)


def test_variables_around_a_solve(full):
    network = full.network()
    solver = ondrel.CyNewton(network, True)
    start = solver.get_variables()
    solve(solver)
    solution = solver.get_variables()
    assert len(solution) == len(start) and np.abs(solution - start).max() > 1
    solver.reset_inputs()
    np.testing.assert_array_equal(solver.get_variables(), start)
    # The first variables are the MV phases (its neutral is the reference), read by the bus.
    np.testing.assert_array_equal(full.potentials()[:3], start[:6:2] + 1j * start[1:6:2])
    solver.set_variables(solution)  # a solve from the solution needs no step
    assert solver.solve_load_flow(50, 1e-6)[0] == 0
    assert solver.solve_load_flow(0, 1e-20) == (0, np.abs(solver.get_residuals()).max())


def test_jacobian_matches_central_differences_of_the_residuals(full):
    network = full.network()
    solver = ondrel.CyNewton(network, False)
    solve(solver)
    x = solver.get_variables()
    jacobian = solver.get_jacobian()
    n = len(x)
    assert jacobian.shape == (n, n) and jacobian.flags.c_contiguous
    differences = np.empty((n, n))
    for j in range(n):
        h = 1e-6 * max(1.0, abs(x[j]))
        step = np.zeros(n)
        step[j] = h
        solver.set_variables(x + step)
        up = solver.get_residuals()
        solver.set_variables(x - step)
        differences[:, j] = (up - solver.get_residuals()) / (2 * h)
    solver.set_variables(x)
    np.testing.assert_allclose(differences, jacobian, rtol=1e-5, atol=1e-7 * np.abs(jacobian).max())


def test_analyse_jacobian_names_an_isolated_bus_and_a_nan_load(full, nan_dumps_removed):
    network = full.network()
    assert ondrel.CyNewton(network, False).analyse_jacobian() == ([], [])
    isolated = ondrel.CyBus(2, complexes(0, 0))
    nan_load = ondrel.CyPowerLoad(4, complexes(np.nan, 1000, 1000))
    full.buses[3][0].connect(nan_load, FOUR)
    network = full.network(isolated, nan_load)
    position = len(full.elements)
    assert ondrel.CyNewton(network, False).analyse_jacobian() == ([position], [position + 1])


def assert_saved_matrix_reads_back(solver, prefix):
    from scipy.io import mmread

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # SciPy's coming sparse-array default
        jacobian = mmread(str(prefix) + ".mtx")
        residuals = mmread(str(prefix) + "_b.mtx")
    np.testing.assert_allclose(jacobian.toarray(), solver.get_jacobian(), rtol=1e-15, atol=0)
    np.testing.assert_allclose(np.ravel(residuals), solver.get_residuals(), rtol=1e-15, atol=0)


def solved_and_moved_on(full):
    """A Newton-Goldstein solver of the full feeder, its residuals not all 0."""
    solver = ondrel.CyNewtonGoldstein(full.network(), True, 0.1, 0.9)
    solve(solver)
    solver.set_variables(solver.get_variables() * 1.01)
    return solver


def test_save_matrix_files_read_back(full, tmp_path):
    solver = solved_and_moved_on(full)
    prefix = tmp_path / "feeder"
    assert solver.save_matrix(str(prefix)) is None
    assert_saved_matrix_reads_back(solver, prefix)
    solver.save_matrix(bytes(prefix.with_name("again")))  # a bytes prefix
    assert (tmp_path / "again.mtx").is_file() and (tmp_path / "again_b.mtx").is_file()


@pytest.fixture
def comma_decimal_locale(tmp_path_factory, monkeypatch):
    """The name of a German locale, whose decimal point is a comma, made with localedef
    from Debian's locales package into a folder that LOCPATH names during the test."""
    folder, name = tmp_path_factory.mktemp("locales"), "de_DE.UTF-8"
    try:
        subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", str(folder / name)],
                       check=True, capture_output=True, text=True)
    except (OSError, subprocess.CalledProcessError) as error:
        pytest.fail(f"cannot make the locale {name} (is Debian's locales package installed?): "
                    f"{error} {getattr(error, 'stderr', '')}")
    monkeypatch.setenv("LOCPATH", str(folder))
    return name


def test_save_matrix_writes_the_same_files_whatever_the_locale(full, tmp_path, comma_decimal_locale):
    """A program that takes its user's locale (a German one here) still writes files whose
    numbers every Matrix Market reader reads: byte for byte those of the "C" locale."""
    solver = solved_and_moved_on(full)
    solver.save_matrix(str(tmp_path / "c"))
    before = locale.setlocale(locale.LC_ALL)
    try:
        locale.setlocale(locale.LC_ALL, comma_decimal_locale)
        assert locale.localeconv()["decimal_point"] == ","
        solver.save_matrix(str(tmp_path / "comma"))
    finally:
        locale.setlocale(locale.LC_ALL, before)
    for suffix in (".mtx", "_b.mtx"):
        assert (tmp_path / f"comma{suffix}").read_bytes() == (tmp_path / f"c{suffix}").read_bytes()
    assert_saved_matrix_reads_back(solver, tmp_path / "comma")


def plain_file_as_folder(tmp_path):
    (tmp_path / "notes.txt").write_text("notes")
    return tmp_path / "notes.txt" / "m", "m.mtx"


def into_a_full_device(name):
    def make(tmp_path):
        (tmp_path / name).symlink_to("/dev/full")  # opens, and every write fails
        return tmp_path / "m", name
    return make


def residuals_onto_a_folder(tmp_path):
    (tmp_path / "m_b.mtx").mkdir()
    return tmp_path / "m", "m_b.mtx"


# name: (the prefix and the file that fails, made in a folder; the error; its number)
UNWRITABLE = {
    "a folder that does not exist": (lambda tmp_path: (tmp_path / "missing" / "m", "m.mtx"),
                                     FileNotFoundError, errno.ENOENT),
    "under a plain file": (plain_file_as_folder, NotADirectoryError, errno.ENOTDIR),
    # The Jacobian's file outgrows the write buffer; the residuals' is written at closing.
    "the matrix cannot be fully written": (into_a_full_device("m.mtx"), OSError, errno.ENOSPC),
    "the residuals cannot be fully written": (into_a_full_device("m_b.mtx"), OSError, errno.ENOSPC),
    "the residuals' file a folder": (residuals_onto_a_folder, IsADirectoryError, errno.EISDIR),
}


@pytest.mark.parametrize("case", UNWRITABLE)
def test_save_matrix_raises_for_a_file_it_cannot_write(full, tmp_path, case):
    make, error, number = UNWRITABLE[case]
    prefix, failing = make(tmp_path)
    solver = ondrel.CyNewton(full.network(), False)
    before = set(tmp_path.rglob("*"))
    with pytest.raises(error) as excinfo:
        solver.save_matrix(str(prefix))
    assert excinfo.value.errno == number and excinfo.value.filename == str(prefix.with_name(failing))
    assert excinfo.value.strerror == os.strerror(number)
    assert last_entry(excinfo) == "load_flow_engine.ondrel.CyAbstractNewton.save_matrix"
    # The files before the failing one are written whole; none after it is made.
    made = sorted(set(tmp_path.rglob("*")) - before)
    assert made == ([prefix.with_name("m.mtx")] if failing == "m_b.mtx" else [])
    if made:
        (tmp_path / "whole").mkdir()
        solver.save_matrix(str(tmp_path / "whole" / "m"))
        assert made[0].read_text() == (tmp_path / "whole" / "m.mtx").read_text()


def test_save_matrix_refuses_a_prefix_holding_a_null_byte(full, tmp_path):
    solver = ondrel.CyNewton(full.network(), False)
    for prefix in (str(tmp_path / "cut\0short"), bytes(tmp_path / "cut") + b"\0short"):
        with pytest.raises(ValueError, match="^embedded null byte$"):
            solver.save_matrix(prefix)
    assert list(tmp_path.iterdir()) == []


def test_a_second_solver_rebinds_a_solved_network(full):
    network = full.network()
    start = full.potentials()
    first = ondrel.CyNewton(network, True)
    solve(first)
    solution = full.potentials()
    second = ondrel.CyNewtonGoldstein(network, False, 0.1, 0.9)
    # The second starts from the own values, as the first did, and takes the binding.
    np.testing.assert_array_equal(full.potentials(), start)
    solve(second)
    np.testing.assert_allclose(full.potentials(), solution, rtol=0, atol=1e-8)
    potentials = full.potentials()
    del first, second
    gc.collect()
    np.testing.assert_array_equal(full.potentials(), potentials)  # the second's, kept
    third = ondrel.CyNewton(network, False)  # after the deletion of both
    np.testing.assert_array_equal(full.potentials(), start)  # starts from the own values
    solve(third)
    np.testing.assert_allclose(full.potentials(), solution, rtol=0, atol=1e-8)


def test_example_feeder_prints_its_voltages():
    script = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "feeder.py")
    run = subprocess.run([sys.executable, "-W", "ignore", os.path.abspath(script)], capture_output=True,
                         text=True, timeout=120, cwd=os.path.dirname(sys.executable))
    assert run.returncode == 0, run.stderr
    for text in ("Newton", "NewtonGoldstein", "BackwardForward", "Phase-to-neutral voltages", "bus 3"):
        assert text in run.stdout


# ---- Results across solves ---------------------------------------------------------------------

class SinglePhase:
    """A 230 V source, then `middle` (a line, a switch or a regulator, side 1 on the source's
    bus, side 2 on the load's), then a power load of `power` VA, phase and neutral; the
    neutral is the reference. The load bus starts at `start` V."""

    def __init__(self, middle, power, start=230.0):
        self.source_bus = ondrel.CyBus(2, complexes(230, 0))
        self.source = ondrel.CyVoltageSource(2, complexes(230))
        self.source_bus.connect(self.source, TWO)
        self.reference = ondrel.CyPotentialRef()
        self.reference.connect(self.source_bus, [(0, 1)])
        self.load_bus = ondrel.CyBus(2, complexes(start, 0))
        self.middle = middle
        if isinstance(middle, ondrel.CySingleVoltageRegulator):
            middle.connect_side(self.source_bus, TWO, True)
            middle.connect_side(self.load_bus, TWO, False)
        else:
            middle.connect_side(self.source_bus, [(0, 0)], True)
            middle.connect_side(self.load_bus, [(0, 0)], False)
            self.source_bus.connect(self.load_bus, [(1, 1)])
        self.load = ondrel.CyPowerLoad(2, complexes(power))
        self.load_bus.connect(self.load, TWO)
        self.items = [self.source_bus, self.source, self.reference, middle, self.load_bus, self.load]
        self.network = ondrel.CyElectricalNetwork(objects(*self.items), len(self.items))

    def voltage(self):
        """The load's voltage, phase to neutral."""
        v = self.load.get_potentials(2)
        return v[0] - v[1]

    def load_current_misfit(self):
        """How far, relative, the load's phase current is from what its power gives at the
        voltage returned."""
        expected = np.conj(self.load_power / self.voltage())
        return abs(self.load.get_port_current(0) - expected) / abs(expected)


def heavy_line():
    feeder = SinglePhase(ondrel.CySimplifiedLine(1, complexes(0.5 + 0.3j)), 20e3 + 5e3j)
    feeder.load_power = 20e3 + 5e3j
    return feeder


NEWTONS = {
    "newton": lambda network: ondrel.CyNewton(network, True),
    "goldstein": lambda network: ondrel.CyNewtonGoldstein(network, True, 0.1, 0.9),
}


@pytest.mark.parametrize("keep_first", [True, False], ids=["first alive", "first deleted"])
@pytest.mark.parametrize("second_kind", NEWTONS)
@pytest.mark.parametrize("first_kind", NEWTONS)
def test_a_new_newton_solver_starts_from_the_own_values_after_a_failed_solve(first_kind, second_kind, keep_first):
    fresh = heavy_line()
    solve(NEWTONS[second_kind](fresh.network), 20)
    assert fresh.voltage().real == pytest.approx(153.6, abs=0.05)  # the high solution (low: 76.4 V)
    feeder = heavy_line()
    first = NEWTONS[first_kind](feeder.network)
    own = first.get_variables()
    solve(first, 20)
    feeder.load.update_power(28e3 + 7e3j)  # no solution: the iterate wanders
    iterations, error = first.solve_load_flow(20, 1e-9)
    assert iterations == 20 and not error <= 1e-9
    feeder.load.update_power(20e3 + 5e3j)
    if not keep_first:
        del first
        gc.collect()
    second = NEWTONS[second_kind](feeder.network)
    np.testing.assert_array_equal(second.get_variables(), own)
    solve(second, 20)
    solution = second.get_variables()
    assert feeder.voltage() == pytest.approx(fresh.voltage(), rel=1e-12)
    second.reset_inputs()
    np.testing.assert_array_equal(second.get_variables(), own)
    second.set_variables(solution)
    del second
    gc.collect()
    np.testing.assert_array_equal(feeder.load.get_potentials(2)[0], solution[2] + 1j * solution[3])


def switch_feeder(start=230.0):
    feeder = SinglePhase(ondrel.CySwitch(1), 10e3 + 3e3j, start)
    feeder.load_power = 10e3 + 3e3j
    return feeder


def solved_then(change):
    def run():
        feeder = switch_feeder()
        solver = ondrel.CyBackwardForward(feeder.network)
        solve(solver)
        change(feeder)
        return feeder, solver
    return run


def fresh_from_207():
    feeder = switch_feeder(207.0)
    return feeder, ondrel.CyBackwardForward(feeder.network)


@pytest.mark.parametrize("setup, voltage", [
    (fresh_from_207, 230),
    (solved_then(lambda f: f.load_bus.initialize_potentials(complexes(207, 0))), 230),
    (solved_then(lambda f: f.source.update_voltages(complexes(240))), 240),
], ids=["load bus starts at 207 V", "load bus set to 207 V after a solve", "source set to 240 V after a solve"])
def test_backward_forward_goes_on_while_a_switch_or_source_moves_a_potential(setup, voltage):
    feeder, solver = setup()
    iterations, error = solver.solve_load_flow(50, 1e-9)
    assert error <= 1e-9 and iterations == 2  # the sweep that moved a potential, then one that fits
    assert feeder.voltage() == voltage
    assert feeder.load_current_misfit() < 1e-14


def test_backward_forward_on_a_solved_regulator_returns_currents_that_fit_its_tap():
    regulator = ondrel.CySingleVoltageRegulator(0.01 + 0.03j, 1e-6 - 1e-5j, 232, 0.1, 8, 0)
    feeder = SinglePhase(regulator, 8e3 + 2e3j)
    for _ in range(2):  # a first solver from the start, a second on the solved network
        solver = ondrel.CyBackwardForward(feeder.network)
        iterations, error = solver.solve_load_flow(100, 1e-9)
        assert error <= 1e-9
        u1 = np.subtract(*regulator.get_side_potentials(2, 2)[0])
        side1, side2 = regulator.get_side_currents(2, 2)
        expected = (1e-6 - 1e-5j) * u1 - regulator.get_tap() * side2[0]  # the branch law, no phase shift
        # 3.7e-3 on the solved network when the sweep that moved the tap could be the last
        assert abs(side1[0] - expected) / abs(expected) < 1e-9
