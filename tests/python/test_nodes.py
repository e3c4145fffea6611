"""CyBus, CyGround, CyPotentialRef and CyDeltaPotentialRef: construction, their own
methods, the rejections that leave everything as it was, and joining them."""

import numpy as np
import pytest

from support import assert_pickling_refused, fuzz, last_entry, ondrel, port_count


def c128(values):
    return np.array(values, dtype=np.complex128)


def read_only(values):
    array = c128(values)
    array.flags.writeable = False
    return array


@pytest.mark.parametrize("type_name, name, doc", [
    ("CyBus", "initialize_potentials", "CyBus.initialize_potentials(self, double complex[::1] potentials)"),
    ("CyPotentialRef", "get_current", "CyPotentialRef.get_current(self)"),
    ("CyDeltaPotentialRef", "get_current", "CyDeltaPotentialRef.get_current(self)"),
])
def test_method_objects(type_name, name, doc):
    method = getattr(ondrel, type_name).__dict__[name]
    assert (method.__qualname__, method.__doc__) == (f"{type_name}.{name}", doc)


# ---- Construction ------------------------------------------------------------------------------

@pytest.mark.parametrize("make, ports", [
    (lambda: ondrel.CyBus(3, c128([1, 2, 3])), 3),
    (lambda: ondrel.CyBus(potentials=c128([1, 2, 3, 4]), n=2), 2),  # items after n are ignored
    (lambda: ondrel.CyBus(0, c128([])), 0),
    (lambda: ondrel.CyDeltaPotentialRef(3), 3),
    (lambda: ondrel.CyDeltaPotentialRef(n=0), 0),
    # CyGround and CyPotentialRef ignore whatever the call gives.
    (lambda: ondrel.CyGround(), 1),
    (lambda: ondrel.CyGround(5), 1),
    (lambda: ondrel.CyGround(x=1), 1),
    (lambda: ondrel.CyGround(None, "a", n=-3), 1),
    (lambda: ondrel.CyPotentialRef(), 1),
    (lambda: ondrel.CyPotentialRef(5), 1),
    (lambda: ondrel.CyPotentialRef(x=1), 1),
    (lambda: ondrel.CyPotentialRef(None, "a", n=-3), 1),
])
def test_port_counts(make, ports):
    assert port_count(make()) == ports


def test_bus_keeps_its_own_copy_of_the_potentials():
    potentials = c128([1, 2j, 3 - 1j])
    bus = ondrel.CyBus(3, potentials)
    potentials[:] = 0
    del potentials
    assert list(bus.get_potentials(3)) == [1, 2j, 3 - 1j]
    later = c128([4, 5j, 6, 7])  # the fourth item is ignored
    assert bus.initialize_potentials(later) is None
    later[:] = 0
    assert list(bus.get_potentials(3)) == [4, 5j, 6]
    bus.initialize_potentials(potentials=c128([7, 8, 9]))
    assert list(bus.get_potentials(3)) == [7, 8, 9]


BUS_ENTRY = "load_flow_engine.ondrel.CyBus.__new__"

REJECTED_CONSTRUCTIONS = [
    (lambda: ondrel.CyBus(3, c128([1, 2])), ValueError,
     r"^Argument 'potentials' holds 2 items, expected at least 3$", BUS_ENTRY),
    (lambda: ondrel.CyBus(3, None), TypeError, "NoneType", BUS_ENTRY),
    (lambda: ondrel.CyBus(2, np.zeros(2)), ValueError,
     "^Buffer dtype mismatch, expected 'double complex' but got 'double'$", BUS_ENTRY),
    (lambda: ondrel.CyBus(2, read_only([1, 2])), ValueError, "read-only", BUS_ENTRY),
    (lambda: ondrel.CyBus(2, c128([1, 2, 3, 4])[::2]), ValueError, "C-contiguous", BUS_ENTRY),
    (lambda: ondrel.CyBus(2, [1, 2]), TypeError, "list", BUS_ENTRY),
    (lambda: ondrel.CyBus(-1, c128([])), ValueError, "non-negative number of ports", BUS_ENTRY),
    (lambda: ondrel.CyBus(2**31, c128([])), OverflowError, "too large", BUS_ENTRY),
    (lambda: ondrel.CyBus(3), TypeError, r"^CyBus\(\) takes exactly 2 positional arguments \(1 given\)$",
     BUS_ENTRY),
    (lambda: ondrel.CyBus(1, c128([1]), n=1), TypeError,
     "^CyBus\\(\\) got multiple values for keyword argument 'n'$", BUS_ENTRY),
    (lambda: ondrel.CyDeltaPotentialRef(-2), ValueError, "non-negative number of ports",
     "load_flow_engine.ondrel.CyDeltaPotentialRef.__new__"),
    (lambda: ondrel.CyDeltaPotentialRef(), TypeError,
     r"^CyDeltaPotentialRef\(\) takes exactly 1 positional argument \(0 given\)$",
     "load_flow_engine.ondrel.CyDeltaPotentialRef.__new__"),
    (lambda: ondrel.CyDeltaPotentialRef(m=3), TypeError,
     "^CyDeltaPotentialRef\\(\\) got an unexpected keyword argument 'm'$",
     "load_flow_engine.ondrel.CyDeltaPotentialRef.__new__"),
]


@pytest.mark.parametrize("make, error, message, entry", REJECTED_CONSTRUCTIONS)
def test_rejected_constructions(make, error, message, entry):
    with pytest.raises(error, match=message) as excinfo:
        make()
    assert last_entry(excinfo) == entry


# ---- Rejected calls leave the element as it was ------------------------------------------------

