"""The flexible loads and their settings: CyControl, CyProjection, CyFlexibleParameter,
CyFlexibleLoad and CyDeltaFlexibleLoad."""

import gc

import numpy as np
import pytest

from support import assert_pickling_refused, complexes, last_entry, objects, ondrel

# A reactive power that follows the voltage (volts): q_min below 200 V, the theoretical Q
# from 210 V to 240 V, q_max above 250 V; sharp corners, and an apparent-power limit so
# large that the projection leaves every power here as it is.
Q_U = ("q_u", 200.0, 210.0, 240.0, 250.0, 1000.0, 1e-8)
CONSTANT = ("constant", 0.0, 0.0, 0.0, 0.0, 0.0, 0.0)
S_MAX, Q_MIN, Q_MAX = 1e6, -500.0, 500.0


def q_u_parameter(q_min=Q_MIN, q_max=Q_MAX):
    return ondrel.CyFlexibleParameter(
        ondrel.CyControl(*CONSTANT), ondrel.CyControl(*Q_U), ondrel.CyProjection("euclidean", 100.0, 1e-8),
        S_MAX, q_min, q_max)


def constant_parameter(s_max=1.0):
    control = ondrel.CyControl(*CONSTANT)
    return ondrel.CyFlexibleParameter(control, control, ondrel.CyProjection("euclidean", 100.0, 1e-8),
                                      s_max, 0.0, 0.0)


# ---- Settings --------------------------------------------------------------------------------

@pytest.mark.parametrize("make, name, message", [
    (ondrel.CyControl, "constant", None),
    (ondrel.CyControl, "q_u", None),
    (ondrel.CyControl, b"q_u", None),
    (ondrel.CyControl, bytearray(b"p_max_u_production"), None),
    (ondrel.CyControl, "p_max_u_consumption", None),
    (ondrel.CyControl, "Constant", "Constant is a bad control type name"),
    (ondrel.CyControl, "q_u ", "q_u  is a bad control type name"),
    (ondrel.CyControl, "", " is a bad control type name"),
    (ondrel.CyControl, "euclidean", "euclidean is a bad control type name"),
    # Messages show the whole name, never a good one it starts with.
    (ondrel.CyControl, "constant\0x", "constant\\x00x is a bad control type name"),
    (ondrel.CyControl, b"q_u\0", "q_u\\x00 is a bad control type name"),
    (ondrel.CyControl, b"\xffconstant", "\\xffconstant is a bad control type name"),
    (ondrel.CyProjection, "euclidean", None),
    (ondrel.CyProjection, b"keep_p", None),
    (ondrel.CyProjection, "keep_q", None),
    (ondrel.CyProjection, "keep_p ", "keep_p  is a bad projection type name"),
    (ondrel.CyProjection, "Keep_q", "Keep_q is a bad projection type name"),
    (ondrel.CyProjection, "constant", "constant is a bad projection type name"),
    (ondrel.CyProjection, "keep_q\0", "keep_q\\x00 is a bad projection type name"),
    (ondrel.CyProjection, bytearray(b"keep_p\xe9"), "keep_p\\xe9 is a bad projection type name"),
])
def test_type_names(make, name, message):
    numbers = (1.0, 2.0, 3.0, 4.0, 5.0, 6.0) if make is ondrel.CyControl else (5.0, 6.0)
    if message is None:
        assert type(make(name, *numbers)) is make
    else:
        with pytest.raises(RuntimeError) as excinfo:
            make(name, *numbers)
        assert str(excinfo.value) == message


@pytest.mark.parametrize("args, error, message", [
    ((None, 0, 0, 0, 0, 0, 0), TypeError, None),  # not a str, bytes or bytearray
    (("constant", "1", 0, 0, 0, 0, 0), TypeError, "must be real number, not str"),
    (("constant", 0, 0, 0, 0, 0), TypeError, r"takes exactly 7 positional arguments \(6 given\)"),
])
def test_control_argument_refusals(args, error, message):
    with pytest.raises(error, match=message):
        ondrel.CyControl(*args)


def test_settings_by_keyword():
    control = ondrel.CyControl(t="q_u", u_min=200, u_down=210, u_up=240, u_max=250, alpha=1000,
                               epsilon=1e-8)
    projection = ondrel.CyProjection(epsilon=1e-8, alpha=100, t="euclidean")
    p = ondrel.CyFlexibleParameter(q_max=Q_MAX, q_min=Q_MIN, s_max=S_MAX, projection=projection,
                                   control_q=control, control_p=ondrel.CyControl(*CONSTANT))
    assert p.compute_power(100, 100 + 50j) == pytest.approx(q_u_parameter().compute_power(100, 100 + 50j))


