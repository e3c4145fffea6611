"""Checks shared by the tests of the type families: the refusal of pickling, and random
calls of constructors and methods, each of which must return or raise an ordinary Python
exception (a crash ends the test run, an error return without an exception set shows as
SystemError)."""

import copy
import pickle
import random
import re
import warnings

import numpy as np
import pytest

# The types without a constructor of their own refuse pickling with their field's name.
EMPTY_ELEMENT_TYPES = {"CyElement", "CyBranch", "CyLoad", "CyTransformer"}


def assert_pickling_refused(obj):
    """Pickling and copying `obj` raise the TypeError of its type."""
    message = ("self.element cannot be converted to a Python object for pickling"
               if type(obj).__name__ in EMPTY_ELEMENT_TYPES else "no default __reduce__ due to non-trivial constructor")
    for attempt in (lambda: pickle.dumps(obj), lambda: copy.copy(obj), lambda: copy.deepcopy(obj),
                    lambda: obj.__setstate__(None)):
        with pytest.raises(TypeError, match=f"^{message}$"):
            attempt()


def argument_pool(*objects):
    """Values of every kind, good and bad, and the given wrapper objects."""
    read_only = np.zeros(4, np.complex128)
    read_only.flags.writeable = False
    return [
        0, 1, 2, 3, 4, 5, 11, -1, 2**31 - 1, 2**31, -2**31, 2**70, 0.5, 11.0, float("nan"), float("inf"),
        1 + 2j, True, None, "D", "Y", "y", "z", "x", b"d", bytearray(b"Y"), "", "\udc80", [], [(0, 0)],
        [(0, 1), (1, 0)], [(0,)], np.zeros(4, np.complex128), np.ones(1, np.complex128),
        np.zeros(0, np.complex128), np.zeros(4), np.zeros((2, 2), np.complex128),
        np.zeros(8, np.complex128)[::2], read_only, np.zeros(4, np.int32), np.zeros(4, ">c16"),
        object(), *objects,
    ]


def parameter_names(method):
    """The parameter names of a method object, from its docstring."""
    inside = re.search(r"\((.*)\)", method.__doc__).group(1)
    return [p.split()[-1] for p in inside.split(", ")][1:]


def methods_of(obj):
    """(name, parameter names) of every method of the module that `obj` has."""
    found = {}
    for t in reversed(type(obj).__mro__):
        for name, value in vars(t).items():
            if getattr(value, "__module__", None) == "load_flow_engine.ondrel" and value.__doc__:
                found[name] = parameter_names(value)
    return sorted(found.items())


def random_call(rng, function, names, pool):
    """Calls `function` with random arguments, mostly as many as it takes, some by keyword."""
    count = len(names) if rng.random() < 0.7 else rng.randint(0, len(names) + 1)
    values = [rng.choice(pool) for _ in range(count)]
    split = rng.randint(0, len(values))
    keywords = {}
    for i, value in enumerate(values[split:], split):
        name = names[i] if i < len(names) and rng.random() < 0.9 else rng.choice(names + ["other"])
        keywords[name] = value
    try:
        function(*values[:split], **keywords)
    except SystemError:
        raise
    except Exception:
        pass


def fuzz(constructors, objects, rounds, seed=0):
    """`rounds` random calls of the constructors ((type, parameter names) pairs) and of
    the methods of `objects`."""
    rng = random.Random(seed)
    pool = argument_pool(*objects)
    calls = list(constructors)
    for obj in objects:
        calls += [(getattr(obj, name), names) for name, names in methods_of(obj)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # conversions of odd values warn
        for _ in range(rounds):
            function, names = rng.choice(calls)
            random_call(rng, function, names, pool)
