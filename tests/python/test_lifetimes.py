"""Lifetimes: a network keeps its elements alive, a solver its network, a flexible load its
flexible parameters, each for as long as it lives itself, and the garbage collector frees
cycles through them; joined elements and the elements that a dead solver had bound stay
usable.

Cases that would read freed memory if a lifetime were wrong run in a new interpreter, so
that a fault shows as a failed test rather than the end of the test run.
"""

import collections
import gc
import os
import sys
import textwrap
import weakref

import numpy as np
import pytest

from support import objects, ondrel, run_python


def refcounts(*items):
    return [sys.getrefcount(item) for item in items]


def flexible_parameter(cls=ondrel.CyFlexibleParameter):
    control = ondrel.CyControl("constant", 0.0, 0.0, 0.0, 0.0, 0.0, 0.0)
    return cls(control, control, ondrel.CyProjection("euclidean", 1.0, 1.0), 1.0, 0.0, 0.0)


# ---- What each holder keeps, and for how long ---------------------------------------------------

def test_network_keeps_its_first_elements_until_it_goes(engine):
    items = [engine.element(1), engine.element(2), engine.element(1)]
    array = objects(*items)
    before = refcounts(*items, array)
    network = ondrel.CyElectricalNetwork(array, 2)
    assert refcounts(*items, array) == [before[0] + 1, before[1] + 1, before[2], before[3]]
    del network
    assert refcounts(*items, array) == before


@pytest.mark.parametrize("make", [
    lambda network: ondrel.CyNewton(network, False),
    lambda network: ondrel.CyNewtonGoldstein(network, True, 0.1, 0.9),
    lambda network: ondrel.CyBackwardForward(network),
])
def test_solver_keeps_its_network_until_it_goes(engine, make):
    element = engine.element(1)
    network = ondrel.CyElectricalNetwork(objects(element), 1)
    before = sys.getrefcount(network)
    solver = make(network)
    assert sys.getrefcount(network) == before + 1
    del solver
    assert sys.getrefcount(network) == before


@pytest.mark.parametrize("make, n, read", [
    (ondrel.CyFlexibleLoad, 4, 3),  # one parameter per phase: items 0 to 2 of 4
    (ondrel.CyDeltaFlexibleLoad, 3, 3),  # one per branch
    (ondrel.CyFlexibleLoad, 2, 1),
])
def test_flexible_load_keeps_the_parameters_it_read(make, n, read):
    parameters = [flexible_parameter() for _ in range(4)]
    before = refcounts(*parameters)
    load = make(n, np.ones(4, np.complex128), objects(*parameters))
    assert refcounts(*parameters) == [count + (i < read) for i, count in enumerate(before)]
    del load
    assert refcounts(*parameters) == before


def test_a_parameter_shared_by_every_phase_is_kept_once_a_phase():
    shared = flexible_parameter()
    before = sys.getrefcount(shared)
    load = ondrel.CyFlexibleLoad(4, np.ones(3, np.complex128), objects(shared, shared, shared))
    assert sys.getrefcount(shared) == before + 3
    del load
    assert sys.getrefcount(shared) == before


def test_python_subclasses_keep_and_release_alike(engine):
    class Network(ondrel.CyElectricalNetwork):
        pass

    class Solver(ondrel.CyNewton):
        pass

    element = engine.element(1)
    before = sys.getrefcount(element)
    network = Network(objects(element), 1)
    solver = Solver(network, False)
    network_count = sys.getrefcount(network)
    del solver
    assert sys.getrefcount(network) == network_count - 1
    del network
    gc.collect()
    assert sys.getrefcount(element) == before


def test_dropping_the_last_holder_deletes_the_engine_objects(engine):
    # Once the caller's references are gone, the holders alone keep the elements: their
    # engine objects go with the last holder (counted by the test library).
    destroyed = engine.destroyed()
    items = objects(engine.element(1), engine.element(2))
    network = ondrel.CyElectricalNetwork(items, 2)
    solver = ondrel.CyNewton(network, False)
    del items, network
    assert engine.destroyed() == destroyed
    del solver
    assert engine.destroyed() == destroyed + 2


