"""The regulator and transformer types: construction with every argument form, the
transformer tests and parameter updates, the regulator's tap, and the calls they refuse."""

import cmath
import math

import pytest

from support import assert_pickling_refused, fuzz, last_entry, ondrel

SQRT3 = 1.7320508075688772
UHV, ULV, SN = 20000.0, 400.0, 100e3
DYN11_RATIO = ULV / (SQRT3 * UHV)  # the LV over the HV winding voltage of a Dyn transformer

DOCS = {
    "CySingleVoltageRegulator.update_parameters":
        "CySingleVoltageRegulator.update_parameters(self, double complex z2, double complex ym, double u_ref)",
    "CySingleVoltageRegulator.get_tap": "CySingleVoltageRegulator.get_tap(self)",
    "CySingleVoltageRegulator.compute_tap": "CySingleVoltageRegulator.compute_tap(self, double u_out)",
    "CyTransformer.update_transformer_parameters":
        "CyTransformer.update_transformer_parameters(self, double complex z2, double complex ym, double complex k)",
    "CyTransformer.compute_open_circuit_parameters":
        "CyTransformer.compute_open_circuit_parameters(self, double uhv, double ulv, double sn)",
    "CyTransformer.compute_short_circuit_parameters":
        "CyTransformer.compute_short_circuit_parameters(self, double uhv, double ulv, double sn)",
}
TRANSFORMER_METHODS = [q.split(".")[1] for q in DOCS if q.startswith("CyTransformer.")]


def test_methods_and_docstrings():
    for qualname, doc in DOCS.items():
        type_name, name = qualname.split(".")
        method = vars(getattr(ondrel, type_name))[name]
        assert (method.__qualname__, method.__doc__) == (qualname, doc)
    for type_name in ("CyThreePhaseTransformer", "CySingleTransformer", "CyCenterTransformer"):
        t = getattr(ondrel, type_name)
        assert not set(vars(t)) & set(TRANSFORMER_METHODS)  # inherited from CyTransformer
        assert t.compute_short_circuit_parameters is vars(ondrel.CyTransformer)["compute_short_circuit_parameters"]
    assert not hasattr(ondrel.CySingleVoltageRegulator, "update_transformer_parameters")


def regulator(u_ref=230.0, u_range=0.1, alpha=2.0):
    return ondrel.CySingleVoltageRegulator(0.01 + 0.02j, 1e-5j, u_ref, u_range, alpha, 0.1)


def three_phase(whv="D", wlv="y", clock=11, k=DYN11_RATIO, ym=0j):
    n1 = 3 if whv in ("D", b"D") else 4
    n2 = 3 if wlv in ("d", b"d") else 4
    return ondrel.CyThreePhaseTransformer(n1, n2, whv, wlv, 0.01 + 0.02j, ym, k, clock)


# ---- Construction and ports --------------------------------------------------------------------

@pytest.mark.parametrize("make, n1, n2", [
    (regulator, 2, 2),
    (lambda: ondrel.CySingleTransformer(0.01, 1e-5j, 0.05), 2, 2),
    (lambda: ondrel.CyCenterTransformer(z2=0.01, ym=1e-5j, k=0.05), 2, 3),
    (lambda: three_phase("D", "y"), 3, 4),
    (lambda: three_phase("Y", "y", 0), 4, 4),
    (lambda: three_phase("D", "d", 0), 3, 3),
    (lambda: three_phase("Y", "z", 11), 4, 4),
], ids=["regulator", "single", "center", "Dy", "Yy", "Dd", "Yz"])
def test_sides_have_their_port_counts(make, n1, n2):
    branch = make()
    assert [len(side) for side in branch.get_side_potentials(n1, n2)] == [n1, n2]
    for sizes in ((n1 + 1, n2), (n1, n2 + 1)):
        with pytest.raises(ValueError):
            branch.get_side_potentials(*sizes)


@pytest.mark.parametrize("whv", ["D", b"D", bytearray(b"D"), type("Text", (str,), {})("D")])
def test_windings_as_str_bytes_and_bytearray_make_the_same_transformer(whv):
    reference = three_phase("D").compute_open_circuit_parameters(UHV, ULV, SN)
    assert three_phase(whv).compute_open_circuit_parameters(UHV, ULV, SN) == reference


WINDING_REFUSALS = [
    (("x", "y"), RuntimeError, "^Bad HV winding: x$"),
    (("D", "Z"), RuntimeError, "^Bad LV winding: Z$"),
    (("d", "Z"), RuntimeError, "^Bad HV winding: d$"),  # the HV winding is checked first
    ((b"", "y"), RuntimeError, "^Bad HV winding: $"),
    ((b"D\0", "y"), RuntimeError, r"^Bad HV winding: D\\x00$"),  # the whole name, not D
    (("D", "y\0z"), RuntimeError, r"^Bad LV winding: y\\x00z$"),
    (("D", b"\xe9"), RuntimeError, r"^Bad LV winding: \\xe9$"),  # bytes that are not UTF-8
    (("D\udc80", "y"), UnicodeEncodeError, "surrogates not allowed"),
    ((5, "y"), TypeError, "int"),
    (("D", None), TypeError, "NoneType"),
]


