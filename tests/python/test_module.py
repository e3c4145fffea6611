"""The module's definition and initialisation: attributes, types, one module object per
process, the version warning, the checks of NumPy and the failure path."""

import abc
import ctypes
import gc
import importlib
import json
import sys
import types

import numpy as np
import pytest

from support import ondrel, run_python

# The 36 types in creation order, each with its base.
TYPES = [
    ("CyElement", "object"), ("CyBranch", "CyElement"), ("CySwitch", "CyBranch"),
    ("CyOpenSwitch", "CyBranch"), ("CySimplifiedLine", "CyBranch"), ("CyShuntLine", "CyBranch"),
    ("CyBus", "CyElement"), ("CyLoad", "CyElement"), ("CyPowerLoad", "CyLoad"),
    ("CyDeltaPowerLoad", "CyLoad"), ("CyAdmittanceLoad", "CyLoad"),
    ("CyDeltaAdmittanceLoad", "CyLoad"), ("CyCurrentLoad", "CyLoad"),
    ("CyDeltaCurrentLoad", "CyLoad"), ("CyLoadBalancer", "CyLoad"), ("CyControl", "object"),
    ("CyProjection", "object"), ("CyFlexibleParameter", "object"), ("CyFlexibleLoad", "CyLoad"),
    ("CyDeltaFlexibleLoad", "CyLoad"), ("CyGround", "CyElement"), ("CyPotentialRef", "CyElement"),
    ("CyDeltaPotentialRef", "CyElement"), ("CyVoltageSource", "CyElement"),
    ("CyDeltaVoltageSource", "CyElement"), ("CyTransformer", "CyBranch"),
    ("CyThreePhaseTransformer", "CyTransformer"), ("CySingleTransformer", "CyTransformer"),
    ("CyCenterTransformer", "CyTransformer"), ("CySingleVoltageRegulator", "CyBranch"),
    ("CyElectricalNetwork", "object"), ("CyAbstractSolver", "object"),
    ("CyAbstractNewton", "CyAbstractSolver"), ("CyNewton", "CyAbstractNewton"),
    ("CyNewtonGoldstein", "CyAbstractNewton"), ("CyBackwardForward", "CyAbstractSolver"),
]
# The types without a constructor of their own: calling them makes an empty object.
EMPTY_TYPES = ["CyElement", "CyBranch", "CyLoad", "CyTransformer", "CyAbstractSolver", "CyAbstractNewton"]
# The types whose objects keep other objects alive, and so take part in cyclic garbage
# collection.
COLLECTED_TYPES = ["CyFlexibleLoad", "CyDeltaFlexibleLoad", "CyElectricalNetwork", "CyNewton",
                   "CyNewtonGoldstein", "CyBackwardForward"]


def test_module_attributes():
    names = {n for n in vars(ondrel) if not n.startswith("__")}
    assert names == {name for name, _ in TYPES} | {"np", "cy_set_logging_config"}
    assert ondrel.__builtins__ is importlib.import_module("builtins")
    assert ondrel.np is np
    assert ondrel.__doc__ is None
    assert ondrel.__name__ == "load_flow_engine.ondrel"
    assert ondrel.__package__ == "load_flow_engine"
    assert ondrel.__file__ == ondrel.__spec__.origin
    assert ondrel.__loader__ is ondrel.__spec__.loader


Py_TPFLAGS_BASETYPE, Py_TPFLAGS_HAVE_GC = 1 << 10, 1 << 14


def test_types_are_created_with_their_bases():
    for name, base in TYPES:
        t = getattr(ondrel, name)
        assert t.__name__ == t.__qualname__ == name
        assert t.__module__ == "load_flow_engine.ondrel"
        assert t.__bases__ == ((object,) if base == "object" else (getattr(ondrel, base),))
        # The object header and one pointer; subclassable; no dictionary, weak references
        # or docstring; GC only where objects are kept.
        assert t.__basicsize__ == object.__basicsize__ + ctypes.sizeof(ctypes.c_void_p), name
        assert t.__flags__ & Py_TPFLAGS_BASETYPE, name
        assert bool(t.__flags__ & Py_TPFLAGS_HAVE_GC) == (name in COLLECTED_TYPES), name
        assert (t.__dictoffset__, t.__weakrefoffset__, t.__doc__) == (0, 0, None), name
    assert [t.__name__ for t in ondrel.CyBranch.__mro__] == ["CyBranch", "CyElement", "object"]
    assert [t.__name__ for t in ondrel.CyNewton.__mro__] == [
        "CyNewton", "CyAbstractNewton", "CyAbstractSolver", "object"]