@pytest.mark.parametrize("make", [
    lambda items: ondrel.CyElectricalNetwork(items, 4),  # too few items, after reading none
    lambda items: ondrel.CyElectricalNetwork(objects(*items[:2], None), 3),  # third item wrong
    lambda items: ondrel.CyElectricalNetwork(items, "3"),
    lambda items: ondrel.CyFlexibleLoad(4, np.ones(2, np.complex128), objects(*[flexible_parameter()] * 3)),
])
def test_a_failed_construction_keeps_nothing(engine, make):
    items = objects(engine.element(1), engine.element(1), engine.element(1))
    before = refcounts(*items)
    with pytest.raises((TypeError, ValueError)):
        make(items)
    assert refcounts(*items) == before


def test_reference_counts_stay_flat_over_repeated_constructions(engine):
    items = [engine.element(1), engine.element(2)]
    array = objects(*items)
    shared = flexible_parameter()
    parameters = objects(shared, shared, shared)
    powers = np.ones(3, np.complex128)

    def build():
        network = ondrel.CyElectricalNetwork(array, 2)
        ondrel.CyBackwardForward(network)
        ondrel.CyNewton(ondrel.CyElectricalNetwork(array, 1), False)
        ondrel.CyFlexibleLoad(4, powers, parameters)
        ondrel.CyDeltaFlexibleLoad(3, powers, parameters)
        with pytest.raises(ValueError):
            ondrel.CyElectricalNetwork(array, 3)

    build()
    before = refcounts(*items, array, shared, parameters, powers)
    destroyed = engine.destroyed()
    for _ in range(200):
        build()
    gc.collect()
    assert refcounts(*items, array, shared, parameters, powers) == before
    assert engine.destroyed() == destroyed


# ---- Reference cycles through what the holders keep ---------------------------------------------

def bus(cls=ondrel.CyBus):
    return cls(1, np.ones(1, np.complex128))


def kept_by_solver(make):
    def build():
        network = ondrel.CyElectricalNetwork(objects(bus()), 1)
        return make(network), [network]
    return build


def kept_by_flexible_load(make, n, phases):
    def build():
        a, b = flexible_parameter(), flexible_parameter()
        items = {"a": a, "b": b}
        return make(n, np.ones(4, np.complex128), objects(*[items[p] for p in phases + "b"])), \
            [items[p] for p in phases]
    return build


def kept_by_network():
    buses = [bus(), bus(), bus()]
    return ondrel.CyElectricalNetwork(objects(*buses), 2), buses[:2]


HOLDERS = {
    "network": kept_by_network,
    "newton": kept_by_solver(lambda network: ondrel.CyNewton(network, False)),
    "goldstein": kept_by_solver(lambda network: ondrel.CyNewtonGoldstein(network, True, 0.1, 0.9)),
    "backward_forward": kept_by_solver(ondrel.CyBackwardForward),
    "star load": kept_by_flexible_load(ondrel.CyFlexibleLoad, 4, "aba"),
    "delta load": kept_by_flexible_load(ondrel.CyDeltaFlexibleLoad, 3, "aab"),
}


@pytest.mark.parametrize("holder", HOLDERS)
def test_holders_show_the_collector_what_they_keep(holder):
    # Each kept reference (a parameter once a phase) and the type, which instances of heap
    # types refer to; nothing else.
    holder, kept = HOLDERS[holder]()
    assert gc.is_tracked(holder)
    assert collections.Counter(map(id, gc.get_referents(holder))) == \
        collections.Counter(map(id, [type(holder), *kept]))


class Bus(ondrel.CyBus):
    pass


class Network(ondrel.CyElectricalNetwork):
    pass


class Parameter(ondrel.CyFlexibleParameter):
    pass


