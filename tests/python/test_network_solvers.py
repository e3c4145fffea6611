"""The network and the solvers: CyElectricalNetwork, CyAbstractSolver, CyAbstractNewton,
CyNewton, CyNewtonGoldstein and CyBackwardForward.

The argument rules and the solver life cycle are shown on networks of the test library's
elements (nodes with given starting potentials and no law); the solutions on real feeders.
"""

import copy
import gc
import pickle

import numpy as np
import pytest

from support import last_entry, ondrel


def objects(*items):
    array = np.empty(len(items), dtype=object)
    array[:] = items
    return array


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


def test_network_arguments_by_keyword(nodes):
    network = ondrel.CyElectricalNetwork(nb_elements=1, elements=objects(*nodes))
    assert len(ondrel.CyBackwardForward(network=network).get_variables()) == 4


# ---- Building solvers ------------------------------------------------------------------------

@pytest.fixture
def network(nodes):
    return ondrel.CyElectricalNetwork(objects(*nodes), 3)


def test_solvers_by_keyword_and_by_position(network):
    for solver in (ondrel.CyNewton(network=network, optimize_tape=True),
                   ondrel.CyNewtonGoldstein(network, m2=0.9, m1=0.1, optimize_tape=False),
                   ondrel.CyBackwardForward(network=network)):
        assert len(solver.get_variables()) == 12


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
    first.set_variables(np.arange(12.0))
    second = ondrel.CyBackwardForward(network)
    assert list(second.get_variables()) == STARTING  # built from the elements' own values
    second.set_variables(-np.arange(12.0))
    assert nodes[1].get_port_potential(0) == -4 - 5j
    assert list(first.get_variables()) == list(np.arange(12.0))


def test_deleting_a_solver_leaves_the_network_usable(network, nodes):
    solver = ondrel.CyNewton(network, True)
    solver.set_variables(np.arange(12.0))
    del solver
    gc.collect()
    assert nodes[0].get_port_potential(0) == 1 + 2j  # the elements' own values again
    solver = ondrel.CyNewtonGoldstein(network, False, 0.1, 0.9)
    assert list(solver.get_variables()) == STARTING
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
    network = ondrel.CyElectricalNetwork(objects(), 0)  # kept alive while its solver is used
    solver = ondrel.CyNewton(network, True)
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
    obj = make(network)
    for attempt in (lambda: pickle.dumps(obj), lambda: copy.copy(obj), lambda: copy.deepcopy(obj)):
        with pytest.raises(TypeError, match=f"^{message}$"):
            attempt()
