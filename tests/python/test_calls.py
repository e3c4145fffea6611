"""The rules every call follows: method objects, argument matching, conversion by kind,
buffers, result arrays, translation of engine exceptions, traceback entries, pickling
refusal and reference counts."""

import array
import copy
import ctypes
import gc
import os
import pickle
import sys
import tracemalloc
import warnings

import numpy as np
import pytest

from support import entries, last_entry, objects, ondrel, run_python

DOCS = {
    ("CyElement", "connect"): "CyElement.connect(self, CyElement cy_element, connections)",
    ("CyElement", "connect_ports"): "CyElement.connect_ports(self, int[::1] ports)",
    ("CyElement", "disconnect"): "CyElement.disconnect(self)",
    ("CyElement", "get_potentials"): "CyElement.get_potentials(self, int n)",
    ("CyElement", "get_currents"): "CyElement.get_currents(self, int n)",
    ("CyElement", "get_port_potential"): "CyElement.get_port_potential(self, int index)",
    ("CyElement", "get_port_current"): "CyElement.get_port_current(self, int index)",
    ("CyBranch", "connect_side"):
        "CyBranch.connect_side(self, CyElement element, connections, bool beginning)",
    ("CyBranch", "get_side_potentials"): "CyBranch.get_side_potentials(self, int n1, int n2)",
    ("CyBranch", "get_side_currents"): "CyBranch.get_side_currents(self, int n1, int n2)",
}


# ---- Method objects ----------------------------------------------------------------------------

def test_method_objects_carry_names_and_signatures():
    for (type_name, name), doc in DOCS.items():
        method = getattr(ondrel, type_name).__dict__[name]
        assert (method.__name__, method.__qualname__, method.__module__, method.__doc__) == (
            name, f"{type_name}.{name}", "load_flow_engine.ondrel", doc)
    f = ondrel.cy_set_logging_config
    assert (f.__name__, f.__qualname__, f.__module__, f.__doc__) == (
        "cy_set_logging_config", "cy_set_logging_config", "load_flow_engine.ondrel",
        "cy_set_logging_config(str severity)")
    # A method declared on CyElement serves every subtype.
    assert ondrel.CyBus.connect is ondrel.CyBranch.connect is ondrel.CyElement.connect


def test_methods_bind_to_instances_and_take_the_receiver_through_the_type(engine):
    e = engine.element(2, [1j, 2j])
    bound = e.get_port_potential
    assert bound(1) == 2j and bound(index=0) == 1j
    assert ondrel.CyElement.get_port_potential.__get__(e, ondrel.CyElement)(1) == 2j
    assert ondrel.CyElement.get_port_potential(e, 0) == 1j
    assert ondrel.CyElement.get_port_potential(e, index=0) == 1j
    with pytest.raises(TypeError, match=r"^get_port_potential\(\) needs an argument$"):
        ondrel.CyElement.get_port_potential(index=0)
    with pytest.raises(TypeError, match="doesn't apply to a 'int' object"):
        ondrel.CyElement.get_port_potential(5, 0)
    with pytest.raises(TypeError, match="doesn't apply to a 'CyElement' object"):
        ondrel.CyBranch.get_side_potentials(e, 0, 0)


def test_receiver_without_engine_object_is_rejected(engine):
    other = engine.element(2)
    for receiver in (ondrel.CyElement(), type("Sub", (ondrel.CyBranch,), {})()):
        with pytest.raises(TypeError, match="holds no engine object"):
            receiver.connect(other, [(0, 0)])
        with pytest.raises(TypeError, match="holds no engine object"):
            receiver.get_potentials(0)
    # An element that is not a branch, in a CyBranch object.
    wrong = engine.element(2, wrapper_type=ondrel.CyBranch)
    with pytest.raises(TypeError, match="does not apply to the engine object"):
        wrong.get_side_potentials(1, 1)
    assert wrong.get_port_potential(0) == 0j


# ---- Argument matching -------------------------------------------------------------------------