def solved_feeder(make_solver):
    # Subclassed buses and network and a solver that has bound and solved them: the buses
    # refer to the network, the network to the solver.
    source_bus, load_bus = bus(Bus), bus(Bus)
    ref, source = ondrel.CyPotentialRef(), ondrel.CyVoltageSource(2, np.array([230.0 + 0j]))
    line = ondrel.CySimplifiedLine(1, np.array([1.0 + 0j]))
    load = ondrel.CyPowerLoad(2, np.array([100.0 + 0j]))
    source_bus.connect(source, [(0, 0)])
    ref.connect(source, [(0, 1)])
    ref.connect(load, [(0, 1)])
    line.connect_side(source_bus, [(0, 0)], True)
    line.connect_side(load_bus, [(0, 0)], False)
    load_bus.connect(load, [(0, 0)])
    network = Network(objects(source_bus, load_bus, ref, source, line, load), 6)
    solver = make_solver(network)
    assert solver.solve_load_flow(50, 1e-9)[1] < 1e-9
    source_bus.network = load_bus.network = network
    network.solver = solver
    return [source_bus, load_bus, network, solver]


def subclassed(solver_type):
    return type("Solver", (solver_type,), {})


def bus_network_cycle():
    element = bus(Bus)
    element.network = ondrel.CyElectricalNetwork(objects(element), 1)
    return [element]


def network_solver_cycle(make_solver):
    network = Network(objects(bus()), 1)
    network.solver = make_solver(network)
    return [network]


def parameter_load_cycle(make_load):
    parameter = flexible_parameter(Parameter)
    parameter.load = make_load(objects(parameter, parameter, parameter))
    return [parameter]


CYCLES = {
    "bus and network": bus_network_cycle,
    "network and newton": lambda: network_solver_cycle(lambda n: ondrel.CyNewton(n, False)),
    "network and goldstein": lambda: network_solver_cycle(lambda n: ondrel.CyNewtonGoldstein(n, True, 0.1, 0.9)),
    "network and backward_forward": lambda: network_solver_cycle(ondrel.CyBackwardForward),
    "buses, network and newton": lambda: solved_feeder(lambda n: subclassed(ondrel.CyNewton)(n, False)),
    "buses, network and backward_forward": lambda: solved_feeder(subclassed(ondrel.CyBackwardForward)),
    "star load and its parameter": lambda: parameter_load_cycle(
        lambda p: ondrel.CyFlexibleLoad(4, np.ones(3, np.complex128), p)),
    "delta load and its parameter": lambda: parameter_load_cycle(
        lambda p: ondrel.CyDeltaFlexibleLoad(3, np.ones(3, np.complex128), p)),
}


@pytest.mark.parametrize("cycle", CYCLES)
def test_cycles_through_kept_objects_are_collected(cycle):
    gc.collect()
    gc.disable()
    try:
        alive = [weakref.ref(o) for o in CYCLES[cycle]()]
        assert all(r() is not None for r in alive)  # held by their cycle alone
        gc.collect()
        assert [r() for r in alive] == [None] * len(alive)
    finally:
        gc.enable()


# ---- Idioms that drop what the engine points to (each in a new interpreter) -------------------