def test_import_again_gives_the_same_module_and_types():
    element_type = ondrel.CyElement
    assert importlib.import_module("load_flow_engine.ondrel") is ondrel
    del sys.modules["load_flow_engine.ondrel"]
    try:
        again = importlib.import_module("load_flow_engine.ondrel")
    finally:
        sys.modules["load_flow_engine.ondrel"] = ondrel
    assert again is ondrel and again.CyElement is element_type
    assert importlib.reload(ondrel) is ondrel and ondrel.CyElement is element_type


def test_execution_on_another_module_object_is_refused():
    get_def = ctypes.pythonapi.PyModule_GetDef
    get_def.restype, get_def.argtypes = ctypes.c_void_p, [ctypes.py_object]
    exec_def = ctypes.pythonapi.PyModule_ExecDef
    exec_def.restype, exec_def.argtypes = ctypes.c_int, [ctypes.py_object, ctypes.c_void_p]
    definition = get_def(ondrel)
    assert exec_def(ondrel, definition) == 0  # the module itself: nothing happens
    with pytest.raises(RuntimeError, match=r"^Module 'ondrel' has already been imported\. "
                       r"Re-initialisation is not supported\.$"):
        exec_def(types.ModuleType("other"), definition)


@pytest.mark.parametrize("name", EMPTY_TYPES)
def test_empty_objects_ignore_arguments_and_have_no_dict(name):
    t = getattr(ondrel, name)
    obj = t(1, "two", three=3)
    with pytest.raises(AttributeError):
        obj.attribute = 1
    assert not gc.is_tracked(obj)
    sub = type("Sub", (t,), {})()
    sub.attribute = 1
    assert sub.__dict__ == {"attribute": 1} and gc.is_tracked(sub)


def test_abstract_subclass_is_refused_by_the_interpreter():
    class Abstract(ondrel.CyElement, metaclass=abc.ABCMeta):
        @abc.abstractmethod
        def solve(self): ...

    with pytest.raises(TypeError, match="abstract"):
        Abstract()


def test_version_warning():
    result = run_python("""
        import warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import load_flow_engine.ondrel
        print([(w.category.__name__, str(w.message)) for w in caught])
    """)
    assert result.returncode == 0, result.stderr
    if sys.version_info >= (3, 12):
        assert result.stdout.strip() == "[]"
    else:
        assert result.stdout.strip() == str([(
            "RuntimeWarning",
            "compile time Python version 3.12 of module 'load_flow_engine.ondrel' "
            f"was newer than runtime version {sys.version_info[0]}.{sys.version_info[1]}")])