MATCHING = [
    ("get_potentials", (), {}, "get_potentials() takes exactly 1 positional argument (0 given)"),
    ("get_potentials", (1, 2), {}, "get_potentials() takes exactly 1 positional argument (2 given)"),
    ("get_potentials", (1, 2), {"n": 1}, "get_potentials() takes exactly 1 positional argument (2 given)"),
    ("get_potentials", (1,), {"n": 1}, "get_potentials() got multiple values for keyword argument 'n'"),
    ("get_potentials", (), {"m": 1}, "get_potentials() got an unexpected keyword argument 'm'"),
    ("disconnect", (1,), {}, "disconnect() takes exactly 0 positional arguments (1 given)"),
    ("disconnect", (), {"x": 1}, "disconnect() got an unexpected keyword argument 'x'"),
    ("connect", ("other",), {}, "connect() takes exactly 2 positional arguments (1 given)"),
    ("connect", (), {"cy_element": "other"}, "connect() takes exactly 2 positional arguments (1 given)"),
    ("connect", (), {"connections": []}, "connect() takes exactly 2 positional arguments (0 given)"),
    ("connect", ("other", [], 3), {}, "connect() takes exactly 2 positional arguments (3 given)"),
    ("connect", ("other",), {"cy_element": "other"},
     "connect() got multiple values for keyword argument 'cy_element'"),
    ("connect", ("other", []), {"x": 1}, "connect() got an unexpected keyword argument 'x'"),
    ("connect_side", ("other", []), {}, "connect_side() takes exactly 3 positional arguments (2 given)"),
]


@pytest.mark.parametrize("name, args, kwargs, message", MATCHING)
def test_argument_matching(engine, name, args, kwargs, message):
    receiver = engine.branch(1, 1)
    other = engine.element(1)
    args = tuple(other if a == "other" else a for a in args)
    kwargs = {k: other if v == "other" else v for k, v in kwargs.items()}
    with pytest.raises(TypeError) as excinfo:
        getattr(receiver, name)(*args, **kwargs)
    assert str(excinfo.value) == message
    # The failure adds an entry naming the operation, except for a method without parameters.
    owner = "CyBranch" if name == "connect_side" else "CyElement"
    expected = f"load_flow_engine.ondrel.{owner}.{name}" if name != "disconnect" else "test_argument_matching"
    assert last_entry(excinfo) == expected


def test_keywords_and_positions_give_the_same_call(engine):
    branch, other = engine.branch(2, 2), engine.element(2)
    branch.connect_side(element=other, beginning=False, connections=[(0, 1)])
    assert engine.same_node(branch, 2, other, 1)
    assert list(branch.get_side_potentials(n2=1, n1=2)[0]) == [0j, 0j]


# ---- Conversion by kind ------------------------------------------------------------------------

class Index:
    def __index__(self):
        return 1


class IntReturning:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


class Text(str):
    pass


class Flag(int):
    pass


INT_VALUES = [  # value given for an int parameter, index received
    (2, 2), (2.9, 2), (True, 1), (False, 0), (np.int64(1), 1), (Index(), 1), (IntReturning(2), 2),
    (bytearray(b"1"), 1), (Text("2"), 2),
]


@pytest.mark.parametrize("value, index", INT_VALUES)
def test_int_conversion(engine, value, index):
    e = engine.element(3, [10, 11, 12])
    assert e.get_port_potential(value) == 10 + index


INT_REFUSALS = [
    ("1", TypeError, "^an integer is required$"),
    (b"1", TypeError, "^an integer is required$"),
    (None, TypeError, "NoneType"),
    (2147483648, OverflowError, "^Python int too large to convert to C long$"),
    (-2147483649, OverflowError, "^Python int too large to convert to C long$"),
    (2**70, OverflowError, "too large to convert to C long"),
    (float("nan"), ValueError, "NaN"),
    (float("inf"), OverflowError, "infinity"),
    (IntReturning(1.5), TypeError, r"^__int__ returned non-int \(type float\)$"),
    (-2.9, IndexError, "-2"),  # received as -2, refused by the engine
]


@pytest.mark.parametrize("value, error, message", INT_REFUSALS)
def test_int_refusals(engine, value, error, message):
    e = engine.element(3)
    with pytest.raises(error, match=message) as excinfo:
        e.get_port_potential(value)
    assert last_entry(excinfo) == "load_flow_engine.ondrel.CyElement.get_port_potential"


def test_int_from_int_subclass_returned_by_int_warns(engine):
    e = engine.element(3, [10, 11, 12])
    with pytest.warns(DeprecationWarning, match=r"__int__ returned non-int \(type Flag\)\.  The ability"):
        assert e.get_port_potential(IntReturning(Flag(2))) == 12