# A four-wire feeder of real elements: a source bus with an earthed neutral, a line and a
# load bus with a star load and a flexible load. `elements()` keeps nothing but the list it
# returns; the flexible parameters are referred to by their load alone.
PRELUDE = f"""
import gc, sys
import numpy as np
sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
from support import complexes, objects, ondrel
""" + """
A = np.exp(-2j * np.pi / 3)
U = [230.0, 230.0 * A, 230.0 * A * A]
FOUR = [(i, i) for i in range(4)]

def parameters(count, q_min=-700.0):
    p = ondrel.CyControl("p_max_u_consumption", 200.0, 225.0, 0.0, 0.0, 500.0, 1e-4)
    q = ondrel.CyControl("q_u", 200.0, 210.0, 240.0, 250.0, 500.0, 1e-4)
    projection = ondrel.CyProjection("euclidean", 500.0, 1e-4)
    return objects(*[ondrel.CyFlexibleParameter(p, q, projection, 5000.0, q_min, 700.0)
                     for _ in range(count)])

def elements():
    source_bus = ondrel.CyBus(4, complexes(*U, 0))
    source = ondrel.CyVoltageSource(4, complexes(*U))
    source_bus.connect(source, FOUR)
    ground = ondrel.CyPotentialRef()
    ground.connect(source_bus, [(0, 3)])
    z = np.full((4, 4), 0.05j)
    np.fill_diagonal(z, 0.3 + 0.1j)
    line = ondrel.CySimplifiedLine(4, complexes(*z.ravel()))
    load_bus = ondrel.CyBus(4, complexes(*U, 0))
    line.connect_side(source_bus, FOUR, True)
    line.connect_side(load_bus, FOUR, False)
    load = ondrel.CyPowerLoad(4, complexes(3000, 2000 + 500j, 1000))
    load_bus.connect(load, FOUR)
    flexible = ondrel.CyFlexibleLoad(4, complexes(4000, 4000, 4000), parameters(3))
    load_bus.connect(flexible, FOUR)
    return [source_bus, source, ground, line, load_bus, load, flexible]

SOLVERS = {
    "newton": lambda network: ondrel.CyNewton(network, False),
    "goldstein": lambda network: ondrel.CyNewtonGoldstein(network, True, 0.1, 0.9),
    "backward_forward": lambda network: ondrel.CyBackwardForward(network),
}

def churn():
    # Reuses freed memory, so that a fault reads foreign values (or crashes) rather than
    # the stale ones.
    junk = [ondrel.CyBus(4, complexes(1e9, 1e9, 1e9, 1e9)) for _ in range(300)]
    junk += [parameters(1, q_min=-4000.0)[0] for _ in range(300)]
    junk += [ondrel.CyElectricalNetwork(objects(*junk[:50]), 50) for _ in range(20)]
    del junk
    gc.collect()

def solve(solver):
    iterations, error = solver.solve_load_flow(200, 1e-9)
    assert error < 1e-9, (iterations, error)
    return solver.get_variables()

"""

# Each idiom leaves `solver` and drops everything else it made.
SOLVER_IDIOMS = {
    "solver on a network made inline": """
        solver = make(ondrel.CyElectricalNetwork(objects(*elements()), 7))
    """,
    "network of dropped elements": """
        items = elements()
        network = ondrel.CyElectricalNetwork(objects(*items), len(items))
        del items
        churn()
        solver = make(network)
        del network
    """,
    "second solver after the first was dropped": """
        network = ondrel.CyElectricalNetwork(objects(*elements()), 7)
        solve(make(network))
        churn()
        solver = make(network)
        del network
    """,
}


@pytest.mark.parametrize("idiom", SOLVER_IDIOMS)
def test_solver_idioms_work_when_the_caller_keeps_only_the_solver(idiom):
    body = "\n".join("        " + line.strip() for line in SOLVER_IDIOMS[idiom].strip().splitlines())
    result = run_python(PRELUDE + f"""
for name, make in SOLVERS.items():
    def build():
{body}
        return solver
    solver = build()
    churn()
    got = solve(solver)
    # What the idiom must give: the same feeder, everything kept alive, from the same start.
    kept = elements()
    kept_network = ondrel.CyElectricalNetwork(objects(*kept), len(kept))
    expected = solve(make(kept_network))  # the same, to the solver's tolerance
    np.testing.assert_allclose(got, expected, rtol=0, atol=1e-6, err_msg=name)
    assert len(got) > 0 and np.abs(got).max() > 100, name
print("solved")
""")
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["solved"]