REJECTED_CALLS = [
    (lambda bus: bus.initialize_potentials(c128([9, 9])), ValueError,
     r"^Argument 'potentials' holds 2 items, expected at least 3$", "CyBus.initialize_potentials"),
    (lambda bus: bus.initialize_potentials(None), TypeError, "NoneType", "CyBus.initialize_potentials"),
    (lambda bus: bus.initialize_potentials(c128([[9, 9, 9]])), ValueError, "wrong number of dimensions",
     "CyBus.initialize_potentials"),
    (lambda bus: bus.initialize_potentials(read_only([9, 9, 9])), ValueError, "read-only",
     "CyBus.initialize_potentials"),
    # The inherited methods: their entries name the type that declares them.
    (lambda bus: bus.get_potentials(4), ValueError, "^size 4 exceeds 3$", "CyElement.get_potentials"),
    (lambda bus: bus.get_currents(4), ValueError, "^size 4 exceeds 3$", "CyElement.get_currents"),
    (lambda bus: bus.get_port_potential(3), IndexError, r"^port index 3 out of range \[0, 3\)$",
     "CyElement.get_port_potential"),
    (lambda bus: bus.connect_ports(np.array([2, 0], dtype=np.int64)), ValueError,
     "^Buffer dtype mismatch, expected 'int' but got 'long'$", "CyElement.connect_ports"),
    (lambda bus: bus.connect_ports(np.array([1, 3], dtype=np.int32)), IndexError, "3",
     "CyElement.connect_ports"),
    (lambda bus: bus.connect(ondrel.CyBus(2, c128([0, 0])), [(0, 0), (1, 1), (2, 2)]), IndexError,
     r"^port index of the other element 2 out of range \[0, 2\)$", "CyElement.connect"),
]


@pytest.mark.parametrize("call, error, message, entry", REJECTED_CALLS)
def test_rejected_calls_change_nothing(call, error, message, entry):
    bus = ondrel.CyBus(3, c128([1, 2, 3]))
    with pytest.raises(error, match=message) as excinfo:
        call(bus)
    assert last_entry(excinfo) == "load_flow_engine.ondrel." + entry
    assert list(bus.get_potentials(3)) == [1, 2, 3]  # nothing initialised, nothing joined


# ---- Joining nodes and reading references -----------------------------------------------------

def test_connecting_buses_joins_their_nodes(engine):
    first, second = ondrel.CyBus(2, c128([1, 2])), ondrel.CyBus(2, c128([5, 6]))
    assert first.connect(second, [(0, 0), (1, 1)]) is None
    assert engine.same_node(first, 0, second, 0) and engine.same_node(first, 1, second, 1)
    assert list(second.get_potentials(2)) == [1, 2]  # the calling bus's nodes survive
    second.initialize_potentials(c128([7, 8]))  # one node, seen from both buses
    assert list(first.get_potentials(2)) == [7, 8]


def test_connect_ports_of_a_bus():
    bus = ondrel.CyBus(3, c128([1, 2, 3]))
    bus.connect_ports(np.array([2, 0, 1], dtype=np.int32))
    assert list(bus.get_potentials(3)) == [3, 3, 3]


@pytest.mark.parametrize("make, bus_calls, potential", [
    (ondrel.CyGround, True, 9),
    (ondrel.CyPotentialRef, True, 0),
    (ondrel.CyPotentialRef, False, 0),
])
def test_only_a_potential_reference_fixes_the_node(make, bus_calls, potential):
    bus, element = ondrel.CyBus(2, c128([5, 6])), make()
    if bus_calls:
        bus.connect(element, [(0, 0)])
    else:
        element.connect(bus, [(0, 0)])
    bus.initialize_potentials(c128([9, 6]))
    assert list(bus.get_potentials(2)) == [potential, 6]
    assert bus.get_port_potential(0) == potential and type(bus.get_port_potential(0)) is complex


def test_potential_reference_current_sums_its_node(engine):
    ref = ondrel.CyPotentialRef()
    assert ref.get_current() == 0j and type(ref.get_current()) is complex  # joined to nothing
    bus = ondrel.CyBus(2, c128([0, 0]))
    ref.connect(bus, [(0, 1)])
    engine.set_current(bus, 1, 2 - 1j)
    engine.set_current(bus, 0, 100)  # on another node
    engine.set_current(ref, 0, 0.5j)
    assert ref.get_current() == 2 - 0.5j


def test_delta_potential_reference_current_is_that_of_port_zero(engine):
    ref = ondrel.CyDeltaPotentialRef(3)
    assert ref.get_current() == 0j and type(ref.get_current()) is complex
    engine.set_current(ref, 1, 4)
    engine.set_current(ref, 0, 1 + 1j)
    assert ref.get_current() == 1 + 1j


# ---- Pickling ----------------------------------------------------------------------------------

@pytest.mark.parametrize("make", [
    lambda: ondrel.CyBus(1, c128([0])), ondrel.CyGround, ondrel.CyPotentialRef,
    lambda: ondrel.CyDeltaPotentialRef(3),
])
def test_pickling_is_refused(make):
    assert_pickling_refused(make())


# ---- Random calls ------------------------------------------------------------------------------

def test_random_calls_return_or_raise():
    types = [(ondrel.CyBus, ["n", "potentials"]), (ondrel.CyGround, []), (ondrel.CyPotentialRef, []),
             (ondrel.CyDeltaPotentialRef, ["n"])]
    objects = [ondrel.CyBus(3, c128([1, 2, 3])), ondrel.CyGround(), ondrel.CyPotentialRef(),
               ondrel.CyDeltaPotentialRef(3)]
    outcomes = fuzz(types, objects, ["n", "x"])
    assert {"returned", "TypeError", "ValueError", "IndexError"} <= outcomes
    assert [port_count(o) for o in objects] == [3, 1, 1, 3]