class Truth:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        if isinstance(self.value, Exception):
            raise self.value
        return self.value


@pytest.mark.parametrize("beginning, side1", [
    (True, True), (1, True), ([1], True), ("x", True), (Truth(True), True),
    (False, False), (0, False), (None, False), ([], False), ("", False), (Truth(False), False),
])
def test_bool_conversion(engine, beginning, side1):
    branch, other = engine.branch(2, 2), engine.element(2)
    branch.connect_side(other, [(0, 0)], beginning)
    assert engine.same_node(branch, 0 if side1 else 2, other, 0)
    assert not engine.same_node(branch, 2 if side1 else 0, other, 0)


def test_bool_conversion_failure_propagates(engine):
    with pytest.raises(ZeroDivisionError) as excinfo:
        engine.branch(1, 1).connect_side(engine.element(1), [], Truth(ZeroDivisionError("no")))
    # The entry of the operation comes before that of the failing Python code.
    assert entries(excinfo)[-2:] == ["load_flow_engine.ondrel.CyBranch.connect_side", "__bool__"]


def test_wrapper_arguments(engine):
    e = engine.element(2)
    with pytest.raises(TypeError) as excinfo:
        e.connect(5, [])
    assert str(excinfo.value) == (
        "Argument 'cy_element' has incorrect type (expected load_flow_engine.ondrel.CyElement, got int)")
    assert last_entry(excinfo) == "test_wrapper_arguments"  # a type check adds no entry
    with pytest.raises(TypeError, match=r"expected load_flow_engine\.ondrel\.CyElement, got NoneType"):
        e.connect(None, [])
    with pytest.raises(TypeError, match=r"^Argument 'element' holds no engine object$"):
        engine.branch(1, 1).connect_side(ondrel.CyElement(), [], True)
    # Subtypes, also those made in Python, are accepted.
    class Sub(ondrel.CyBranch):
        pass
    sub = engine.branch(1, 1, wrapper_type=Sub)
    e.connect(sub, [(0, 1)])
    assert engine.same_node(e, 0, sub, 1)


def test_conversions_run_in_parameter_order(engine):
    # bool is converted before the type of `element` is checked, pairs after it.
    branch = engine.branch(1, 1)
    with pytest.raises(ZeroDivisionError):
        branch.connect_side(5, 5, Truth(ZeroDivisionError()))
    with pytest.raises(TypeError, match="Argument 'element' has incorrect type"):
        branch.connect_side(5, 5, True)


# ---- Pair sequences ----------------------------------------------------------------------------

@pytest.mark.parametrize("pairs", [
    [[0, 1], [1, 0]], ((0, 1), (1, 0)), ((i, 1 - i) for i in range(2)), [np.array([0, 1]), range(1, -1, -1)],
])
def test_pair_sequences(engine, pairs):
    a, b = engine.element(2), engine.element(2)
    assert a.connect(b, pairs) is None
    assert engine.same_node(a, 0, b, 1) and engine.same_node(a, 1, b, 0)


@pytest.mark.parametrize("pairs, error, message", [
    (5, TypeError, "'int' object is not iterable"),
    ([(0, 0), 5], TypeError, "'int' object is not iterable"),
    ([(0, 0), (1, 1, 1)], ValueError, r"^too many values to unpack \(expected 2\)$"),
    ([(0, 0), (1,)], ValueError, "^need more than 1 value to unpack$"),
    ([(0, 0), ()], ValueError, "^need more than 0 values to unpack$"),
    ([(0, 0), (1, "1")], TypeError, "^an integer is required$"),
    ([(0, 0), (1, 2**40)], OverflowError, "too large"),
    ([(0, 0), (1, 5)], IndexError, "5"),  # the engine's check: no pair is joined
])
def test_pair_sequence_refusals_join_nothing(engine, pairs, error, message):
    a, b = engine.element(2), engine.element(2)
    with pytest.raises(error, match=message) as excinfo:
        a.connect(b, pairs)
    assert last_entry(excinfo) == "load_flow_engine.ondrel.CyElement.connect"
    assert not engine.same_node(a, 0, b, 0)


# ---- Buffers -----------------------------------------------------------------------------------

def int32(values):
    return np.array(values, dtype=np.int32)


ACCEPTED_PORTS = [
    int32([2, 0, 1]),
    (ctypes.c_int * 3)(2, 0, 1),  # explicit little-endian format "<i"
    array.array("i", [2, 0, 1]),
]


