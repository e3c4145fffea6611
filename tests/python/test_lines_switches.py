"""CySwitch, CyOpenSwitch, CySimplifiedLine and CyShuntLine: construction, their sides,
line-parameter updates, and the rejections that leave everything as it was."""

import numpy as np
import pytest

from support import assert_pickling_refused, fuzz, last_entry, ondrel, port_count

# Row by row; not symmetric, so that a transposed reading shows.
Z3 = np.array([[1 + 1j, 0.1, 0.2j], [0.3, 2 + 1j, 0.1], [0, 0.05j, 1.5 + 0.5j]])
Y3 = np.array([[1e-4j, 2e-5j, 0], [2e-5j, 1e-4j, 3e-6], [0, 1e-5j, 2e-4j]])


def c128(values):
    return np.array(values, dtype=np.complex128).ravel()


def read_only(values):
    array = c128(values)
    array.flags.writeable = False
    return array


@pytest.mark.parametrize("type_name, name, doc", [
    ("CySimplifiedLine", "update_line_parameters",
     "CySimplifiedLine.update_line_parameters(self, double complex[::1] z_line)"),
    ("CySimplifiedLine", "update_single_line_parameters",
     "CySimplifiedLine.update_single_line_parameters(self, double complex z_line)"),
    ("CyShuntLine", "update_line_parameters",
     "CyShuntLine.update_line_parameters(self, double complex[::1] y_shunt, double complex[::1] z_line)"),
    ("CyShuntLine", "update_single_line_parameters",
     "CyShuntLine.update_single_line_parameters(self, double complex y_shunt, double complex z_line)"),
])
def test_method_objects(type_name, name, doc):
    method = getattr(ondrel, type_name).__dict__[name]
    assert (method.__qualname__, method.__doc__) == (f"{type_name}.{name}", doc)


# ---- Construction and sides --------------------------------------------------------------------

THREE_CONDUCTORS = [
    (lambda: ondrel.CySwitch(3), 6),
    (lambda: ondrel.CyOpenSwitch(n=3), 6),
    (lambda: ondrel.CySimplifiedLine(3, c128(Z3)), 6),
    (lambda: ondrel.CyShuntLine(3, c128(Y3), c128(Z3)), 7),  # the last port is the ground port
]


@pytest.mark.parametrize("make, ports", THREE_CONDUCTORS)
def test_sides_join_buses(engine, make, ports):
    branch = make()
    assert port_count(branch) == ports
    first, second = ondrel.CyBus(3, c128([1, 2, 3])), ondrel.CyBus(3, c128([4j, 5j, 6j]))
    branch.connect_side(first, [(0, 0), (1, 1), (2, 2)], True)
    branch.connect_side(second, ((k, k) for k in range(3)), 0)
    assert engine.same_node(branch, 2, first, 2) and engine.same_node(branch, 3, second, 0)
    sides = branch.get_side_potentials(3, 3)  # the buses' nodes survive
    assert type(sides) is tuple and [list(s) for s in sides] == [[1, 2, 3], [4j, 5j, 6j]]
    assert [len(s) for s in branch.get_side_currents(3, 3)] == [3, 3]
    # A side has three ports whatever the element's port count; nothing is joined.
    with pytest.raises(IndexError, match="3") as excinfo:
        branch.connect_side(ondrel.CyBus(4, c128([0] * 4)), [(0, 3), (3, 3)], None)
    assert last_entry(excinfo) == "load_flow_engine.ondrel.CyBranch.connect_side"
    assert list(branch.get_side_potentials(3, 3)[1]) == [4j, 5j, 6j]
    for n1, n2 in ((4, 3), (3, 4)):
        with pytest.raises(ValueError, match="exceeds 3") as excinfo:
            branch.get_side_potentials(n1, n2)
        assert last_entry(excinfo) == "load_flow_engine.ondrel.CyBranch.get_side_potentials"


