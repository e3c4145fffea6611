"""The load types: constructors, updates and inner currents of the constant loads and
the load balancer, and the calls they refuse before anything changes."""

import sys

import numpy as np
import pytest

from support import assert_pickling_refused, fuzz, last_entry, ondrel


def c128(values):
    return np.array(values, dtype=np.complex128)


# Type, its values parameter, its array update, its single-value update (star loads).
CONSTANT_LOADS = [
    ("CyPowerLoad", "powers", "update_powers", "update_power"),
    ("CyDeltaPowerLoad", "powers", "update_powers", None),
    ("CyAdmittanceLoad", "admittances", "update_admittances", "update_admittance"),
    ("CyDeltaAdmittanceLoad", "admittances", "update_admittances", None),
    ("CyCurrentLoad", "currents", "update_currents", "update_current"),
    ("CyDeltaCurrentLoad", "currents", "update_currents", None),
]
STAR = [row for row in CONSTANT_LOADS if row[3]]
DELTA = [row for row in CONSTANT_LOADS if not row[3]]


def values_of(n, type_name):
    """How many values a load of n ports reads."""
    return n if "Delta" in type_name else n - 1


DOCS = {
    "CyLoad.get_inner_currents": "CyLoad.get_inner_currents(self, int size)",
    "CyPowerLoad.update_powers": "CyPowerLoad.update_powers(self, double complex[::1] powers)",
    "CyPowerLoad.update_power": "CyPowerLoad.update_power(self, double complex power)",
    "CyDeltaPowerLoad.update_powers": "CyDeltaPowerLoad.update_powers(self, double complex[::1] powers)",
    "CyAdmittanceLoad.update_admittances":
        "CyAdmittanceLoad.update_admittances(self, double complex[::1] admittances)",
    "CyAdmittanceLoad.update_admittance": "CyAdmittanceLoad.update_admittance(self, double complex admittance)",
    "CyDeltaAdmittanceLoad.update_admittances":
        "CyDeltaAdmittanceLoad.update_admittances(self, double complex[::1] admittances)",
    "CyCurrentLoad.update_currents": "CyCurrentLoad.update_currents(self, double complex[::1] currents)",
    "CyCurrentLoad.update_current": "CyCurrentLoad.update_current(self, double complex current)",
    "CyDeltaCurrentLoad.update_currents":
        "CyDeltaCurrentLoad.update_currents(self, double complex[::1] currents)",
}


def test_methods_and_docstrings():
    for qualname, doc in DOCS.items():
        type_name, name = qualname.split(".")
        method = vars(getattr(ondrel, type_name))[name]
        assert (method.__qualname__, method.__doc__) == (qualname, doc)
    # Declared once, on the declaring type; a delta load has no single-value update.
    for type_name, *_ in CONSTANT_LOADS + [("CyLoadBalancer",)]:
        assert getattr(ondrel, type_name).get_inner_currents is vars(ondrel.CyLoad)["get_inner_currents"]
    for (delta, *_), (*_, single) in zip(DELTA, STAR):
        assert not hasattr(getattr(ondrel, delta), single)
    assert set(vars(ondrel.CyLoadBalancer)) & {"update_powers", "get_inner_currents"} == set()


# ---- Construction ------------------------------------------------------------------------------

@pytest.mark.parametrize("type_name, values, update, single", CONSTANT_LOADS)
@pytest.mark.parametrize("call", ["positions", "keywords", "mixed"])
def test_construction_makes_n_ports(type_name, values, update, single, call):
    t, n = getattr(ondrel, type_name), 4
    array = c128(range(1, values_of(n, type_name) + 1))
    load = {"positions": lambda: t(n, array), "keywords": lambda: t(**{values: array, "n": n}),
            "mixed": lambda: t(n, **{values: array})}[call]()
    assert list(load.get_potentials(n)) == [0] * n
    with pytest.raises(ValueError):
        load.get_potentials(n + 1)


