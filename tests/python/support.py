"""Helpers shared by the module's tests.

Engine elements for CyElement and CyBranch come from a small test library
(tests/python/helpers/test_elements.cpp, built with the module when the CMake option
LFE_BUILD_PYTHON_TEST_HELPERS is on). The library is the one LFE_TEST_HELPERS names, or
else the one built with the module imported, in whichever build under build/ made it:
see helper_library(). An element made there is put into an object of CyElement or
CyBranch, which owns it from then on, exactly as a concrete type's constructor would.
"""

import copy
import ctypes
import glob
import os
import pickle
import random
import re
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

with warnings.catch_warnings():
    warnings.simplefilter("ignore", RuntimeWarning)  # Python 3.11: built for 3.12
    from load_flow_engine import ondrel


def complexes(*values):
    """A complex128 array of the given values."""
    return np.array(values, dtype=np.complex128)


def objects(*items):
    """A one-dimensional object array of the given items (wrapper objects)."""
    array = np.empty(len(items), dtype=object)
    array[:] = items
    return array


def matrix(n, own, mutual):
    """An n x n complex matrix, `own` on the diagonal and `mutual` elsewhere, flattened row
    by row."""
    m = np.full((n, n), mutual, dtype=np.complex128)
    np.fill_diagonal(m, own)
    return m.ravel()


ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _build_id(path):
    """The GNU build ID of a shared object (kept when installing rewrites its RPATH), or
    None."""
    with open(path, "rb") as f:
        data = f.read()
    # The note's header: name size 4, descriptor size 20, type NT_GNU_BUILD_ID, "GNU".
    at = data.find(b"\x04\x00\x00\x00\x14\x00\x00\x00\x03\x00\x00\x00GNU\x00")
    return None if at < 0 else data[at + 16:at + 36]


def helper_library():
    """The path of the test library and None, or None and why there is none.

    LFE_TEST_HELPERS, when set, names it. Otherwise it is the one beside the module in
    the build, under build/, that made the module imported here (found by the module's
    build ID, whatever the build's folder is called): the library's elements go into the
    module's objects, so both must come from the same engine."""
    path = os.environ.get("LFE_TEST_HELPERS")
    if path is not None:
        return path, None
    how = "run `make test` once, or set LFE_TEST_HELPERS to the library's path"
    imported = _build_id(ondrel.__file__)
    builds = os.path.join(ROOT, "build")
    modules = sorted(glob.glob(os.path.join(builds, "**", "load_flow_engine", "ondrel*.so"), recursive=True))
    libraries = [os.path.join(os.path.dirname(module), "liblfe_test_elements.so") for module in modules
                 if imported is not None and _build_id(module) == imported]
    for path in libraries:
        if os.path.isfile(path):
            return path, None
    if libraries:
        return None, f"the test element library is not built ({libraries[0]} is missing): {how}"
    return None, (f"no build under {builds} made the module imported ({ondrel.__file__}), so none "
                  f"has its test element library: {how}")