# ---- Flexible parameters ---------------------------------------------------------------------

def test_constant_controls_return_the_theoretical_power():
    p = constant_parameter(s_max=1.0)
    for x in (0.0, 0.5, 230.0, 1e9):
        for s_th in (100 + 50j, -3 - 4j, 0j):  # far beyond s_max: no projection
            assert p.compute_power(x, s_th) == s_th
    assert p.compute_power(1, 2) == 2 + 0j and type(p.compute_power(1, 2)) is complex


@pytest.mark.parametrize("x, power", [
    (100.0, 100 + Q_MIN * 1j),  # below u_min
    (230.0, 100 + 50j),  # in the dead band
    (300.0, 100 + Q_MAX * 1j),  # above u_max
])
def test_reactive_power_follows_the_voltage(x, power):
    assert q_u_parameter().compute_power(x, 100 + 50j) == pytest.approx(power, rel=1e-9)


@pytest.mark.parametrize("control_p, control_q, message", [
    ("q_u", "constant", "Bad control type for P"),
    ("q_u", "p_max_u_production", "Bad control type for P"),  # P is tested first
    ("constant", "p_max_u_production", "Bad control type for Q"),
    ("p_max_u_consumption", "p_max_u_consumption", "Bad control type for Q"),
])
def test_unsuitable_controls_fail_when_computing(control_p, control_q, message):
    p = ondrel.CyFlexibleParameter(ondrel.CyControl(control_p, 200, 210, 240, 250, 1000, 1e-8),
                                   ondrel.CyControl(control_q, 200, 210, 240, 250, 1000, 1e-8),
                                   ondrel.CyProjection("euclidean", 100, 1e-8), S_MAX, Q_MIN, Q_MAX)
    with pytest.raises(RuntimeError, match=f"^{message}$") as excinfo:
        p.compute_power(230, 100 + 50j)
    assert last_entry(excinfo) == "load_flow_engine.ondrel.CyFlexibleParameter.compute_power"


def test_update_parameters_changes_the_computed_power():
    p = q_u_parameter()
    assert p.update_parameters(S_MAX, -200.0, 300.0) is None
    assert p.compute_power(100, 100 + 50j) == pytest.approx(100 - 200j, rel=1e-9)
    assert p.compute_power(300, 100 + 50j) == pytest.approx(100 + 300j, rel=1e-9)


def test_settings_are_copied_into_the_flexible_parameter():
    control, projection = ondrel.CyControl(*Q_U), ondrel.CyProjection("euclidean", 100, 1e-8)
    p = ondrel.CyFlexibleParameter(ondrel.CyControl(*CONSTANT), control, projection, S_MAX, Q_MIN, Q_MAX)
    before = p.compute_power(100, 100 + 50j)
    del control, projection
    gc.collect()
    ondrel.CyControl(*CONSTANT), ondrel.CyProjection("keep_q", 1, 1)  # reuse the freed memory
    assert p.compute_power(100, 100 + 50j) == before


@pytest.mark.parametrize("args, message", [
    # Doubles are converted before the wrapper objects are checked.
    (("control", "control", "projection", "1", 0.0, 0.0), "must be real number, not str"),
    (("projection", "control", "projection", "1", 0.0, 0.0), "must be real number, not str"),
    (("projection", "control", "projection", 1.0, 0.0, 0.0),
     r"^Argument 'control_p' has incorrect type \(expected load_flow_engine.ondrel.CyControl, "
     r"got load_flow_engine.ondrel.CyProjection\)$"),
    (("control", 1.5, "projection", 1.0, 0.0, 0.0),
     r"^Argument 'control_q' has incorrect type \(expected load_flow_engine.ondrel.CyControl, got float\)$"),
    (("control", "control", "control", 1.0, 0.0, 0.0),
     r"^Argument 'projection' has incorrect type \(expected load_flow_engine.ondrel.CyProjection, "
     r"got load_flow_engine.ondrel.CyControl\)$"),
    (("control", None, "projection", 1.0, 0.0, 0.0), "control_q"),
    (("control", "control", None, 1.0, 0.0, 0.0), "projection"),
])
def test_flexible_parameter_argument_refusals(args, message):
    settings = {"control": ondrel.CyControl(*CONSTANT), "projection": ondrel.CyProjection("keep_p", 1, 1)}
    with pytest.raises(TypeError, match=message):
        ondrel.CyFlexibleParameter(*(settings.get(a, a) if isinstance(a, str) else a for a in args))