@pytest.mark.parametrize("ports", ACCEPTED_PORTS)
def test_int32_buffers(engine, ports):
    e = engine.element(3)
    e.connect_ports(ports)
    assert engine.same_node(e, 2, e, 0) and engine.same_node(e, 2, e, 1)


def mismatch(got):
    return f"^Buffer dtype mismatch, expected 'int' but got {got}$"


BUFFER_REFUSALS = [
    (np.array([0, 1], dtype=np.int64), ValueError, mismatch("'long'")),
    (np.array([0, 1], dtype=np.uint32), ValueError, mismatch("'unsigned int'")),
    (np.array([0, 1], dtype=np.int16), ValueError, mismatch("'short'")),
    (np.array([0, 1], dtype=np.float64), ValueError, mismatch("'double'")),
    (np.array([0, 1], dtype=np.complex64), ValueError, mismatch("'complex float'")),
    (np.array([0, 1], dtype=np.bool_), ValueError, mismatch("'bool'")),
    (np.array([0, 1], dtype=object), ValueError, mismatch("Python object")),
    (np.zeros(2, dtype=[("a", np.int32)]), ValueError, mismatch("a struct")),
    (np.zeros(2, dtype="V4"), ValueError, mismatch("unparsable format string")),
    ((ctypes.c_long * 2)(), ValueError, mismatch("'long long'")),
    (bytearray(4), ValueError, mismatch("'unsigned char'")),
    (np.array([0, 1], dtype=">i4"), ValueError, "^Big-endian buffer not supported on little-endian compiler$"),
    (int32([[0, 1]]), ValueError, r"^Buffer has wrong number of dimensions \(expected 1, got 2\)$"),
    (np.array(0, dtype=np.int32), ValueError, r"^Buffer has wrong number of dimensions \(expected 1, got 0\)$"),
    (int32([0, 1, 2, 3])[::2], ValueError, "C-contiguous"),
    (b"\0\0\0\0", BufferError, "writable"),
    ([0, 1], TypeError, "list"),
    (None, TypeError, "NoneType"),
]


@pytest.mark.parametrize("ports, error, message", BUFFER_REFUSALS)
def test_buffer_refusals(engine, ports, error, message):
    e = engine.element(2)
    with pytest.raises(error, match=message) as excinfo:
        e.connect_ports(ports)
    assert last_entry(excinfo) == "load_flow_engine.ondrel.CyElement.connect_ports"
    assert not engine.same_node(e, 0, e, 1)


def test_read_only_buffer_is_refused(engine):
    ports = int32([0, 1])
    ports.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        engine.element(2).connect_ports(ports)


# ---- Result arrays -----------------------------------------------------------------------------

def test_result_arrays(engine):
    e = engine.element(3, [1 + 1j, 2, 3j])
    potentials = e.get_potentials(3)
    assert type(potentials) is np.ndarray and potentials.dtype == np.complex128
    assert list(potentials) == [1 + 1j, 2, 3j]
    assert list(e.get_potentials(n=3)) == list(potentials)  # n by keyword
    assert e.get_potentials(0).shape == (0,)
    with pytest.raises(ValueError, match="negative"):  # NumPy's refusal
        e.get_potentials(-1)


class FakeNumpy:
    """Stands in for the module attribute `np`: `empty` returns what `make` gives."""

    def __init__(self, make):
        self.make, self.complex128, self.double = make, np.complex128, np.double

    def empty(self, n, dtype):
        return self.make(n, dtype)


class Sub(np.ndarray):
    pass


@pytest.mark.parametrize("make, error, message", [
    (lambda n, dtype: [0j] * n, TypeError, "^Cannot convert list to numpy.ndarray$"),
    (lambda n, dtype: np.empty(n, np.float64), ValueError,
     "^Buffer dtype mismatch, expected 'double complex' but got 'double'$"),
    (lambda n, dtype: np.empty(n - 1, dtype), ValueError, "holds 2 items, expected 3"),
    (lambda n, dtype: np.empty(2 * n, dtype)[::2], ValueError, "C-contiguous"),
    (lambda n, dtype: np.empty((n, 1), dtype), ValueError, "wrong number of dimensions"),
])
def test_result_array_checks(engine, monkeypatch, make, error, message):
    monkeypatch.setattr(ondrel, "np", FakeNumpy(make))
    with pytest.raises(error, match=message) as excinfo:
        engine.element(3).get_potentials(3)
    assert last_entry(excinfo) == "load_flow_engine.ondrel.CyElement.get_potentials"