class EngineElements:
    """The test library's elements, put into wrapper objects."""

    def __init__(self, path):
        lib = ctypes.CDLL(path)
        lib.lfe_test_element.restype = ctypes.c_void_p
        lib.lfe_test_element.argtypes = [ctypes.c_int, ctypes.c_void_p]
        lib.lfe_test_branch.restype = ctypes.c_void_p
        lib.lfe_test_branch.argtypes = [ctypes.c_int] * 3
        lib.lfe_test_throwing_element.restype = ctypes.c_void_p
        lib.lfe_test_throwing_element.argtypes = [ctypes.c_int]
        lib.lfe_test_set_current.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_double, ctypes.c_double]
        lib.lfe_test_mark_reference.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.lfe_test_same_node.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
        lib.lfe_test_parameters.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_double), ctypes.c_int]
        self.lib = lib

    @staticmethod
    def _field(wrapper):
        # The object header, then the pointer to the engine object (in objects of Python
        # subclasses too, whose own fields come after it).
        offset = ondrel.CyElement.__basicsize__ - ctypes.sizeof(ctypes.c_void_p)
        return ctypes.c_void_p.from_address(id(wrapper) + offset)

    def _wrap(self, wrapper_type, pointer):
        wrapper = wrapper_type()
        self._field(wrapper).value = pointer
        return wrapper

    def element(self, n, potentials=None, wrapper_type=ondrel.CyElement):
        """A CyElement of n ports whose nodes start at `potentials`."""
        data = None
        if potentials is not None:
            values = (ctypes.c_double * (2 * n))(*[p for z in potentials for p in (z.real, z.imag)])
            data = ctypes.cast(values, ctypes.c_void_p)
        return self._wrap(wrapper_type, self.lib.lfe_test_element(n, data))

    def branch(self, n1, n2, n3=0, wrapper_type=ondrel.CyBranch):
        """A CyBranch with n1 ports on side 1, n2 on side 2 and n3 on neither."""
        return self._wrap(wrapper_type, self.lib.lfe_test_branch(n1, n2, n3))

    def throwing(self, kind):
        """A CyElement of one port whose equations (recorded by a Newton solver) and backward
        step throw the C++ exception numbered `kind` (helpers/test_elements.cpp)."""
        return self._wrap(ondrel.CyElement, self.lib.lfe_test_throwing_element(kind))

    def pointer(self, wrapper):
        return self._field(wrapper).value

    def set_current(self, wrapper, port, value):
        self.lib.lfe_test_set_current(self.pointer(wrapper), port, value.real, value.imag)

    def mark_reference(self, wrapper, port):
        self.lib.lfe_test_mark_reference(self.pointer(wrapper), port)

    def same_node(self, a, i, b, j):
        return bool(self.lib.lfe_test_same_node(self.pointer(a), i, self.pointer(b), j))

    def parameters(self, wrapper):
        """The own values of the parameters of a wrapper's engine element, as a solver
        would take them (a list of floats)."""
        count = self.lib.lfe_test_parameters(self.pointer(wrapper), None, 0)
        values = (ctypes.c_double * count)()
        self.lib.lfe_test_parameters(self.pointer(wrapper), values, count)
        return list(values)

    def destroyed(self):
        return self.lib.lfe_test_destroyed()


def port_count(wrapper):
    """The number of ports of a wrapper's element, found by reading them one by one."""
    n = 0
    while True:
        try:
            wrapper.get_port_potential(n)
        except IndexError:
            return n
        n += 1


# The types without a constructor of their own refuse pickling naming their field.
FIELD_OF_EMPTY_TYPES = {"CyElement": "element", "CyBranch": "element", "CyLoad": "element",
                        "CyTransformer": "element", "CyAbstractSolver": "solver", "CyAbstractNewton": "solver"}


def pickling_message(obj):
    """The message with which pickling `obj` is refused: that of its type, or of the
    nearest of the module's types that a Python subclass derives from."""
    t = next(t for t in type(obj).__mro__ if t.__module__ == "load_flow_engine.ondrel")
    field = FIELD_OF_EMPTY_TYPES.get(t.__name__)
    return (f"self.{field} cannot be converted to a Python object for pickling" if field
            else "no default __reduce__ due to non-trivial constructor")


def assert_pickling_refused(obj, message=None):
    """Pickling and copying `obj`, and setting its state, raise TypeError with `message`
    (by default the message of its type)."""
    message = message or pickling_message(obj)
    for attempt in (lambda: pickle.dumps(obj), lambda: copy.copy(obj), lambda: copy.deepcopy(obj),
                    lambda: obj.__setstate__(None)):
        with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
            attempt()


