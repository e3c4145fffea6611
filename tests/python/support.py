"""Helpers shared by the module's tests.

Engine elements for CyElement and CyBranch come from a small test library
(tests/python/helpers/test_elements.cpp, built with the module when the CMake option
LFE_BUILD_PYTHON_TEST_HELPERS is on; `make test` passes its path in LFE_TEST_HELPERS).
An element made there is put into an object of CyElement or CyBranch, which owns it
from then on, exactly as a concrete type's constructor would.
"""

import ctypes
import os
import subprocess
import sys
import textwrap
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore", RuntimeWarning)  # Python 3.11: built for 3.12
    from load_flow_engine import ondrel


class EngineElements:
    """The test library's elements, put into wrapper objects."""

    def __init__(self, path):
        lib = ctypes.CDLL(path)
        lib.lfe_test_element.restype = ctypes.c_void_p
        lib.lfe_test_element.argtypes = [ctypes.c_int, ctypes.c_void_p]
        lib.lfe_test_branch.restype = ctypes.c_void_p
        lib.lfe_test_branch.argtypes = [ctypes.c_int] * 3
        lib.lfe_test_set_current.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_double, ctypes.c_double]
        lib.lfe_test_mark_reference.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.lfe_test_same_node.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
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

    def pointer(self, wrapper):
        return self._field(wrapper).value

    def set_current(self, wrapper, port, value):
        self.lib.lfe_test_set_current(self.pointer(wrapper), port, value.real, value.imag)

    def mark_reference(self, wrapper, port):
        self.lib.lfe_test_mark_reference(self.pointer(wrapper), port)

    def same_node(self, a, i, b, j):
        return bool(self.lib.lfe_test_same_node(self.pointer(a), i, self.pointer(b), j))

    def destroyed(self):
        return self.lib.lfe_test_destroyed()


def run_python(code, *args):
    """Runs `code` in a new interpreter, outside the source tree (so that the installed
    package is the one imported); returns the completed process."""
    return subprocess.run(
        [sys.executable, *args, "-c", textwrap.dedent(code)],
        cwd=os.path.dirname(sys.executable),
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
