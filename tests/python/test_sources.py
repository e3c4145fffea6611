"""CyVoltageSource and CyDeltaVoltageSource: construction, voltage updates, and the
rejections that leave everything as it was."""

import numpy as np
import pytest

from support import assert_pickling_refused, fuzz, last_entry, ondrel, port_count

SOURCES = [ondrel.CyVoltageSource, ondrel.CyDeltaVoltageSource]
A = np.exp(-2j * np.pi / 3)


def c128(values):
    return np.array(values, dtype=np.complex128)


def flat(values):
    """Complex values as a solver takes them: real and imaginary part of each in turn."""
    return list(c128(values).view(np.float64))


@pytest.mark.parametrize("type_name, name, doc", [
    ("CyVoltageSource", "update_voltages", "CyVoltageSource.update_voltages(self, double complex[::1] voltages)"),
    ("CyVoltageSource", "update_voltage", "CyVoltageSource.update_voltage(self, double complex voltage)"),
    ("CyDeltaVoltageSource", "update_voltages",
     "CyDeltaVoltageSource.update_voltages(self, double complex[::1] voltages)"),
])
def test_method_objects(type_name, name, doc):
    method = getattr(ondrel, type_name).__dict__[name]
    assert (method.__qualname__, method.__doc__) == (f"{type_name}.{name}", doc)


def test_delta_source_has_no_single_value_update():
    assert not hasattr(ondrel.CyDeltaVoltageSource, "update_voltage")


# ---- Construction ------------------------------------------------------------------------------

@pytest.mark.parametrize("source_type", SOURCES)
@pytest.mark.parametrize("n, given, kept", [
    (4, [230, 230 * A, 230 * A**2], [230, 230 * A, 230 * A**2]),
    (2, [230j, 1, 2], [230j]),  # items after n - 1 are ignored
    (1, [], []),
])
def test_construction_keeps_a_copy_of_the_voltages(engine, source_type, n, given, kept):
    voltages = c128(given)
    source = source_type(n, voltages)
    voltages[:] = 0
    assert port_count(source) == n
    assert engine.parameters(source) == flat(kept)
    assert engine.parameters(source_type(voltages=c128(given), n=n)) == flat(kept)


@pytest.mark.parametrize("source_type", SOURCES)
@pytest.mark.parametrize("args, error, message", [
    ((4, c128([1, 2])), ValueError, r"^Argument 'voltages' holds 2 items, expected at least 3$"),
    ((4, None), TypeError, "NoneType"),
    ((4, np.ones(3)), ValueError, "^Buffer dtype mismatch, expected 'double complex' but got 'double'$"),
    ((4, c128([1, 2, 3, 4, 5, 6])[::2]), ValueError, "C-contiguous"),
    ((0, c128([])), ValueError, "at least one port"),
    ((-2147483648, c128([])), ValueError, "non-negative number of ports"),
    ((4,), TypeError, r"\(\) takes exactly 2 positional arguments \(1 given\)$"),
    (("4", c128([1, 2, 3])), TypeError, "^an integer is required$"),
])
def test_rejected_constructions(source_type, args, error, message):
    with pytest.raises(error, match=message) as excinfo:
        source_type(*args)
    assert last_entry(excinfo) == f"load_flow_engine.ondrel.{source_type.__name__}.__new__"


# ---- Voltage updates ---------------------------------------------------------------------------

@pytest.mark.parametrize("source_type", SOURCES)
def test_update_voltages_sets_every_voltage_in_order(engine, source_type):
    source = source_type(4, c128([1, 2, 3]))
    voltages = c128([10j, 20, 30 - 1j, 99])  # the fourth item is ignored
    assert source.update_voltages(voltages) is None
    voltages[:] = 0
    assert engine.parameters(source) == flat([10j, 20, 30 - 1j])
    source.update_voltages(voltages=c128([4, 5, 6]))
    assert engine.parameters(source) == flat([4, 5, 6])