def test_flexible_loads_work_when_their_parameters_are_dropped():
    result = run_python(PRELUDE + """
star = ondrel.CyFlexibleLoad(4, complexes(4000, 4000, 4000), parameters(3))
delta = ondrel.CyDeltaFlexibleLoad(3, complexes(3000, 3000, 3000), parameters(3))
churn()
got = [star.get_powers(4), delta.get_powers(3)]
keep = [parameters(3), parameters(3)]
expected = [ondrel.CyFlexibleLoad(4, complexes(4000, 4000, 4000), keep[0]).get_powers(4),
            ondrel.CyDeltaFlexibleLoad(3, complexes(3000, 3000, 3000), keep[1]).get_powers(3)]
for g, e in zip(got, expected):
    assert np.array_equal(g, e), (g, e)
    np.testing.assert_allclose(g.imag, -700.0)  # q_min, at the unconnected load's zero voltage
print("powers")
""")
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["powers"]


# ---- Caller code that moves an array in the middle of a call (each in a new interpreter) -------

# Code of the caller's runs while a call handles its arguments (an __index__, a __buffer__,
# the `empty` of the module attribute `np`) and moves an array that the call has already
# taken, as NumPy's resize(refcheck=False) does: the array gets new memory and the old is
# freed. The call must give what it gives when nothing moves, or raise a clear exception.
# Reading or writing the old memory shows as other values, a crash or (under
# AddressSanitizer) a use after free.
MOVING = PRELUDE + """
Y = np.full((4, 4), 2e-6j)
np.fill_diagonal(Y, 1e-5j)
Y = Y.ravel()
Z = np.full((4, 4), 0.04j)
np.fill_diagonal(Z, 0.2 + 0.1j)
Z = Z.ravel()
POWERS = complexes(1000 + 300j, 2000, 500j)

def move(array, size=1 << 16):
    array.resize(size, refcheck=False)

class Index:
    def __init__(self, value, then):
        self.value, self.then = value, then
    def __index__(self):
        self.then()
        return self.value

class Exporter:
    # Exports the buffer of `array` (from Python 3.12 on), calling `then` first.
    def __init__(self, array, then):
        self.array, self.then = array, then
    def __buffer__(self, flags):
        self.then()
        return memoryview(self.array)

class Numpy:
    # Stands in for the module attribute `np`: `empty` calls `then` with the arrays it
    # made before, then makes its array (of `kind`, filled with NaN).
    complex128, double = np.complex128, np.double
    def __init__(self, then, kind=np.ndarray):
        self.made, self.then, self.kind = [], then, kind
    def empty(self, n, dtype):
        self.then(self.made)
        array = self.kind(n, dtype)
        array.fill(np.nan)
        self.made.append(array)
        return array

class Exporting(np.ndarray):
    # A result array whose buffer, each time it is taken, first calls `when_taken` with the
    # array and the arrays made.
    made, when_taken = [], None
    def __buffer__(self, flags):
        Exporting.when_taken(self, Exporting.made)
        return super().__buffer__(flags)

def exporting(when_taken):
    # Numpy's `then` for result arrays of kind Exporting.
    def then(made):
        Exporting.made, Exporting.when_taken = made, when_taken
    return then

def solved_with(line):
    # The feeder of elements() with a shunt line beside its line, earthed at the source.
    items = elements()
    line.connect_side(items[0], FOUR, True)
    line.connect_side(items[4], FOUR, False)
    items[2].connect(line, [(0, 8)])
    return solve(ondrel.CyNewton(ondrel.CyElectricalNetwork(objects(*items, line), 8), False))

def shunt_line():
    return ondrel.CyShuntLine(4, complexes(*Y), complexes(*Z))

def solved_feeder():
    items = elements()
    solve(ondrel.CyNewton(ondrel.CyElectricalNetwork(objects(*items), 7), False))
    return items

def constant(count):
    control = ondrel.CyControl("constant", 0.0, 0.0, 0.0, 0.0, 0.0, 0.0)
    projection = ondrel.CyProjection("euclidean", 100.0, 1e-8)
    return objects(*[ondrel.CyFlexibleParameter(control, control, projection, 1e9, 0.0, 0.0)
                     for _ in range(count)])

def sides(method, then, kind=np.ndarray):
    # The solved line's `method`(4, 4) with `np` replaced while it runs, then as it is
    # untouched; the arrays may have grown: their first values count.
    items = solved_feeder()
    call = getattr(items[3], method)
    ondrel.np = Numpy(then, kind)
    try:
        first, second = call(4, 4)
    finally:
        ondrel.np = np
    return (first[:4], second[:4]), call(4, 4)

def move_first(made):
    if made:
        move(made[0])

def same(got, expected):
    got, expected = (got, expected) if isinstance(got, tuple) else ((got,), (expected,))
    for g, e in zip(got, expected, strict=True):
        assert np.array_equal(g, e), (g, e)
    print("same")

def refused(call, error, message):
    try:
        call()
    except error as e:
        assert message in str(e), e
        print("refused")
"""