@pytest.mark.parametrize("type_name, values, update, single", CONSTANT_LOADS)
def test_constructor_reads_only_what_it_needs(type_name, values, update, single):
    t, n = getattr(ondrel, type_name), 3
    needed = values_of(n, type_name)
    t(n, c128(range(needed + 2)))  # items after those read are ignored
    short = f"^Argument '{values}' holds {needed - 1} items, expected at least {needed}$"
    with pytest.raises(ValueError, match=short) as excinfo:
        t(n, c128(range(needed - 1)))
    assert last_entry(excinfo) == f"load_flow_engine.ondrel.{type_name}.__new__"
    for bad_n in (0, -1):
        with pytest.raises(ValueError, match="at least one port"):
            t(bad_n, c128([1, 2, 3]))
    # A huge port count with a short array is refused before any port is made.
    with pytest.raises(ValueError, match="expected at least"):
        t(2**31 - 1, c128([1]))


def test_star_load_of_one_port_reads_no_value():
    load = ondrel.CyPowerLoad(1, c128([]))
    assert load.get_inner_currents(0).shape == (0,)
    load.update_power(5j)  # no value to change
    load.update_powers(c128([]))


CONSTRUCTOR_REFUSALS = [
    ((), {}, TypeError, r"^CyPowerLoad\(\) takes exactly 2 positional arguments \(0 given\)$"),
    ((2,), {}, TypeError, r"^CyPowerLoad\(\) takes exactly 2 positional arguments \(1 given\)$"),
    ((2, c128([1]), 3), {}, TypeError, r"takes exactly 2 positional arguments \(3 given\)$"),
    ((2,), {"values": c128([1])}, TypeError, "^CyPowerLoad\\(\\) got an unexpected keyword argument 'values'$"),
    ((2, c128([1])), {"n": 2}, TypeError, "^CyPowerLoad\\(\\) got multiple values for keyword argument 'n'$"),
    (("2", c128([1])), {}, TypeError, "^an integer is required$"),
    ((2, c128([[1]])), {}, ValueError, r"wrong number of dimensions \(expected 1, got 2\)"),
    ((2, np.array([1.0])), {}, ValueError, "^Buffer dtype mismatch, expected 'double complex' but got 'double'$"),
    ((2, c128([1, 2, 3, 4])[::2]), {}, ValueError, "C-contiguous"),
    ((2, [1j]), {}, TypeError, "list"),
    ((2, None), {}, TypeError, "NoneType"),
]


@pytest.mark.parametrize("args, kwargs, error, message", CONSTRUCTOR_REFUSALS)
def test_constructor_refusals(args, kwargs, error, message):
    with pytest.raises(error, match=message) as excinfo:
        ondrel.CyPowerLoad(*args, **kwargs)
    assert last_entry(excinfo) == "load_flow_engine.ondrel.CyPowerLoad.__new__"


def test_read_only_array_is_refused():
    powers = c128([1j])
    powers.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        ondrel.CyPowerLoad(2, powers)


def test_load_balancer():
    balancer = ondrel.CyLoadBalancer(0.1 + 0.2j, ym=1e-3j, k=2)
    assert len(balancer.get_potentials(4)) == 4
    with pytest.raises(ValueError):
        balancer.get_potentials(5)
    with pytest.raises(TypeError, match="^CyLoadBalancer\\(\\) takes exactly 3 positional arguments"):
        ondrel.CyLoadBalancer(1, 2)
    with pytest.raises(TypeError, match="must be real number, not str"):
        ondrel.CyLoadBalancer(1, 2, "3")


def test_wrapper_keeps_no_reference_to_the_array():
    powers = c128([1, 2, 3])
    before = sys.getrefcount(powers)
    loads = [ondrel.CyDeltaPowerLoad(3, powers) for _ in range(10)]
    for load in loads:
        load.update_powers(powers)
    assert sys.getrefcount(powers) == before


# ---- Inner currents ----------------------------------------------------------------------------

def star_loads():
    return [getattr(ondrel, t)(4, c128([1, 2, 3])) for t, *_ in STAR] + [ondrel.CyLoadBalancer(1, 1j, 1)]


@pytest.mark.parametrize("load", star_loads(), ids=lambda load: type(load).__name__)
def test_star_inner_currents_are_the_phase_port_currents(engine, load):
    assert list(load.get_inner_currents(3)) == [0, 0, 0]  # nothing computed yet
    for port in range(4):
        engine.set_current(load, port, port + 1j)
    currents = load.get_inner_currents(3)
    assert currents.dtype == np.complex128 and list(currents) == [1j, 1 + 1j, 2 + 1j]  # not the neutral