@pytest.mark.parametrize("windings, error, message", WINDING_REFUSALS)
def test_winding_refusals(windings, error, message):
    with pytest.raises(error, match=message) as excinfo:
        ondrel.CyThreePhaseTransformer(3, 4, *windings, 0.01, 0j, 0.01, 11)
    assert last_entry(excinfo) == "load_flow_engine.ondrel.CyThreePhaseTransformer.__new__"


@pytest.mark.parametrize("n1, n2, message", [(4, 4, "^n1 is 4, the HV winding D has 3 ports$"),
                                             (3, 3, "^n2 is 3, the LV winding y has 4 ports$"),
                                             (2**31 - 1, 4, "n1 is 2147483647")])
def test_port_counts_must_match_the_windings(n1, n2, message):
    with pytest.raises(ValueError, match=message):
        ondrel.CyThreePhaseTransformer(n1, n2, "D", "y", 0.01, 0j, 0.01, 11)


def test_clock_and_ratio_conversions():
    # Dyn11 with the windings' voltage ratio and no magnetising admittance takes no power
    # and no current in the open-circuit test, which turns the LV potentials by the clock.
    transformer = three_phase(clock=11.0)
    p, i = transformer.compute_open_circuit_parameters(UHV, ULV, SN)
    assert abs(p) < 1e-6 and abs(i) < 1e-12
    lv = transformer.get_side_potentials(3, 4)[1]
    assert lv[0] == pytest.approx(ULV / SQRT3 * cmath.exp(-11j * math.pi / 6), rel=1e-15) and lv[3] == 0
    assert (three_phase(k=20).compute_short_circuit_parameters(UHV, ULV, SN)
            == three_phase(k=20.0).compute_short_circuit_parameters(UHV, ULV, SN))
    single = ondrel.CySingleTransformer(0.01, 1e-5j, 0.05)
    assert (single.compute_open_circuit_parameters(UHV, ULV, SN)
            == ondrel.CySingleTransformer(0.01, 1e-5j, 0.05 + 0j).compute_open_circuit_parameters(UHV, ULV, SN))


CONSTRUCTOR_REFUSALS = [
    (ondrel.CySingleVoltageRegulator, (1, 1j, 230, 0.1, 2), {},
     TypeError, r"^CySingleVoltageRegulator\(\) takes exactly 6 positional arguments \(5 given\)$"),
    (ondrel.CySingleVoltageRegulator, (1, 1j, 230, 0.1, 2), {"psi": 0},
     TypeError, r"^CySingleVoltageRegulator\(\) got an unexpected keyword argument 'psi'$"),
    (ondrel.CySingleVoltageRegulator, (1, 1j, "230", 0.1, 2, 0), {}, TypeError, "must be real number"),
    (ondrel.CySingleTransformer, (1, 1j, "k"), {}, TypeError, "str"),
    (ondrel.CyCenterTransformer, (1, 1j, 1j), {}, TypeError, "must be real number, not complex"),
    (ondrel.CyThreePhaseTransformer, (3, 4, "D", "y", 1, 0j, 1), {"clock": "11"},
     TypeError, "^an integer is required$"),
    (ondrel.CyThreePhaseTransformer, (3, 4, "D", "y", 1, 0j, 1, 2**31), {}, OverflowError, "too large"),
]


@pytest.mark.parametrize("t, args, kwargs, error, message", CONSTRUCTOR_REFUSALS)
def test_constructor_refusals(t, args, kwargs, error, message):
    with pytest.raises(error, match=message) as excinfo:
        t(*args, **kwargs)
    assert last_entry(excinfo) == f"load_flow_engine.ondrel.{t.__name__}.__new__"


# ---- Transformer tests and updates -------------------------------------------------------------

YM = 1e-5 - 2e-5j
TRANSFORMERS = {
    "single": lambda: ondrel.CySingleTransformer(0.01 + 0.02j, YM, ULV / UHV),
    "center": lambda: ondrel.CyCenterTransformer(0.01 + 0.02j, YM, ULV / UHV),
    "three-phase": lambda: three_phase(ym=YM),
}
# Shunt branches that the open-circuit test puts under the HV voltage: one, or one per
# winding of the delta.
HV_WINDINGS = {"single": 1, "center": 1, "three-phase": 3}


@pytest.mark.parametrize("name", TRANSFORMERS)
def test_tests_return_two_floats_and_leave_their_potentials(name):
    transformer = TRANSFORMERS[name]()
    for test in (transformer.compute_open_circuit_parameters, transformer.compute_short_circuit_parameters):
        result = test(UHV, ULV, sn=SN)
        assert type(result) is tuple and len(result) == 2 and all(type(x) is float for x in result)
    assert transformer.get_port_potential(0) != 0  # the short-circuit test's HV potential
    # At the windings' ratio the open-circuit test measures the shunt branch alone.
    p0, i0 = transformer.compute_open_circuit_parameters(UHV, ULV, SN)
    windings = HV_WINDINGS[name]
    assert p0 == pytest.approx(windings * YM.real * UHV**2, rel=1e-9)
    assert i0 == pytest.approx(windings * abs(YM) * UHV**2 / SN, rel=1e-9)