def moved(code, printed, exported_from_python=False):
    marks = pytest.mark.skipif(sys.version_info < (3, 12), reason="objects export buffers from Python from 3.12 on")
    return pytest.param(textwrap.dedent(code), printed, marks=[marks] if exported_from_python else [])


MOVED_IN_A_CALL = {  # the case, then what it prints
    "network: nb_elements' __index__ moves the elements": moved("""
        items = elements()
        array = objects(*items)
        network = ondrel.CyElectricalNetwork(array, Index(7, lambda: move(array)))
        expected = ondrel.CyElectricalNetwork(objects(*elements()), 7)
        same(solve(ondrel.CyNewton(network, False)), solve(ondrel.CyNewton(expected, False)))
    """, "same"),
    "get_side_potentials: np.empty for the second array moves the first": moved("""
        same(*sides("get_side_potentials", move_first))
    """, "same"),
    "get_side_currents: np.empty for the second array moves the first": moved("""
        same(*sides("get_side_currents", move_first))
    """, "same"),
    "get_side_potentials: np.empty for the second array shrinks the first": moved("""
        refused(lambda: sides("get_side_potentials", lambda made: made and move(made[0], 2)),
                ValueError, "Result array holds 2 items, expected 4")
    """, "refused"),
    "get_side_currents: the second array's __buffer__ moves the first": moved("""
        def when_taken(array, made):
            if len(made) == 2 and array is made[1]:
                move(made[0])
        same(*sides("get_side_currents", exporting(when_taken), Exporting))
    """, "same", exported_from_python=True),
    "get_side_currents: the first array's __buffer__, taken to fill it, moves the second "
    "and calls the module": moved("""
        def when_taken(array, made):
            if len(made) == 2 and array is made[0]:
                move(made[1])
                ondrel.CySwitch(1)
        same(*sides("get_side_currents", exporting(when_taken), Exporting))
    """, "same", exported_from_python=True),
    "CyShuntLine: z_line's __buffer__ moves y_shunt": moved("""
        y = complexes(*Y)
        line = ondrel.CyShuntLine(4, y, Exporter(complexes(*Z), lambda: move(y)))
        same(solved_with(line), solved_with(shunt_line()))
    """, "same", exported_from_python=True),
    "update_line_parameters: z_line's __buffer__ moves y_shunt": moved("""
        line = ondrel.CyShuntLine(4, complexes(*Y) * 3, complexes(*Z) * 2)
        y = complexes(*Y)
        line.update_line_parameters(y, Exporter(complexes(*Z), lambda: move(y)))
        same(solved_with(line), solved_with(shunt_line()))
    """, "same", exported_from_python=True),
    "CyFlexibleLoad: the parameters' __buffer__ moves the powers": moved("""
        powers = POWERS.copy()
        load = ondrel.CyFlexibleLoad(4, powers, Exporter(constant(3), lambda: move(powers)))
        same(load.get_powers(4), POWERS)
    """, "same", exported_from_python=True),
    "CyDeltaFlexibleLoad: the parameters' __buffer__ moves the powers": moved("""
        powers = POWERS.copy()
        load = ondrel.CyDeltaFlexibleLoad(3, powers, Exporter(constant(3), lambda: move(powers)))
        same(load.get_powers(3), POWERS)
    """, "same", exported_from_python=True),
}