@pytest.mark.parametrize("value", [230 + 0j, 230, 230.0, np.complex128(230)])
def test_update_voltage_is_the_one_voltage_array_update(engine, value):
    by_value, by_array = (ondrel.CyVoltageSource(2, c128([1j])) for _ in range(2))
    assert by_value.update_voltage(value) is None
    by_array.update_voltages(c128([230]))
    assert engine.parameters(by_value) == engine.parameters(by_array) == flat([230])
    by_value.update_voltage(voltage=1 - 2j)
    assert engine.parameters(by_value) == flat([1 - 2j])


def test_update_voltage_of_a_source_without_voltages_changes_nothing(engine):
    source = ondrel.CyVoltageSource(1, c128([]))
    source.update_voltage(5)
    assert engine.parameters(source) == []


REJECTED_UPDATES = [
    (lambda s: s.update_voltage(230), ValueError,
     "^update_voltage serves a source of one voltage, this one has 3$", "CyVoltageSource.update_voltage"),
    (lambda s: s.update_voltage("230"), TypeError, "str", "CyVoltageSource.update_voltage"),
    (lambda s: s.update_voltages(c128([7, 8])), ValueError,
     r"^Argument 'voltages' holds 2 items, expected at least 3$", "CyVoltageSource.update_voltages"),
    (lambda s: s.update_voltages(None), TypeError, "NoneType", "CyVoltageSource.update_voltages"),
    (lambda s: s.update_voltages(np.ones(3, dtype=np.complex64)), ValueError,
     "^Buffer dtype mismatch, expected 'double complex' but got 'complex float'$",
     "CyVoltageSource.update_voltages"),
    (lambda s: s.update_voltages(), TypeError,
     r"^update_voltages\(\) takes exactly 1 positional argument \(0 given\)$", "CyVoltageSource.update_voltages"),
    (lambda s: s.get_potentials(5), ValueError, "^size 5 exceeds 4$", "CyElement.get_potentials"),
]


@pytest.mark.parametrize("call, error, message, entry", REJECTED_UPDATES)
def test_rejected_updates_keep_the_voltages(engine, call, error, message, entry):
    source = ondrel.CyVoltageSource(4, c128([1, 2, 3]))
    with pytest.raises(error, match=message) as excinfo:
        call(source)
    assert last_entry(excinfo) == "load_flow_engine.ondrel." + entry
    assert engine.parameters(source) == flat([1, 2, 3])


def test_rejected_delta_update_keeps_the_voltages(engine):
    source = ondrel.CyDeltaVoltageSource(4, c128([1, 2, 3]))
    with pytest.raises(ValueError, match="holds 2 items") as excinfo:
        source.update_voltages(c128([7, 8]))
    assert last_entry(excinfo) == "load_flow_engine.ondrel.CyDeltaVoltageSource.update_voltages"
    assert engine.parameters(source) == flat([1, 2, 3])


# ---- Joining -----------------------------------------------------------------------------------

def test_source_ports_join_bus_nodes(engine):
    source = ondrel.CyVoltageSource(4, c128([1, 2, 3]))
    bus = ondrel.CyBus(4, c128([5, 6, 7, 8]))
    bus.connect(source, ((k, k) for k in range(4)))
    assert all(engine.same_node(bus, k, source, k) for k in range(4))
    assert list(source.get_potentials(4)) == [5, 6, 7, 8]


# ---- Pickling ----------------------------------------------------------------------------------

@pytest.mark.parametrize("source_type", SOURCES)
def test_pickling_is_refused(source_type):
    assert_pickling_refused(source_type(2, c128([1])))


# ---- Random calls ------------------------------------------------------------------------------

def test_random_calls_return_or_raise():
    objects = [source_type(n, c128([1, 2, 3])) for source_type in SOURCES for n in (2, 4)]
    outcomes = fuzz([(t, ["n", "voltages"]) for t in SOURCES], objects, ["voltage", "x"])
    assert {"returned", "TypeError", "ValueError", "IndexError"} <= outcomes
    assert [port_count(o) for o in objects] == [2, 4, 2, 4]
