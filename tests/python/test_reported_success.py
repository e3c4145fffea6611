"""A solve reports an error within the tolerance only where the result holds. Each row
below is a way a solve could report success on a result that does not hold: an
imbalance hidden behind a current that is not finite on the reference node, a residual
that vanished when a magnitude overflowed, or values that a solver built later has
taken over. None of them may end in an error within the tolerance.

A solver whose values a later one took over is not used again, whatever is asked of it;
a solver whose construction fails takes nothing over.
"""

import re

import numpy as np
import pytest

from support import complexes, objects, ondrel

TOLERANCE = 1e-8


def network_of(*elements):
    return ondrel.CyElectricalNetwork(objects(*elements), len(elements))


def flexible_parameter(control):
    """A flexible parameter of 5 kVA with `control` for P and for Q."""
    return ondrel.CyFlexibleParameter(control, control, ondrel.CyProjection("euclidean", 100.0, 1e-4), 5000.0,
                                      -3000.0, 3000.0)


CONSTANT = ondrel.CyControl("constant", 0.0, 0.0, 0.0, 0.0, 0.0, 0.0)


class TwoBus:
    """A 230 V source whose neutral is the reference, a line (or a voltage regulator), and a
    power load; with `parameter`, also a flexible load of 1 kW on the load's bus, on that
    flexible parameter."""

    def __init__(self, power=3000 + 1000j, regulator=False, parameter=None):
        self.source_bus = ondrel.CyBus(2, complexes(230.0, 0))
        self.load_bus = ondrel.CyBus(2, complexes(230.0, 0))
        source = ondrel.CyVoltageSource(2, complexes(230.0))
        self.source_bus.connect(source, [(0, 0), (1, 1)])
        reference = ondrel.CyPotentialRef()
        reference.connect(self.source_bus, [(0, 1)])
        if regulator:
            middle = ondrel.CySingleVoltageRegulator(0.01 + 0.03j, 1e-6 - 1e-5j, 232.0, 0.1, 8.0, 0.0)
            middle.connect_side(self.source_bus, [(0, 0), (1, 1)], True)
            middle.connect_side(self.load_bus, [(0, 0), (1, 1)], False)
        else:
            middle = ondrel.CySimplifiedLine(1, complexes(0.4 + 0.2j))
            middle.connect_side(self.source_bus, [(0, 0)], True)
            middle.connect_side(self.load_bus, [(0, 0)], False)
            self.load_bus.connect(self.source_bus, [(1, 1)])
        self.load = ondrel.CyPowerLoad(2, complexes(power))
        self.load_bus.connect(self.load, [(0, 0), (1, 1)])
        self.power = power
        self.middle = middle
        self.elements = [self.source_bus, source, reference, middle, self.load_bus, self.load]
        if parameter is not None:
            flexible = ondrel.CyFlexibleLoad(2, complexes(1000.0), objects(parameter))
            self.load_bus.connect(flexible, [(0, 0), (1, 1)])
            self.elements.append(flexible)

    def network(self):
        return network_of(*self.elements)

    def potentials(self):
        return np.concatenate([self.source_bus.get_potentials(2), self.load_bus.get_potentials(2)])

    def readings(self):
        """The potentials, and a regulator's tap."""
        tap = [self.middle.get_tap()] if isinstance(self.middle, ondrel.CySingleVoltageRegulator) else []
        return np.concatenate([self.potentials(), tap])

    def raise_load(self, factor):
        self.power *= factor
        self.load.update_powers(complexes(self.power))


# ---- The rows: each builds a network, solves as a user would, and returns the last
# solve's call, the one that must not report success. ----

def infinite_current_on_the_reference():
    """A load's neutral alone on a node keeps 4.35 A out of balance; a second load with
    both ports on the reference draws conj(S / 0), infinite."""
    bus = ondrel.CyBus(2, complexes(230.0, 0))
    source = ondrel.CyVoltageSource(2, complexes(230.0))
    bus.connect(source, [(0, 0), (1, 1)])
    reference = ondrel.CyPotentialRef()
    reference.connect(bus, [(0, 1)])
    floating = ondrel.CyPowerLoad(2, complexes(1000.0))
    bus.connect(floating, [(0, 0)])  # its neutral stays on a node of its own
    shorted = ondrel.CyPowerLoad(2, complexes(1000.0))
    bus.connect(shorted, [(1, 0), (1, 1)])
    sweeps = ondrel.CyBackwardForward(network_of(bus, source, reference, floating, shorted))
    return lambda: sweeps.solve_load_flow(50, TOLERANCE)