@pytest.mark.parametrize("make, z2", [(TRANSFORMERS["single"], 0.03 + 0.04j),
                                      (TRANSFORMERS["three-phase"], 0.03 + 0.04j)], ids=["single", "three-phase"])
def test_short_circuit_voltage_follows_updates_of_z2(make, z2):
    transformer = make()
    assert transformer.compute_short_circuit_parameters(UHV, ULV, SN)[1] == pytest.approx(
        abs(0.01 + 0.02j) * SN / ULV**2, rel=1e-15)
    assert transformer.update_transformer_parameters(z2, 1e-5j, k=ULV / UHV + 0.01j) is None
    assert transformer.compute_short_circuit_parameters(UHV, ULV, SN)[1] == pytest.approx(abs(z2) * SN / ULV**2,
                                                                                          rel=1e-15)


def test_refused_update_changes_nothing():
    transformer = TRANSFORMERS["single"]()
    before = transformer.compute_short_circuit_parameters(UHV, ULV, SN)
    for args, error in [((1, 1j), TypeError), ((1, 1j, "k"), TypeError), ((1, None, 2), TypeError)]:
        with pytest.raises(error) as excinfo:
            transformer.update_transformer_parameters(*args)
        assert last_entry(excinfo) == "load_flow_engine.ondrel.CyTransformer.update_transformer_parameters"
    assert transformer.compute_short_circuit_parameters(UHV, ULV, SN) == before


# ---- The regulator ------------------------------------------------------------------------------

def characteristic(u_out, u_ref=230.0, u_range=0.1, alpha=2.0):
    return math.tanh(((u_ref - u_out) / u_ref) * alpha) * u_range + 1


def test_regulator_tap():
    r = regulator()
    assert r.get_tap() == 1.0
    assert r.compute_tap(250.0) == characteristic(250.0) and r.compute_tap(u_out=200) == characteristic(200.0)
    assert r.get_tap() == 1.0  # computing a tap changes nothing
    r.update_parameters(0.02, 2e-5j, 240)  # no input voltage: the tap stays
    assert r.get_tap() == 1.0
    assert r.compute_tap(250.0) == characteristic(250.0, u_ref=240.0)


@pytest.mark.parametrize("u_ref, tap", [(230.0, 230 / 240), (300.0, 1.1), (100.0, 0.9)])
def test_regulator_update_starts_from_the_input_voltage(engine, u_ref, tap):
    r = regulator()
    engine.element(2, [240, 0]).connect(r, [(0, 0), (1, 1)])
    assert r.update_parameters(z2=0.02, ym=0, u_ref=u_ref) is None
    assert r.get_tap() == tap
    assert r.get_side_potentials(2, 2)[1][0] == tap * 240


# ---- Objects without an engine element, receivers, pickling -------------------------------------

@pytest.mark.parametrize("name", TRANSFORMER_METHODS)
def test_cytransformer_made_directly_holds_no_transformer(engine, name):
    empty = ondrel.CyTransformer(1, k=2)
    with pytest.raises(TypeError, match="holds no engine object"):
        getattr(empty, name)(1, 1j, 1)
    del empty  # deallocated without an engine element
    with pytest.raises(TypeError, match="does not apply to the engine object"):
        getattr(engine.branch(2, 2, wrapper_type=ondrel.CyTransformer), name)(1, 1, 1)
    with pytest.raises(TypeError, match="doesn't apply to a 'CySingleVoltageRegulator' object"):
        getattr(ondrel.CyTransformer, name)(regulator(), 1, 1, 1)


@pytest.mark.parametrize("make", [ondrel.CyTransformer, regulator, *TRANSFORMERS.values()],
                         ids=["CyTransformer", "regulator", *TRANSFORMERS])
def test_pickling_is_refused(make):
    assert_pickling_refused(make())


# ---- Random calls ------------------------------------------------------------------------------

def test_random_calls_return_or_raise(engine):
    constructors = [
        (ondrel.CySingleVoltageRegulator, ["z2", "ym", "u_ref", "u_range", "alpha", "phi"]),
        (ondrel.CyThreePhaseTransformer, ["n1", "n2", "whv", "wlv", "z2", "ym", "k", "clock"]),
        (ondrel.CySingleTransformer, ["z2", "ym", "k"]), (ondrel.CyCenterTransformer, ["z2", "ym", "k"]),
        (ondrel.CyTransformer, []),
    ]
    objects = [regulator(), ondrel.CyTransformer(), engine.element(4, [1, 2, 3, 4])]
    objects += [make() for make in TRANSFORMERS.values()]
    fuzz(constructors, objects, values=[2**31 - 1], rounds=20000, seed=0)