def test_result_arrays_use_np_then_the_builtin(engine, monkeypatch):
    import builtins

    e = engine.element(2, [1, 2])
    monkeypatch.setattr(ondrel, "np", FakeNumpy(lambda n, dtype: np.empty(n, dtype).view(Sub)))
    assert type(e.get_potentials(2)) is Sub  # a subclass of ndarray is accepted
    monkeypatch.delattr(ondrel, "np")
    with pytest.raises(NameError, match="^name 'np' is not defined$"):
        e.get_potentials(2)
    monkeypatch.setattr(builtins, "np", np, raising=False)
    assert list(e.get_potentials(2)) == [1, 2]


# Each array result is checked in a new interpreter, on objects made there: an object that
# reads memory it should have copied (the settings its flexible parameter was built from,
# dropped here at once) ends that interpreter rather than the test run.
ARRAY_OWNERS = """
import warnings
import numpy as np
with warnings.catch_warnings():
    warnings.simplefilter("ignore", RuntimeWarning)  # Python 3.11: built for 3.12
    from load_flow_engine import ondrel

def objects(*items):
    array = np.empty(len(items), dtype=object)
    array[:] = items
    return array

def array_owners():
    # An object of each kind that returns arrays, with the objects they use (listed after
    # them, so that they go after them).
    c = ondrel.CyControl("constant", 0, 0, 0, 0, 0, 0)
    parameter = ondrel.CyFlexibleParameter(c, c, ondrel.CyProjection("euclidean", 1, 1), 1, 0, 0)
    bus = ondrel.CyBus(2, np.array([1, 2], np.complex128))
    network = ondrel.CyElectricalNetwork(objects(bus), 1)
    return {"solver": ondrel.CyNewton(network, False), "network": network, "bus": bus,
            "flexible": ondrel.CyFlexibleLoad(2, np.ones(1, np.complex128), objects(parameter)),
            "parameter": parameter, "switch": ondrel.CySwitch(1),
            "load": ondrel.CyPowerLoad(2, np.ones(1, np.complex128))}

class ListNumpy:
    # Stands in for the module attribute `np`: `empty` makes a list.
    complex128, double = np.complex128, np.double
    def empty(self, n, dtype):
        return [0] * n

def last_entry(error):
    tb = error.__traceback__
    while tb.tb_next:
        tb = tb.tb_next
    return tb.tb_frame.f_code.co_name

call = eval("lambda o: " + CALL)
owners = array_owners()
print(call(owners) is not None)
ondrel.np = ListNumpy()
try:
    call(owners)
    print("returned")
except TypeError as error:
    print(error)
    print(last_entry(error))
"""

ARRAY_METHODS = {
    "CyElement.get_potentials": 'o["bus"].get_potentials(2)',
    "CyElement.get_currents": 'o["bus"].get_currents(2)',
    "CyBranch.get_side_potentials": 'o["switch"].get_side_potentials(1, 1)',
    "CyBranch.get_side_currents": 'o["switch"].get_side_currents(1, 1)',
    "CyLoad.get_inner_currents": 'o["load"].get_inner_currents(1)',
    "CyFlexibleLoad.get_powers": 'o["flexible"].get_powers(2)',
    "CyAbstractSolver.get_variables": 'o["solver"].get_variables()',
    "CyAbstractNewton.get_residuals": 'o["solver"].get_residuals()',
    "CyAbstractNewton.get_jacobian": 'o["solver"].get_jacobian()',
}


@pytest.mark.parametrize("name", ARRAY_METHODS)
def test_every_array_result_must_be_an_ndarray(name):
    result = run_python(f"CALL = {ARRAY_METHODS[name]!r}\n" + ARRAY_OWNERS)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["True", "Cannot convert list to numpy.ndarray",
                                          "load_flow_engine.ondrel." + name]


# ---- Engine exceptions -------------------------------------------------------------------------