def magnitude_overflow(make_solver):
    """A 1 A current load whose phase is alone on a node: no finite solution, and the
    iterate runs off beyond 1e154 V, where the taped magnitude overflows to infinity and
    the load's taped current, so every residual, becomes 0."""
    def build():
        bus = ondrel.CyBus(1, complexes(230.0 + 10j))
        load = ondrel.CyCurrentLoad(2, complexes(1.0))
        bus.connect(load, [(0, 0)])
        reference = ondrel.CyPotentialRef()
        reference.connect(load, [(0, 1)])
        solver = make_solver(network_of(bus, load, reference))
        return lambda: solver.solve_load_flow(50, TOLERANCE)
    return build


def newton(network):
    return ondrel.CyNewton(network, False)


def goldstein(network):
    return ondrel.CyNewtonGoldstein(network, True, 0.1, 0.9)


def taken_over(make_second, same_network):
    """A Newton solver solves; a second solver, on the same network or on another network
    of the same elements, takes the values over and solves; the load grows by 30 %."""
    def build():
        feeder = TwoBus()
        network = feeder.network()
        first = newton(network)
        assert first.solve_load_flow(20, TOLERANCE)[1] <= TOLERANCE
        second = make_second(network if same_network else feeder.network())
        assert second.solve_load_flow(50, TOLERANCE)[1] <= TOLERANCE
        feeder.raise_load(1.3)
        return lambda: first.solve_load_flow(20, TOLERANCE)
    return build


TAKEN_OVER = "^" + re.escape("2 A solver built after this one has bound its values: this solver no longer sees them. "
                              "Build a new solver to solve the network.") + "$"
NAN_OR_SINGULAR = "^1 (NaN value encountered|Decomposition failed)"

# Each row: the network and the solves before the last, and the refusal the last one
# may raise instead of returning an error above the tolerance (None: it returns).
CASES = {
    "backward-forward: an infinite current on the reference": (infinite_current_on_the_reference, None),
    "Newton: a magnitude overflows": (magnitude_overflow(newton), NAN_OR_SINGULAR),
    "Newton-Goldstein: a magnitude overflows": (magnitude_overflow(goldstein), NAN_OR_SINGULAR),
    "Newton taken over by a Newton on its network": (taken_over(newton, True), TAKEN_OVER),
    "Newton taken over by a Newton-Goldstein on another network": (taken_over(goldstein, False), TAKEN_OVER),
    "Newton taken over by a backward-forward on its network": (taken_over(ondrel.CyBackwardForward, True),
                                                               TAKEN_OVER),
    "Newton taken over by a backward-forward on another network": (taken_over(ondrel.CyBackwardForward, False),
                                                                   TAKEN_OVER),
}


@pytest.mark.parametrize("build, refusal", CASES.values(), ids=CASES.keys())
def test_no_solve_reports_success_on_a_result_that_does_not_hold(build, refusal):
    last_solve = build()
    try:
        iterations, error = last_solve()
    except RuntimeError as e:
        assert refusal is not None and re.match(refusal, str(e)), str(e)
        return
    assert refusal != TAKEN_OVER, f"solved on values taken over: {(iterations, error)}"
    assert np.isnan(error) or error > TOLERANCE, (iterations, error)


# ---- What a solver built later leaves to the first ----

def backward_forward(network):
    return ondrel.CyBackwardForward(network)


def solve(solver):
    iterations, error = solver.solve_load_flow(500, TOLERANCE)
    assert error <= TOLERANCE, (iterations, error)


KINDS = {"Newton": newton, "Newton-Goldstein": goldstein, "backward-forward": backward_forward}