class FilledNumpy:
    """Stands in for the module attribute `np`: `empty` returns arrays full of 7 + 7j."""
    complex128, double = np.complex128, np.double

    @staticmethod
    def empty(n, dtype):
        return np.full(n, 7 + 7j, dtype)


@pytest.mark.parametrize("load", star_loads()[:1] + [ondrel.CyDeltaAdmittanceLoad(3, c128([1, 2, 3]))],
                         ids=lambda load: type(load).__name__)
def test_inner_currents_into_a_longer_array(monkeypatch, load):
    monkeypatch.setattr(ondrel, "np", FilledNumpy)
    currents = load.get_inner_currents(5)
    assert len(currents) == 5 and list(currents[3:]) == [7 + 7j] * 2 and 7 + 7j not in currents[:3]


@pytest.mark.parametrize("load, count", [
    (ondrel.CyPowerLoad(4, c128([1, 2, 3])), 3), (ondrel.CyLoadBalancer(1, 1j, 1), 3),
    (ondrel.CyDeltaCurrentLoad(3, c128([1, 2, 3])), 3), (ondrel.CyAdmittanceLoad(2, c128([1])), 1),
], ids=lambda x: type(x).__name__)
def test_inner_currents_into_a_shorter_array_are_refused(load, count):
    with pytest.raises(ValueError, match=f"holds {count - 1} items, {count} needed") as excinfo:
        load.get_inner_currents(count - 1)
    assert last_entry(excinfo) == "load_flow_engine.ondrel.CyLoad.get_inner_currents"
    with pytest.raises(ValueError, match="negative"):  # NumPy's refusal
        load.get_inner_currents(-1)


DELTA_LAWS = {  # branch current from the branch's value and voltage
    "CyDeltaPowerLoad": lambda s, u: (s / u).conjugate(),
    "CyDeltaAdmittanceLoad": lambda y, u: y * u,
    "CyDeltaCurrentLoad": lambda i, u: i * u / abs(u),
}


@pytest.fixture
def source(engine):
    """A test element of three ports at 230 V, 120 degrees apart."""
    return engine.element(3, list(230 * np.exp(-2j * np.pi * np.arange(3) / 3)))


@pytest.mark.parametrize("type_name, values, update, single", DELTA)
def test_delta_inner_currents_follow_the_present_potentials_and_values(source, type_name, values, update,
                                                                       single):
    law = DELTA_LAWS[type_name]
    given = c128([100 + 50j, 80, 60j])
    load = getattr(ondrel, type_name)(3, given)
    given[:] = 0  # the load copied its values
    potentials = source.get_potentials(3)
    source.connect(load, [(0, 0), (1, 1), (2, 2)])
    u = potentials - np.roll(potentials, -1)
    np.testing.assert_allclose(load.get_inner_currents(3), law(c128([100 + 50j, 80, 60j]), u), rtol=1e-15)
    assert getattr(load, update)(c128([1, 2j, 3, 99])) is None  # all three values, in order
    np.testing.assert_allclose(load.get_inner_currents(3), law(c128([1, 2j, 3]), u), rtol=1e-15)


# ---- Updates -----------------------------------------------------------------------------------

@pytest.mark.parametrize("type_name, values, update, single", CONSTANT_LOADS)
def test_update_refusals_change_nothing(engine, source, type_name, values, update, single):
    load = getattr(ondrel, type_name)(3, c128([1, 2, 3]))
    source.connect(load, [(0, 0), (1, 1), (2, 2)])
    needed = values_of(3, type_name)
    before, own_values = load.get_inner_currents(needed), engine.parameters(load)
    read_only = c128([5, 5, 5])
    read_only.flags.writeable = False
    for array, error, message in [
        (c128([5] * (needed - 1)), ValueError, f"^Argument '{values}' holds {needed - 1} items, expected at least"),
        (np.ones(3), ValueError, "expected 'double complex' but got 'double'"),
        (read_only, ValueError, "read-only"),
        (None, TypeError, "NoneType"),
    ]:
        with pytest.raises(error, match=message) as excinfo:
            getattr(load, update)(array)
        assert last_entry(excinfo) == f"load_flow_engine.ondrel.{type_name}.{update}"
    assert list(load.get_inner_currents(needed)) == list(before)
    assert engine.parameters(load) == own_values