TRANSLATIONS = [  # exception thrown by a test element's backward step, Python exception, message
    (0, MemoryError, "std::bad_alloc"),
    (1, TypeError, "std::bad_cast"),
    (2, TypeError, "std::bad_typeid"),
    (3, ValueError, "3 domain"),
    (4, ValueError, "4 invalid argument"),
    (5, OSError, "5 ios: iostream error"),  # the library's text for a stream failure
    (6, IndexError, "6 out of range"),
    (7, OverflowError, "7 overflow"),
    (8, ArithmeticError, "8 range"),
    (9, ArithmeticError, "9 underflow"),
    (10, RuntimeError, "1 runtime"),  # a code digit and its blank pass unchanged
    (11, RuntimeError, "11 logic"),
    (12, RuntimeError, "Unknown exception"),  # not a standard exception
]


@pytest.mark.parametrize("kind, error, message", TRANSLATIONS)
def test_engine_exceptions_are_translated_by_the_first_matching_row(engine, kind, error, message):
    element = engine.throwing(kind)
    network = ondrel.CyElectricalNetwork(objects(element), 1)
    with pytest.raises(error) as excinfo:
        ondrel.CyBackwardForward(network).solve_load_flow(1, 1e-6)
    assert type(excinfo.value) is error and str(excinfo.value) == message
    assert last_entry(excinfo) == "load_flow_engine.ondrel.CyAbstractSolver.solve_load_flow"


def test_failure_while_recording_leaves_later_solvers_working(engine):
    element = engine.throwing(4)
    with pytest.raises(ValueError, match="^4 invalid argument$") as excinfo:
        ondrel.CyNewton(ondrel.CyElectricalNetwork(objects(element), 1), True)
    assert last_entry(excinfo) == "load_flow_engine.ondrel.CyNewton.__new__"
    good = engine.element(2, [1, 2])
    network = ondrel.CyElectricalNetwork(objects(good), 1)
    solver = ondrel.CyNewton(network, True)  # records a tape of its own
    assert list(solver.get_variables()) == [1, 0, 2, 0] and solver.solve_load_flow(3, 1e-9) == (0, 0.0)


@pytest.mark.parametrize("call, error, message", [
    (lambda e: e.get_port_potential(3), IndexError, r"^port index 3 out of range \[0, 3\)$"),
    (lambda e: e.get_port_current(-1), IndexError, r"^port index -1 out of range \[0, 3\)$"),
    (lambda e: e.get_currents(4), ValueError, "^size 4 exceeds 3$"),
    (lambda e: e.connect_ports(int32([0, 3])), IndexError, r"^port index 3 out of range \[0, 3\)$"),
    (lambda e: ondrel.cy_set_logging_config("verbose"), RuntimeError, r"^Unknown severity string verbose\.$"),
])
def test_engine_exceptions_are_translated(engine, call, error, message):
    with pytest.raises(error, match=message) as excinfo:
        call(engine.element(3))
    last = excinfo.tb
    while last.tb_next:
        last = last.tb_next
    assert last.tb_frame.f_code.co_name.startswith("load_flow_engine.ondrel.")
    assert last.tb_frame.f_code.co_filename == "load_flow_engine/ondrel.cpp"


# ---- Pickling ----------------------------------------------------------------------------------

EMPTY_TYPES = {
    "CyElement": "element", "CyBranch": "element", "CyLoad": "element", "CyTransformer": "element",
    "CyAbstractSolver": "solver", "CyAbstractNewton": "solver",
}


@pytest.mark.parametrize("name", EMPTY_TYPES)
def test_pickling_is_refused(name):
    obj = getattr(ondrel, name)()
    message = f"^self.{EMPTY_TYPES[name]} cannot be converted to a Python object for pickling$"
    for attempt in (lambda: pickle.dumps(obj), lambda: pickle.dumps(obj, 0), lambda: copy.copy(obj),
                    lambda: copy.deepcopy(obj), obj.__reduce__, lambda: obj.__setstate__({})):
        with pytest.raises(TypeError, match=message):
            attempt()
    with pytest.raises(TypeError, match=r"^__setstate__\(\) takes exactly 1 positional argument \(0 given\)$"):
        obj.__setstate__()
    with pytest.raises(TypeError, match=r"^__reduce__\(\) takes exactly 0 positional arguments \(1 given\)$"):
        obj.__reduce__(1)