def argument_pool(objects, values=()):
    """Arguments of every kind, fitting and not: numbers, texts, pair sequences, arrays of
    several dtypes, byte orders and layouts, then `values` and the given wrapper objects.
    Counts from 2**24 up to 2**31 - 1 are left out unless given in `values`: an element of
    that many ports is a valid, if enormous, request."""
    read_only = np.zeros(4, np.complex128)
    read_only.flags.writeable = False
    return [
        None, True, 0, 1, 2, 3, 4, 5, 11, -1, -2**31, 2**31, 2**70, 0.5, 1.5, 11.0, float("nan"),
        float("inf"), 1 + 2j, "", "x", "D", "Y", "y", "z", "\udc80", b"1", b"d", bytearray(b"1"),
        bytearray(b"Y"), object(), [], [(0, 0)], [(0, 1), (1, 0)], ((0, 5),), [(0,)],
        np.zeros(0, np.complex128), np.ones(1, np.complex128), np.zeros(4, np.complex128),
        np.ones(9, np.complex128), read_only, np.zeros(8, np.complex128)[::2],
        np.zeros((3, 3), np.complex128), np.zeros(4, ">c16"), np.zeros(4), np.ones(9),
        np.array([0, 1, 2], np.int32), np.array([0, 1], np.int64), *values, *objects,
    ]


def parameter_names(method):
    """The parameter names of a method object, from its docstring."""
    inside = re.search(r"\((.*)\)", method.__doc__).group(1)
    return [p.split()[-1] for p in inside.split(", ")][1:]


def methods_of(obj):
    """(name, parameter names) of every method of the module that `obj` has, pickling
    refusals included."""
    found = {}
    for t in reversed(type(obj).__mro__):
        for name, value in vars(t).items():
            if getattr(value, "__module__", None) == "load_flow_engine.ondrel" and value.__doc__:
                found[name] = parameter_names(value)
    return sorted(found.items())


def fuzz(constructors, objects, keywords=(), values=(), rounds=3000, seed=1):
    """Makes `rounds` calls, each of a random one of the `constructors` ((type, parameter
    names) pairs) or of the module's methods of `objects`, with random arguments from
    `argument_pool`: mostly as many as the call takes, some of them by keyword under their
    parameter's name or, now and then, under another (one of `keywords` or "other").
    Every call must return or raise an ordinary exception: a crash ends the run, and a
    failure reported without an exception set (SystemError) fails the test. Returns the
    names of the outcomes seen."""
    rng = random.Random(seed)
    pool = argument_pool(objects, values)
    calls = list(constructors) + [(getattr(o, name), names) for o in objects for name, names in methods_of(o)]
    outcomes = set()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # conversions of odd values warn
        for _ in range(rounds):
            function, names = rng.choice(calls)
            count = len(names) if rng.random() < 0.7 else rng.randint(0, len(names) + 1)
            args = [rng.choice(pool) for _ in range(count)]
            split = rng.randint(0, count)
            kwargs = {}
            for i, value in enumerate(args[split:], split):
                use_own = i < len(names) and rng.random() < 0.9
                kwargs[names[i] if use_own else rng.choice([*names, *keywords, "other"])] = value
            try:
                function(*args[:split], **kwargs)
                outcomes.add("returned")
            except SystemError:
                raise
            except Exception as error:
                outcomes.add(type(error).__name__)
    return outcomes


def run_python(code, *args, env=None):
    """Runs `code` in a new interpreter, outside the source tree (so that the installed
    package is the one imported), with `env` added to the environment; returns the
    completed process."""
    return subprocess.run(
        [sys.executable, *args, "-c", textwrap.dedent(code)],
        cwd=os.path.dirname(sys.executable),
        env={**os.environ, **(env or {})},
        capture_output=True,
        text=True,
        timeout=120,
    )


def entries(excinfo):
    """The names of the traceback entries of a caught exception, outermost first."""
    names, tb = [], excinfo.value.__traceback__
    while tb:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names


def last_entry(excinfo):
    """The name of the last traceback entry of a caught exception."""
    return entries(excinfo)[-1]