@pytest.mark.parametrize("code, printed", list(MOVED_IN_A_CALL.values()), ids=list(MOVED_IN_A_CALL))
def test_caller_code_that_moves_an_array_mid_call(code, printed):
    result = run_python(MOVING + code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == [printed]


# ---- What the engine itself keeps safe -----------------------------------------------------------

def test_joined_elements_survive_one_another():
    # Either of two joined elements may go first: the survivor keeps its own nodes.
    result = run_python(PRELUDE + """
for keep_bus in (True, False):
    bus = ondrel.CyBus(4, complexes(*U, 0))
    load = ondrel.CyPowerLoad(4, complexes(1000, 1000, 1000))
    bus.connect(load, FOUR)
    survivor = bus if keep_bus else load
    del bus, load
    churn()
    assert np.array_equal(survivor.get_potentials(4), complexes(*U, 0)), keep_bus
    other = ondrel.CyPotentialRef()
    other.connect(survivor, [(0, 3)])
    solver = ondrel.CyNewton(ondrel.CyElectricalNetwork(objects(survivor, other), 2), False)
    solver.solve_load_flow(20, 1e-9)
print("joined")
""")
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["joined"]


def test_elements_keep_their_solvers_last_values_once_it_is_dropped():
    # Whatever kind the dropped solver and the next one are. The next one starts from the
    # own values: those the sweeps' forward steps wrote, or else the starting ones.
    result = run_python(PRELUDE + """
for name, make in SOLVERS.items():
    items = elements()
    network = ondrel.CyElectricalNetwork(objects(*items), len(items))
    solver = make(network)
    start = solver.get_variables()
    solution = solve(solver)
    own = solution if name == "backward_forward" else start
    load_bus, flexible = items[4], items[6]
    potentials, powers = load_bus.get_potentials(4), flexible.get_powers(4)
    assert np.abs(potentials - complexes(*U, 0)).max() > 1, name  # the solved values
    del solver
    churn()
    assert np.array_equal(load_bus.get_potentials(4), potentials), name
    assert np.array_equal(flexible.get_powers(4), powers), name
    for next_name, make_next in SOLVERS.items():
        assert np.array_equal(make_next(network).get_variables(), own), (name, next_name)
print("kept")
""")
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["kept"]


# ---- Interpreter exit --------------------------------------------------------------------------

def test_holders_alive_at_exit_shut_down_cleanly():
    # Module-level holders in several orders, one in a reference cycle (freed by the
    # collector during shutdown) and one never freed at all.
    result = run_python(PRELUDE + """
import ctypes

class Network(ondrel.CyElectricalNetwork):
    pass

solver_first = ondrel.CyNewton(ondrel.CyElectricalNetwork(objects(*elements()), 7), False)
solve(solver_first)
items = elements()
network = ondrel.CyElectricalNetwork(objects(*items), 7)
solver_last = ondrel.CyBackwardForward(network)
in_cycle = Network(objects(*elements()), 7)
in_cycle.me = in_cycle
cycle_solver = ondrel.CyNewtonGoldstein(in_cycle, False, 0.1, 0.9)
del in_cycle
never_freed = ondrel.CyNewton(ondrel.CyElectricalNetwork(objects(*elements()), 7), True)
ctypes.pythonapi.Py_IncRef(ctypes.py_object(never_freed))
flexible = ondrel.CyDeltaFlexibleLoad(3, complexes(1, 1, 1), parameters(3))
print("exit")
""", "-X", "dev")
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["exit"]
    assert result.stderr == ""