def test_settings_of_python_subclasses_are_accepted():
    class Control(ondrel.CyControl):
        pass

    p = ondrel.CyFlexibleParameter(Control(*CONSTANT), Control(*Q_U), ondrel.CyProjection("euclidean", 100, 1e-8),
                                   S_MAX, Q_MIN, Q_MAX)
    assert p.compute_power(230, 100 + 50j) == pytest.approx(100 + 50j)


# ---- Flexible loads --------------------------------------------------------------------------

def joined(engine, load, potentials):
    """Puts the load's ports on the nodes of a test element with the given potentials."""
    source = engine.element(len(potentials), potentials)
    source.connect(load, [(i, i) for i in range(len(potentials))])
    return source


def test_star_load_uses_the_first_items_and_each_phase_voltage(engine):
    p = q_u_parameter()
    # Three phases read three powers and three parameters; the fourth item is never read.
    load = ondrel.CyFlexibleLoad(4, complexes(100 + 50j, 200 + 50j, 300 + 50j, 9), objects(p, p, p, None))
    source = joined(engine, load, [100, 230j, -300, 0])
    assert isinstance(load, ondrel.CyLoad)
    powers = load.get_powers(4)
    assert powers.dtype == np.complex128 and powers.shape == (3,)
    np.testing.assert_allclose(powers, [100 + Q_MIN * 1j, 200 + 50j, 300 + Q_MAX * 1j], rtol=1e-9)
    # A larger n gives a longer array whose first items are the phases' powers.
    np.testing.assert_allclose(load.get_powers(5)[:3], powers)


def test_delta_load_uses_each_branch_voltage(engine):
    p = q_u_parameter()
    load = ondrel.CyDeltaFlexibleLoad(3, complexes(1 + 5j, 2 + 5j, 3 + 5j, 4), objects(p, p, p, "x"))
    source = joined(engine, load, [0, 230, 330])  # branch voltages -230, -100, 330
    powers = load.get_powers(3)
    assert powers.shape == (3,)
    np.testing.assert_allclose(powers, [1 + 5j, 2 + Q_MIN * 1j, 3 + Q_MAX * 1j], rtol=1e-9)


def test_one_parameter_serves_every_phase(engine):
    shared, own = q_u_parameter(), q_u_parameter()
    load = ondrel.CyFlexibleLoad(4, complexes(1, 2, 3), objects(shared, shared, shared))
    other = ondrel.CyFlexibleLoad(2, complexes(4), objects(own))
    sources = joined(engine, load, [100, 100, 100, 0]), joined(engine, other, [100, 0])
    shared.update_parameters(S_MAX, -20.0, 20.0)
    np.testing.assert_allclose(load.get_powers(4), [1 - 20j, 2 - 20j, 3 - 20j], rtol=1e-9)
    np.testing.assert_allclose(other.get_powers(2), [4 + Q_MIN * 1j], rtol=1e-9)


@pytest.mark.parametrize("kind, n, powers, count", [
    (ondrel.CyFlexibleLoad, 4, complexes(1, 2), 3),
    (ondrel.CyFlexibleLoad, 3, complexes(), 2),
    (ondrel.CyDeltaFlexibleLoad, 3, complexes(1, 2), 3),
])
def test_short_powers_are_rejected(kind, n, powers, count):
    p = constant_parameter()
    with pytest.raises(ValueError):
        kind(n, powers, objects(*[p] * count))