REJECTED_CONSTRUCTIONS = [
    (lambda: ondrel.CySimplifiedLine(2, np.ones(4)), ValueError,
     "^Buffer dtype mismatch, expected 'double complex' but got 'double'$"),
    (lambda: ondrel.CySimplifiedLine(2, read_only([1, 0, 0, 1])), ValueError, "read-only"),
    (lambda: ondrel.CySimplifiedLine(2, c128([1, 0, 0])), ValueError,
     "^z_line holds 3 values, expected at least 4$"),
    (lambda: ondrel.CySimplifiedLine(2, None), TypeError, "NoneType"),
    (lambda: ondrel.CySimplifiedLine(0, c128([1])), ValueError, "at least one conductor"),
    (lambda: ondrel.CySimplifiedLine(z_line=c128([1])), TypeError,
     r"^CySimplifiedLine\(\) takes exactly 2 positional arguments \(0 given\)$"),
    (lambda: ondrel.CyShuntLine(2, c128([1, 0, 0]), c128([1, 0, 0, 1])), ValueError,
     "^y_shunt holds 3 values, expected at least 4$"),
    (lambda: ondrel.CyShuntLine(2, c128([1, 0, 0, 1]), c128([1])), ValueError,
     "^z_line holds 1 values, expected at least 4$"),
    (lambda: ondrel.CyShuntLine(2, c128([1, 0, 0, 1]), None), TypeError, "NoneType"),
    (lambda: ondrel.CyShuntLine(-1, c128([1]), c128([1])), ValueError, "at least one conductor"),
    (lambda: ondrel.CySwitch(-1), ValueError, "non-negative side counts"),
    (lambda: ondrel.CyOpenSwitch(-1), ValueError, "non-negative side counts"),
    (lambda: ondrel.CySwitch(2**30), ValueError, "too many ports"),  # 2n beyond a 32-bit count
    (lambda: ondrel.CyOpenSwitch(2**31 - 1), ValueError, "too many ports"),
    (lambda: ondrel.CySwitch(2**31), OverflowError, "too large"),
    (lambda: ondrel.CySwitch(), TypeError, r"^CySwitch\(\) takes exactly 1 positional argument \(0 given\)$"),
]


@pytest.mark.parametrize("make, error, message", REJECTED_CONSTRUCTIONS)
def test_rejected_constructions(make, error, message):
    with pytest.raises(error, match=message) as excinfo:
        make()
    assert last_entry(excinfo).startswith("load_flow_engine.ondrel.Cy")
    assert last_entry(excinfo).endswith(".__new__")


# ---- Line parameters ---------------------------------------------------------------------------

def test_simplified_line_takes_the_inverse_of_its_impedance_row_by_row(engine):
    z_line = c128(Z3)
    line = ondrel.CySimplifiedLine(3, z_line)
    z_line[:] = 0  # the line keeps its own values
    assert np.allclose(engine.parameters(line), np.linalg.inv(Z3).ravel().view(np.float64), rtol=1e-14)
    assert engine.parameters(line) == engine.parameters(ondrel.CySimplifiedLine(3, c128(Z3)))


@pytest.mark.parametrize("make, update", [
    (lambda z: ondrel.CySimplifiedLine(3, c128(z)), lambda line, z: line.update_line_parameters(c128(z))),
    (lambda z: ondrel.CyShuntLine(3, c128(Y3), c128(z)),
     lambda line, z: line.update_line_parameters(c128(Y3), c128(z))),
])
def test_update_line_parameters_gives_the_line_of_the_new_values(engine, make, update):
    line, z_new = make(Z3), Z3 + 0.5
    assert update(line, z_new) is None
    assert engine.parameters(line) == engine.parameters(make(z_new)) != engine.parameters(make(Z3))


def test_shunt_line_by_keyword_and_by_position(engine):
    by_keyword = ondrel.CyShuntLine(z_line=c128(Z3), n=3, y_shunt=c128(Y3))
    by_position = ondrel.CyShuntLine(3, c128(Y3), c128(Z3))
    swapped = ondrel.CyShuntLine(3, c128(Z3), c128(Y3))
    assert engine.parameters(by_keyword) == engine.parameters(by_position) != engine.parameters(swapped)
    by_keyword.update_line_parameters(z_line=c128(Z3 + 1), y_shunt=c128(Y3))
    by_position.update_line_parameters(c128(Y3), c128(Z3 + 1))
    assert engine.parameters(by_keyword) == engine.parameters(by_position)