# Every operation on a solver's values or equations, by the kinds that have it.
OPERATIONS = {
    "solve_load_flow": (KINDS, lambda solver, tmp_path: solver.solve_load_flow(50, TOLERANCE)),
    "get_variables": (KINDS, lambda solver, tmp_path: solver.get_variables()),
    "set_variables": (KINDS, lambda solver, tmp_path: solver.set_variables(np.ones(64))),
    "reset_inputs": (KINDS, lambda solver, tmp_path: solver.reset_inputs()),
    "get_residuals": (["Newton", "Newton-Goldstein"], lambda solver, tmp_path: solver.get_residuals()),
    "get_jacobian": (["Newton", "Newton-Goldstein"], lambda solver, tmp_path: solver.get_jacobian()),
    "analyse_jacobian": (["Newton", "Newton-Goldstein"], lambda solver, tmp_path: solver.analyse_jacobian()),
    "save_matrix": (["Newton", "Newton-Goldstein"], lambda solver, tmp_path: solver.save_matrix(str(tmp_path / "m"))),
    "update_params": (["Newton-Goldstein"], lambda solver, tmp_path: solver.update_params(0.3, 0.7)),
}
# Each row: the first solver's kind, the operation, the later solver's kind and where it is
# built (on the first's network, or on another network of the same elements).
DISPLACED = [(first, operation, second, where)
             for operation, (kinds, _) in OPERATIONS.items() for first in kinds
             for second, where in [("Newton", "same"), ("backward-forward", "other")]]


@pytest.mark.parametrize("first_kind, operation, second_kind, where", DISPLACED,
                         ids=[f"{f} {o}, then a {s} on the {w} network" for f, o, s, w in DISPLACED])
def test_a_displaced_solver_refuses_every_operation_and_changes_nothing(first_kind, operation, second_kind, where,
                                                                        tmp_path):
    feeder = TwoBus()
    network = feeder.network()
    first = KINDS[first_kind](network)
    solve(first)
    second = KINDS[second_kind](network if where == "same" else feeder.network())
    solve(second)
    feeder.raise_load(1.3)  # from here a solve of the first would move its variables
    potentials = feeder.potentials()
    with pytest.raises(RuntimeError, match=TAKEN_OVER):
        OPERATIONS[operation][1](first, tmp_path)
    np.testing.assert_array_equal(feeder.potentials(), potentials)
    assert list(tmp_path.iterdir()) == []
    solve(second)  # the later solver solves the present state
    expected = TwoBus(feeder.power)
    solve(newton(expected.network()))
    np.testing.assert_allclose(feeder.potentials(), expected.potentials(), rtol=0, atol=1e-7)


# Each row: the first solver, the second, where the second is built (on the first's
# network, on another network of the same elements, over other elements, or over other
# elements whose flexible load shares the first's flexible parameter), and whether the
# first then refuses.
LATER = {
    "Newton, then a Newton on its network": (newton, newton, "same", True),
    "Newton-Goldstein, then a backward-forward on another network": (goldstein, backward_forward, "other", True),
    "backward-forward, then a Newton on its network": (backward_forward, newton, "same", True),
    "backward-forward, then a backward-forward on another network": (backward_forward, backward_forward, "other",
                                                                      True),
    "Newton, then a Newton over other elements": (newton, newton, "apart", False),
    "backward-forward, then a backward-forward over other elements": (backward_forward, backward_forward, "apart",
                                                                       False),
    "Newton, then a backward-forward over other elements sharing a flexible parameter": (newton, backward_forward,
                                                                                         "sharing", True),
}