@pytest.mark.parametrize("type_name, values, update, single", STAR)
def test_single_value_updates_serve_loads_of_one_value(engine, type_name, values, update, single):
    t = getattr(ondrel, type_name)
    by_value, by_array = t(2, c128([1])), t(2, c128([1]))
    assert getattr(by_value, single)(2 + 1j) is None  # the one-item array update
    getattr(by_array, update)(c128([2 + 1j]))
    assert engine.parameters(by_value) == engine.parameters(by_array) != engine.parameters(t(2, c128([1])))
    assert getattr(by_value, single)(**{values[:-1]: 3}) is None
    assert engine.parameters(by_value) == engine.parameters(t(2, c128([3])))
    with pytest.raises(ValueError, match=f"^{single}\\(\\) serves loads of one value; this load has 3$") as excinfo:
        getattr(t(4, c128([1, 2, 3])), single)(1j)
    assert last_entry(excinfo) == f"load_flow_engine.ondrel.{type_name}.{single}"
    with pytest.raises(TypeError):
        getattr(t(2, c128([1])), single)("1")


# ---- Objects without an engine load, receivers, pickling ----------------------------------------

def test_cyload_made_directly_holds_no_load(engine):
    load = ondrel.CyLoad(1, "two", three=3)
    with pytest.raises(TypeError, match="holds no engine object"):
        load.get_inner_currents(1)
    with pytest.raises(TypeError, match="holds no engine object"):
        load.get_potentials(0)
    del load  # deallocated without an engine object
    # Another element's engine object in a CyLoad object is not a load.
    with pytest.raises(TypeError, match="does not apply to the engine object"):
        engine.element(2, wrapper_type=ondrel.CyLoad).get_inner_currents(1)
    # A receiver of another load type.
    with pytest.raises(TypeError, match="doesn't apply to a 'CyDeltaPowerLoad' object"):
        ondrel.CyPowerLoad.update_powers(ondrel.CyDeltaPowerLoad(3, c128([1, 2, 3])), c128([1, 2, 3]))


def test_python_subclasses_build_their_load():
    class Heater(ondrel.CyAdmittanceLoad):
        pass

    heater = Heater(2, admittances=c128([0.1]))
    assert type(heater) is Heater and heater.get_inner_currents(1).shape == (1,)
    heater.update_admittance(0.2)

    class Tagged(ondrel.CyAdmittanceLoad):  # its own __init__: the constructor still gets the arguments
        def __init__(self, n, admittances, tag=None):
            self.tag = tag

    assert Tagged(2, c128([0.1])).tag is None
    with pytest.raises(TypeError, match=r"^CyAdmittanceLoad\(\) takes exactly 2 positional arguments \(3 given\)$"):
        Tagged(2, c128([0.1]), "x")


@pytest.mark.parametrize("obj", [ondrel.CyLoad()] + [getattr(ondrel, t)(3, c128([1, 2, 3])) for t, *_ in CONSTANT_LOADS]
                         + [ondrel.CyLoadBalancer(1, 1j, 1)], ids=lambda obj: type(obj).__name__)
def test_pickling_is_refused(obj):
    assert_pickling_refused(obj)


# ---- Random calls ------------------------------------------------------------------------------

def test_random_calls_return_or_raise(engine):
    constructors = [(getattr(ondrel, t), ["n", values]) for t, values, *_ in CONSTANT_LOADS]
    constructors += [(ondrel.CyLoadBalancer, ["z2", "ym", "k"]), (ondrel.CyLoad, [])]
    objects = [getattr(ondrel, t)(n, c128([1, 2, 3])) for t, *_ in CONSTANT_LOADS for n in (2, 3)]
    objects += [ondrel.CyLoadBalancer(1, 1j, 1), ondrel.CyLoad(), engine.element(3, [1, 2, 3])]
    fuzz(constructors, objects, values=[2**31 - 1], rounds=20000, seed=0)