def test_pickling_refusals_of_every_type_and_of_subclasses(engine):
    for t in (getattr(ondrel, name) for name in dir(ondrel) if name.startswith("Cy")):
        for name in ("__reduce__", "__setstate__"):
            assert t.__dict__[name].__qualname__ == f"{t.__name__}.{name}"
    with pytest.raises(TypeError, match="self.element cannot be converted"):
        pickle.dumps(engine.element(1))

    class Sub(ondrel.CyElement):
        pass

    class Picklable(ondrel.CyElement):
        def __reduce__(self):
            return (Picklable, ())

    with pytest.raises(TypeError, match="self.element cannot be converted"):
        pickle.dumps(Sub())
    assert type(copy.copy(Picklable())) is Picklable


# ---- Reference counts --------------------------------------------------------------------------

def assert_steady(call, *objects, repeat=300):
    """Calling `call` again and again keeps the reference counts of `objects` and the
    memory Python allocates steady."""
    for _ in range(20):
        call()
    gc.collect()
    counts = [sys.getrefcount(o) for o in objects]
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    for _ in range(repeat):
        call()
    gc.collect()
    growth = tracemalloc.get_traced_memory()[0] - before
    tracemalloc.stop()
    assert [sys.getrefcount(o) for o in objects] == counts
    assert growth < 2000, growth


def expect(error, call):
    def run():
        with pytest.raises(error):
            call()
    return run


def test_reference_counts_do_not_grow(engine):
    a, b, branch = engine.element(3), engine.element(3), engine.branch(2, 2)
    ports, wrong = int32([0, 1]), np.array([0, 1], dtype=np.int64)
    pairs = [(0, 0)]
    assert_steady(lambda: a.get_potentials(3), a)
    assert_steady(lambda: branch.get_side_currents(2, 2), branch)
    assert_steady(lambda: a.connect(b, pairs), a, b, pairs)
    assert_steady(lambda: branch.connect_side(b, pairs, True), branch, b, pairs)
    assert_steady(lambda: a.connect_ports(ports), a, ports)
    assert_steady(lambda: ondrel.CyElement.get_port_current(a, 0), a)
    assert_steady(expect(ValueError, lambda: a.connect_ports(wrong)), a, wrong)
    assert_steady(expect(IndexError, lambda: a.connect(b, [(0, 9)])), a, b)
    assert_steady(expect(TypeError, lambda: a.get_potentials("x")), a)
    assert_steady(expect(RuntimeError, lambda: ondrel.cy_set_logging_config("x")))
    # The result belongs to the caller alone.
    assert sys.getrefcount(a.get_potentials(1)) == 2


def resident_memory():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def failing(error, call):
    def run():
        try:
            call()
        except error:
            return
        raise AssertionError("no " + error.__name__)
    return run


def test_many_calls_leave_the_resident_memory_flat(engine):
    # Python's memory and the engine's: 100 000 calls, succeeding and failing, of methods
    # and constructors (objects made and deleted) grow it by less than 1 MiB.
    a, b = engine.element(3), engine.element(3)
    network = ondrel.CyElectricalNetwork(objects(a, b), 2)
    two = np.array([1, 2], np.complex128)
    calls = [
        lambda: a.get_potentials(3),
        failing(IndexError, lambda: a.connect(b, [(0, 9)])),
        failing(TypeError, lambda: a.get_potentials("x")),
        lambda: ondrel.CyBus(2, two),
        failing(ValueError, lambda: ondrel.CyBus(3, two)),
        failing(TypeError, lambda: pickle.dumps(a)),
        failing(RuntimeError, lambda: ondrel.cy_set_logging_config("x")),
        lambda: ondrel.CyBackwardForward(network).get_variables(),
        failing(RuntimeError, lambda: ondrel.CyBackwardForward(network).solve_load_flow(1, 1e-6)),
    ]

    def run(count):
        for i in range(count):
            calls[i % len(calls)]()

    run(20000)
    gc.collect()
    before = resident_memory()
    run(100000)
    gc.collect()
    assert resident_memory() - before < 2**20


def test_deallocation_deletes_the_engine_object(engine):
    gc.collect()  # elements of earlier tests still waiting for the collector go now
    before = engine.destroyed()
    e, b = engine.element(2), engine.branch(1, 1)
    del e, b
    assert engine.destroyed() == before + 2

    def fail_with_element():
        e = engine.element(1)  # deallocated while the KeyError propagates
        raise KeyError(e.get_port_potential(0))

    with pytest.raises(KeyError):
        fail_with_element()
    assert engine.destroyed() == before + 3