@pytest.mark.parametrize("kind, n, items, error, message", [
    (ondrel.CyFlexibleLoad, 4, ["p", "p"], ValueError, "parameters"),
    (ondrel.CyDeltaFlexibleLoad, 3, ["p", "p"], ValueError, "parameters"),
    (ondrel.CyFlexibleLoad, 4, ["p", None, "p"], TypeError,
     r"^Argument 'parameters\[1\]' has incorrect type \(expected "
     r"load_flow_engine.ondrel.CyFlexibleParameter, got NoneType\)$"),
    (ondrel.CyDeltaFlexibleLoad, 3, ["p", "p", "control"], TypeError,
     r"'parameters\[2\]' has incorrect type \(expected load_flow_engine.ondrel.CyFlexibleParameter, "
     r"got load_flow_engine.ondrel.CyControl\)"),
    (ondrel.CyFlexibleLoad, 2, [1.5], TypeError, "parameters"),
    (ondrel.CyFlexibleLoad, 0, [], ValueError, "at least one port"),
    (ondrel.CyDeltaFlexibleLoad, -1, [], ValueError, "at least one port"),
    (ondrel.CyFlexibleLoad, -2**31, ["p"], ValueError, "at least one port"),
    (ondrel.CyDeltaFlexibleLoad, -2**31, ["p"], ValueError, "at least one port"),
])
def test_parameter_items_are_checked(kind, n, items, error, message):
    values = {"p": constant_parameter(), "control": ondrel.CyControl(*CONSTANT)}
    with pytest.raises(error, match=message):
        kind(n, complexes(1, 2, 3), objects(*(values.get(i, i) if isinstance(i, str) else i for i in items)))


@pytest.mark.parametrize("parameters, error, message", [
    (np.array([1.0, 2.0]), ValueError,
     r"^Buffer dtype mismatch, expected 'CyFlexibleParameter' but got 'double'$"),
    (np.empty((1, 1), dtype=object), ValueError,
     r"^Buffer has wrong number of dimensions \(expected 1, got 2\)$"),
    (None, TypeError, None),
    ([1], TypeError, None),  # no buffer
])
def test_parameter_array_refusals(parameters, error, message):
    with pytest.raises(error, match=message) as excinfo:
        ondrel.CyFlexibleLoad(2, complexes(1), parameters)
    assert last_entry(excinfo) == "load_flow_engine.ondrel.CyFlexibleLoad.__new__"


def test_update_powers(engine):
    p = constant_parameter()
    star = ondrel.CyFlexibleLoad(3, complexes(1, 2), objects(p, p))
    delta = ondrel.CyDeltaFlexibleLoad(3, complexes(1, 2, 3), objects(p, p, p))
    assert star.update_powers(complexes(5j, 6j, 7j)) is None  # the third item is ignored
    delta.update_powers(powers=complexes(7, 8, 9))
    np.testing.assert_array_equal(star.get_powers(3), [5j, 6j])
    np.testing.assert_array_equal(delta.get_powers(3), [7, 8, 9])
    with pytest.raises(ValueError):
        delta.update_powers(complexes(1, 2))  # one short: nothing changes
    with pytest.raises(ValueError, match="Buffer dtype mismatch, expected 'double complex' but got 'double'"):
        star.update_powers(np.array([1.0, 2.0]))
    np.testing.assert_array_equal(delta.get_powers(3), [7, 8, 9])


def test_update_power_serves_loads_of_one_phase():
    p = constant_parameter()
    single = ondrel.CyFlexibleLoad(2, complexes(1), objects(p))
    assert single.update_power(3 - 1j) is None
    assert list(single.get_powers(2)) == [3 - 1j]
    single.update_power(2)
    assert list(single.get_powers(2)) == [2]
    three = ondrel.CyFlexibleLoad(4, complexes(1, 2, 3), objects(p, p, p))
    with pytest.raises(ValueError, match="serves loads of one value; this load has 3"):
        three.update_power(5)
    assert list(three.get_powers(4)) == [1, 2, 3]
    assert not hasattr(ondrel.CyDeltaFlexibleLoad, "update_power")


@pytest.mark.parametrize("kind, ports, n, error", [
    (ondrel.CyFlexibleLoad, 4, 3, ValueError),  # too small for the three phases
    (ondrel.CyDeltaFlexibleLoad, 3, 2, ValueError),
    (ondrel.CyFlexibleLoad, 4, 0, ValueError),  # NumPy refuses the length -1
    (ondrel.CyDeltaFlexibleLoad, 3, -1, ValueError),
    (ondrel.CyFlexibleLoad, 4, -2**31, ValueError),  # NumPy refuses the length -2**31 - 1
    (ondrel.CyFlexibleLoad, 4, "4", TypeError),
])
def test_get_powers_refusals(kind, ports, n, error):
    p = constant_parameter()
    count = ports if kind is ondrel.CyDeltaFlexibleLoad else ports - 1
    load = kind(ports, complexes(*range(count)), objects(*[p] * count))
    with pytest.raises(error):
        load.get_powers(n)