@pytest.mark.parametrize("make_first, make_second, where, refuses", LATER.values(), ids=LATER.keys())
def test_after_a_solver_built_later_the_first_refuses_or_solves_the_present_state(make_first, make_second, where,
                                                                                 refuses):
    shared = flexible_parameter(CONSTANT) if where == "sharing" else None
    feeder = TwoBus(parameter=shared)
    network = feeder.network()
    first = make_first(network)
    solve(first)
    apart = TwoBus(parameter=shared)
    solve(make_second({"same": network, "other": feeder.network(), "apart": apart.network(),
                       "sharing": apart.network()}[where]))
    feeder.raise_load(1.3)
    # The present state, solved on its own (and on a flexible parameter of its own).
    expected = TwoBus(feeder.power, parameter=None if shared is None else flexible_parameter(CONSTANT))
    solve(newton(expected.network()))

    if refuses:
        potentials = feeder.potentials()
        with pytest.raises(RuntimeError, match=TAKEN_OVER):
            first.solve_load_flow(50, TOLERANCE)
        np.testing.assert_array_equal(feeder.potentials(), potentials)
        solve(newton(network))  # a new solver solves the present state
    else:
        solve(first)
    np.testing.assert_allclose(feeder.potentials(), expected.potentials(), rtol=0, atol=1e-7)


# ---- A construction that fails ----

def flexible_load_without_a_law_for_p():
    """A flexible load whose P control is "q_u": recording it on a tape fails."""
    parameter = flexible_parameter(ondrel.CyControl("q_u", 210.0, 220.0, 240.0, 250.0, 100.0, 1e-4))
    return ondrel.CyFlexibleLoad(2, complexes(1000.0), objects(parameter)), parameter


# The first solver's kind (None: no solver has bound the feeder), the failing kind, and
# what joins the two buses.
FAILED = [(first, failing, middle) for first in [*KINDS, None] for failing in ["Newton", "Newton-Goldstein"]
          for middle in ["line", "regulator"]]


@pytest.mark.parametrize("first_kind, failing_kind, middle", FAILED,
                         ids=[f"{f or 'no solver'}, then a failing {g}, over a {m}" for f, g, m in FAILED])
def test_a_construction_that_fails_takes_nothing_over(first_kind, failing_kind, middle):
    """Two like feeders, each solved by its own solver, or by none yet; beside one of them,
    a solver fails to build. After it, that feeder reads what it read (its potentials, a
    regulator's tap), and its solver, or the first built after, solves a change as the
    other's does, bit for bit."""
    feeders = [TwoBus(regulator=middle == "regulator") for _ in range(2)]
    firsts = [KINDS[first_kind](feeder.network()) if first_kind else None for feeder in feeders]
    for first in filter(None, firsts):
        solve(first)
    tried = feeders[0]
    readings = tried.readings()
    variables = firsts[0].get_variables() if first_kind else None
    load, _ = flexible_load_without_a_law_for_p()
    tried.load_bus.connect(load, [(0, 0), (1, 1)])
    with pytest.raises(RuntimeError, match="^Bad control type for P$"):
        KINDS[failing_kind](network_of(*tried.elements, load))
    np.testing.assert_array_equal(tried.readings(), readings)
    if first_kind:
        np.testing.assert_array_equal(firsts[0].get_variables(), variables)
    load.disconnect()
    results = []
    for feeder, first in zip(feeders, firsts):
        feeder.raise_load(1.3)
        solver = first or KINDS[failing_kind](feeder.network())
        results.append((solver.solve_load_flow(500, TOLERANCE), feeder.readings()))
    assert results[0][0] == results[1][0]
    np.testing.assert_array_equal(results[0][1], results[1][1])


def test_a_construction_that_fails_leaves_the_diagnosis_of_the_solver_before(nan_dumps_removed):
    """A Newton solver names a load of NaN power behind its NaN rows; the power is set right
    and a solver over it fails to build: the diagnosis, from the parameters the first
    solver last loaded, still names the load."""
    feeder = TwoBus()
    nan_load = ondrel.CyPowerLoad(2, complexes(np.nan))
    feeder.load_bus.connect(nan_load, [(0, 0), (1, 1)])
    first = newton(network_of(*feeder.elements, nan_load))
    diagnosis = first.analyse_jacobian()
    assert diagnosis == ([], [len(feeder.elements)])
    nan_load.update_powers(complexes(1000.0))
    load, _ = flexible_load_without_a_law_for_p()
    feeder.load_bus.connect(load, [(0, 0), (1, 1)])
    with pytest.raises(RuntimeError, match="^Bad control type for P$"):
        newton(network_of(*feeder.elements, nan_load, load))
    assert first.analyse_jacobian() == diagnosis