@pytest.mark.skipif(sys.version_info >= (3, 12), reason="the warning is issued before 3.12 only")
def test_version_warning_as_error_fails_the_import_until_allowed():
    result = run_python("""
        import warnings
        warnings.simplefilter("error", RuntimeWarning)
        try:
            import load_flow_engine.ondrel
        except RuntimeWarning as e:
            print("refused:", e)
        warnings.simplefilter("ignore", RuntimeWarning)
        import load_flow_engine.ondrel
        print("imported")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "refused: compile time Python version 3.12 of module 'load_flow_engine.ondrel' was newer "
        "than runtime version 3.11", "imported"]


SUBINTERPRETER = """
import warnings
warnings.simplefilter("ignore", RuntimeWarning)
try:
    import load_flow_engine.ondrel
    result = "imported"
except ImportError as e:
    result = str(e)
open(OUT, "w").write(result)
"""


def test_second_interpreter_is_refused_also_after_a_successful_import(tmp_path):
    out = tmp_path / "result"
    result = run_python(f"""
        import warnings
        warnings.simplefilter("ignore", RuntimeWarning)
        import load_flow_engine.ondrel
        try:
            import _interpreters as interpreters
            iid = interpreters.create("legacy")
        except ImportError:
            import _xxsubinterpreters as interpreters
            try:
                iid = interpreters.create(isolated=False)
            except TypeError:
                iid = interpreters.create()
        interpreters.run_string(iid, {SUBINTERPRETER.replace("OUT", repr(str(out)))!r})
        interpreters.destroy(iid)
    """)
    assert result.returncode == 0, result.stderr
    assert out.read_text() == (
        "Interpreter change detected - this module can only be loaded into one interpreter per process.")


# ---- NumPy -------------------------------------------------------------------------------------

# Runs the import after `setup`, reports what failed, undoes `setup` and imports again:
# the execution step must then run again from its start and succeed.
SCENARIO = """
import json, sys, warnings
warnings.simplefilter("ignore", RuntimeWarning)
{setup}
result = {{"error": None}}
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    try:
        import load_flow_engine.ondrel
    except BaseException as e:
        context = e.__context__
        tb, entries = e.__traceback__, []
        while tb:
            entries.append(tb.tb_frame.f_code.co_name)
            tb = tb.tb_next
        result.update(error=[type(e).__name__, str(e)], entries=entries,
                      context=context and [type(context).__name__, str(context)])
result["warnings"] = [str(w.message) for w in caught if "size changed" in str(w.message)]
{restore}
import numpy
import load_flow_engine.ondrel as m
result["retry"] = m.np is numpy and "load_flow_engine.ondrel" in sys.modules
print(json.dumps(result))
"""

FAKE_ARRAY_API = """
import ctypes, types
import numpy
real = sys.modules["numpy._core._multiarray_umath"]
legacy = sys.modules.get("numpy.core._multiarray_umath")
UINT, INT = ctypes.CFUNCTYPE(ctypes.c_uint), ctypes.CFUNCTYPE(ctypes.c_int)
functions = [UINT(lambda: {abi}), INT(lambda: {endian}), UINT(lambda: {feature})]
table = (ctypes.c_void_p * 212)()
for slot, f in zip((0, 210, 211), functions):
    table[slot] = ctypes.cast(f, ctypes.c_void_p)
new = ctypes.pythonapi.PyCapsule_New
new.restype, new.argtypes = ctypes.py_object, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
fake = types.ModuleType("{module}")
fake._ARRAY_API = new(ctypes.addressof(table), None, None)
sys.modules["{module}"] = fake
"""
RESTORE_ARRAY_API = 'sys.modules["numpy._core._multiarray_umath"] = real'
NUMPY_IMPORT_ERROR = ["ImportError", "numpy._core.multiarray failed to import"]


def fake_api(abi=0x2000000, feature=0x11, endian=1, module="numpy._core._multiarray_umath"):
    return FAKE_ARRAY_API.format(abi=abi, feature=feature, endian=endian, module=module)


def size_message(name, expected, got):
    return (f"numpy.{name} size changed, may indicate binary incompatibility. "
            f"Expected {expected} from C header, got {got} from PyObject")


NUMPY_CASES = {
    "numpy missing": (
        'sys.modules["numpy"] = None', 'del sys.modules["numpy"]',
        ["ModuleNotFoundError", "import of numpy halted; None in sys.modules"], None),
    "type missing": (
        "import numpy; saved = numpy.flatiter; del numpy.flatiter", "numpy.flatiter = saved",
        ["AttributeError", "module 'numpy' has no attribute 'flatiter'"], None),
    "not a type": (
        "import numpy; saved = numpy.ndarray; numpy.ndarray = 5", "numpy.ndarray = saved",
        ["TypeError", "numpy.ndarray is not a type object"], None),
    "type too small": (
        "import numpy; saved = numpy.flatiter; numpy.flatiter = object", "numpy.flatiter = saved",
        ["ValueError", size_message("flatiter", 2632, object.__basicsize__)], None),
    "array API not a capsule": (
        "import numpy, types; real = sys.modules['numpy._core._multiarray_umath'];"
        "sys.modules['numpy._core._multiarray_umath'] = types.SimpleNamespace(_ARRAY_API=1)",
        RESTORE_ARRAY_API, NUMPY_IMPORT_ERROR, ["RuntimeError", "_ARRAY_API is not PyCapsule object"]),
    "array API missing": (
        "import numpy; real = sys.modules['numpy._core._multiarray_umath'];"
        "sys.modules['numpy._core._multiarray_umath'] = None; sys.modules['numpy.core._multiarray_umath'] = None",
        RESTORE_ARRAY_API + "; del sys.modules['numpy.core._multiarray_umath']", NUMPY_IMPORT_ERROR,
        ["ModuleNotFoundError", "import of numpy.core._multiarray_umath halted; None in sys.modules"]),
    "newer ABI": (
        fake_api(abi=0x2000001), RESTORE_ARRAY_API, NUMPY_IMPORT_ERROR,
        ["RuntimeError", "module compiled against ABI version 0x2000000 but this version of numpy is 0x2000001"]),
    "older interface": (
        fake_api(feature=0x10), RESTORE_ARRAY_API, NUMPY_IMPORT_ERROR,
        ["RuntimeError", "module was compiled against NumPy C-API version 0x11 (NumPy 1.25) "
         "but the running NumPy has C-API version 0x10"]),
    "unknown byte order": (
        fake_api(endian=0), RESTORE_ARRAY_API, NUMPY_IMPORT_ERROR,
        ["RuntimeError", "FATAL: module compiled as unknown endian"]),
    "big-endian": (
        fake_api(endian=2), RESTORE_ARRAY_API, NUMPY_IMPORT_ERROR,
        ["RuntimeError", "FATAL: module compiled as little endian, but detected different endianness at runtime"]),
}


@pytest.mark.parametrize("case", NUMPY_CASES)
def test_numpy_failure_fails_the_import_and_a_later_import_runs_again(case):
    setup, restore, error, context = NUMPY_CASES[case]
    result = run_python(SCENARIO.format(setup=setup, restore=restore))
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert report["error"] == error
    if context:
        assert report["context"] == context
    assert "init load_flow_engine.ondrel" in report["entries"]
    assert report["retry"]


@pytest.mark.parametrize("setup, warnings", [
    # the oldest accepted interface, NumPy 2's ABI, little-endian
    (fake_api(), []),
    # the first module's absence sends the lookup to the second
    (fake_api(module="numpy.core._multiarray_umath") + "sys.modules['numpy._core._multiarray_umath'] = None",
     []),
    # an abstract scalar type larger than expected only warns
    ("import numpy; numpy.generic = type('Big', (), {'__slots__': ('a',)})",
     [size_message("generic", object.__basicsize__, object.__basicsize__ + 8)]),
    # any other type larger than expected is accepted without a word
    ("import numpy; numpy.dtype = type('Big', (), {'__slots__': tuple('abcdefgh')})", []),
])
def test_numpy_accepted(setup, warnings):
    result = run_python(SCENARIO.format(setup=setup, restore="real = None"))
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert report["error"] is None and report["warnings"] == warnings and report["retry"]


def test_objects_of_a_failed_initialisation_do_not_crash():
    result = run_python("""
        import gc, warnings
        warnings.simplefilter("ignore", RuntimeWarning)
        import numpy
        saved, numpy.ndarray = numpy.ndarray, 5
        try:
            import load_flow_engine.ondrel
        except TypeError:
            pass
        numpy.ndarray = saved
        # A type made by the failed initialisation, found among the objects still alive.
        old = next(o for o in gc.get_objects() if isinstance(o, type) and o.__name__ == "CyElement")
        obj = old()
        for step in ("failed", "imported"):
            try:
                obj.__reduce__()
            except Exception as e:
                print(step, type(e).__name__, e)
            import load_flow_engine.ondrel
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "failed RuntimeError load_flow_engine.ondrel is not initialised",
        "imported TypeError descriptor '__reduce__' for 'CyElement' objects doesn't apply to a 'CyElement' object"]