def test_get_powers_of_a_negative_length_passes_numpy_error_unchanged():
    p = constant_parameter()
    load = ondrel.CyFlexibleLoad(2, complexes(1), objects(p))
    with pytest.raises(ValueError) as expected:
        np.empty(-1, dtype=np.complex128)
    with pytest.raises(ValueError) as excinfo:
        load.get_powers(0)
    assert str(excinfo.value) == str(expected.value)


def test_inner_currents(engine):
    p = q_u_parameter()
    star = ondrel.CyFlexibleLoad(4, complexes(1, 2, 3), objects(p, p, p))
    for port in range(4):
        engine.set_current(star, port, port + 1j)
    assert list(star.get_inner_currents(3)) == [1j, 1 + 1j, 2 + 1j]  # the phases', not the neutral's
    delta = ondrel.CyDeltaFlexibleLoad(3, complexes(100 + 50j, 200, 300j), objects(p, p, p))
    source = joined(engine, delta, [0, 230, 330])  # branch voltages -230, -100, 330
    currents = delta.get_inner_currents(3)  # from the present potentials
    np.testing.assert_allclose(currents, np.conj(delta.get_powers(3) / [-230, -100, 330]), rtol=1e-12)
    bad = ondrel.CyFlexibleParameter(ondrel.CyControl(*Q_U), ondrel.CyControl(*CONSTANT),
                                     ondrel.CyProjection("euclidean", 1, 1), 1, 0, 0)
    failing = ondrel.CyDeltaFlexibleLoad(3, complexes(1, 2, 3), objects(bad, bad, bad))
    with pytest.raises(RuntimeError, match="^Bad control type for P$") as excinfo:
        failing.get_inner_currents(3)
    assert last_entry(excinfo) == "load_flow_engine.ondrel.CyLoad.get_inner_currents"


def test_unsuitable_control_fails_the_load_powers():
    bad = ondrel.CyFlexibleParameter(ondrel.CyControl(*Q_U), ondrel.CyControl(*CONSTANT),
                                     ondrel.CyProjection("euclidean", 1, 1), 1, 0, 0)
    load = ondrel.CyFlexibleLoad(2, complexes(1), objects(bad))  # built without error
    with pytest.raises(RuntimeError, match="^Bad control type for P$") as excinfo:
        load.get_powers(2)
    assert last_entry(excinfo) == "load_flow_engine.ondrel.CyFlexibleLoad.get_powers"


# ---- Signatures and pickling -------------------------------------------------------------------

DOCS = {
    ("CyFlexibleParameter", "compute_power"):
        "CyFlexibleParameter.compute_power(self, double x, double complex s_th)",
    ("CyFlexibleParameter", "update_parameters"):
        "CyFlexibleParameter.update_parameters(self, double s_max, double q_min, double q_max)",
    ("CyFlexibleLoad", "update_powers"): "CyFlexibleLoad.update_powers(self, double complex[::1] powers)",
    ("CyFlexibleLoad", "update_power"): "CyFlexibleLoad.update_power(self, double complex power)",
    ("CyFlexibleLoad", "get_powers"): "CyFlexibleLoad.get_powers(self, int n)",
    ("CyDeltaFlexibleLoad", "update_powers"):
        "CyDeltaFlexibleLoad.update_powers(self, double complex[::1] powers)",
    ("CyDeltaFlexibleLoad", "get_powers"): "CyDeltaFlexibleLoad.get_powers(self, int n)",
}


@pytest.mark.parametrize("type_name, name", DOCS)
def test_method_signatures(type_name, name):
    method = getattr(ondrel, type_name).__dict__[name]
    assert (method.__qualname__, method.__doc__) == (f"{type_name}.{name}", DOCS[type_name, name])


@pytest.mark.parametrize("make", [
    lambda: ondrel.CyControl(*CONSTANT),
    lambda: ondrel.CyProjection("keep_q", 1, 1),
    constant_parameter,
    lambda: ondrel.CyFlexibleLoad(2, complexes(1), objects(constant_parameter())),
    lambda: ondrel.CyDeltaFlexibleLoad(1, complexes(1), objects(constant_parameter())),
])
def test_pickling_is_refused(make):
    assert_pickling_refused(make())