@pytest.mark.parametrize("make, single, array", [
    (lambda: ondrel.CySimplifiedLine(1, c128([1])),
     lambda line: line.update_single_line_parameters(0.1 + 0.2j),
     lambda line: line.update_line_parameters(c128([0.1 + 0.2j]))),
    (lambda: ondrel.CySimplifiedLine(1, c128([1])),
     lambda line: line.update_single_line_parameters(z_line=2),
     lambda line: line.update_line_parameters(c128([2]))),
    (lambda: ondrel.CyShuntLine(1, c128([1e-4j]), c128([1])),
     lambda line: line.update_single_line_parameters(2e-4j, 0.1 + 0.2j),
     lambda line: line.update_line_parameters(c128([2e-4j]), c128([0.1 + 0.2j]))),
    (lambda: ondrel.CyShuntLine(1, c128([1e-4j]), c128([1])),
     lambda line: line.update_single_line_parameters(z_line=0.5, y_shunt=0),
     lambda line: line.update_line_parameters(c128([0]), c128([0.5]))),
])
def test_single_value_update_is_the_one_conductor_array_update(engine, make, single, array):
    by_value, by_array, unchanged = make(), make(), make()
    assert single(by_value) is None
    array(by_array)
    assert engine.parameters(by_value) == engine.parameters(by_array) != engine.parameters(unchanged)


def simplified():
    return ondrel.CySimplifiedLine(3, c128(Z3))


def shunt():
    return ondrel.CyShuntLine(3, c128(Y3), c128(Z3))


REJECTED_UPDATES = [
    (simplified, lambda line: line.update_single_line_parameters(0.1 + 0.2j), ValueError,
     "^update_single_line_parameters serves a line of one conductor, this one has 3$",
     "CySimplifiedLine.update_single_line_parameters"),
    (shunt, lambda line: line.update_single_line_parameters(1e-4j, 0.1 + 0.2j), ValueError,
     "^update_single_line_parameters serves a line of one conductor, this one has 3$",
     "CyShuntLine.update_single_line_parameters"),
    (simplified, lambda line: line.update_single_line_parameters("z"), TypeError, "str",
     "CySimplifiedLine.update_single_line_parameters"),
    (simplified, lambda line: line.update_line_parameters(c128(Z3)[:8]), ValueError,
     "^z_line holds 8 values, expected at least 9$", "CySimplifiedLine.update_line_parameters"),
    (simplified, lambda line: line.update_line_parameters(None), TypeError, "NoneType",
     "CySimplifiedLine.update_line_parameters"),
    (shunt, lambda line: line.update_line_parameters(c128(Y3), c128(Z3)[:8]), ValueError,
     "^z_line holds 8 values, expected at least 9$", "CyShuntLine.update_line_parameters"),
    (shunt, lambda line: line.update_line_parameters(c128(Y3)[:1], c128(Z3)), ValueError,
     "^y_shunt holds 1 values, expected at least 9$", "CyShuntLine.update_line_parameters"),
    (shunt, lambda line: line.update_line_parameters(None, c128(Z3)), TypeError, "NoneType",
     "CyShuntLine.update_line_parameters"),
    (shunt, lambda line: line.update_line_parameters(c128(Y3), Z3.astype(np.complex128)), ValueError,
     "wrong number of dimensions", "CyShuntLine.update_line_parameters"),
    (shunt, lambda line: line.update_line_parameters(c128(Y3)), TypeError,
     r"^update_line_parameters\(\) takes exactly 2 positional arguments \(1 given\)$",
     "CyShuntLine.update_line_parameters"),
]


@pytest.mark.parametrize("make, call, error, message, entry", REJECTED_UPDATES)
def test_rejected_updates_keep_the_parameters(engine, make, call, error, message, entry):
    line = make()
    before = engine.parameters(line)
    with pytest.raises(error, match=message) as excinfo:
        call(line)
    assert last_entry(excinfo) == "load_flow_engine.ondrel." + entry
    assert engine.parameters(line) == before


# ---- Pickling ----------------------------------------------------------------------------------

@pytest.mark.parametrize("make, ports", THREE_CONDUCTORS)
def test_pickling_is_refused(make, ports):
    assert_pickling_refused(make())


# ---- Random calls ------------------------------------------------------------------------------

def test_random_calls_return_or_raise():
    types = [(ondrel.CySwitch, ["n"]), (ondrel.CyOpenSwitch, ["n"]), (ondrel.CySimplifiedLine, ["n", "z_line"]),
             (ondrel.CyShuntLine, ["n", "y_shunt", "z_line"])]
    objects = [make() for make, _ in THREE_CONDUCTORS] + [
        ondrel.CySimplifiedLine(1, c128([1])), ondrel.CyShuntLine(1, c128([0]), c128([1]))]
    outcomes = fuzz(types, objects, ["z_line", "y_shunt", "x"])
    assert {"returned", "TypeError", "ValueError", "IndexError"} <= outcomes
    assert [port_count(o) for o in objects] == [6, 6, 6, 7, 2, 3]
