"""cy_set_logging_config: the module function that sets the log's pattern and level."""

import re

import pytest

from support import last_entry, ondrel, run_python


# The levels of the lines that building a solver (debug) and a solve meeting a NaN
# (error) log under each severity; the engine logs at no other level.
@pytest.mark.parametrize("severity, shown", [
    ("trace", {"debug", "error"}), ("debug", {"debug", "error"}), ("info", {"error"}), ("warning", {"error"}),
    ("error", {"error"}), ("critical", set()), ("off", set()),
])
def test_known_severities(severity, shown, tmp_path):
    assert ondrel.cy_set_logging_config(severity) is None
    assert ondrel.cy_set_logging_config(severity=severity) is None
    ondrel.cy_set_logging_config("info")
    result = run_python(STEP + f"""
    step("nan", {severity!r}, power=float("nan"))
    """, env={"TMPDIR": str(tmp_path)})
    assert result.returncode == 0, result.stderr
    assert {match.group(1) for match in map(LOG_LINE.match, result.stdout.splitlines()) if match} == shown


@pytest.mark.parametrize("severity", ["warn", "DEBUG", "", "info "])
def test_unknown_severities(severity):
    with pytest.raises(RuntimeError) as excinfo:
        ondrel.cy_set_logging_config(severity)
    assert str(excinfo.value) == "Unknown severity string " + severity + "."
    assert last_entry(excinfo) == "load_flow_engine.ondrel.cy_set_logging_config"


def test_names_are_compared_with_their_length():
    # The message shows the whole name, with its null character.
    with pytest.raises(RuntimeError) as excinfo:
        ondrel.cy_set_logging_config("info\0debug")
    assert str(excinfo.value) == "Unknown severity string info\\x00debug."


class Text(str):
    pass


@pytest.mark.parametrize("severity, got", [(b"info", "bytes"), (None, "NoneType"), (Text("info"), "test_logging.Text")])
def test_severity_must_be_a_str(severity, got):
    with pytest.raises(TypeError) as excinfo:
        ondrel.cy_set_logging_config(severity)
    assert str(excinfo.value) == f"Argument 'severity' has incorrect type (expected str, got {got})"
    assert last_entry(excinfo) == "test_severity_must_be_a_str"


def test_severity_that_utf8_cannot_encode():
    with pytest.raises(UnicodeEncodeError) as excinfo:
        ondrel.cy_set_logging_config("\udc80")
    assert last_entry(excinfo) == "load_flow_engine.ondrel.cy_set_logging_config"


def test_argument_rules():
    with pytest.raises(TypeError, match=r"^cy_set_logging_config\(\) takes exactly 1 positional argument \(0 given\)$"):
        ondrel.cy_set_logging_config()
    with pytest.raises(TypeError, match=r"^cy_set_logging_config\(\) got an unexpected keyword argument 'level'$"):
        ondrel.cy_set_logging_config(level="info")


def test_configuration_runs_before_anything_has_logged():
    # In a new process the first call creates the default logger.
    result = run_python("""
        import warnings
        warnings.simplefilter("ignore", RuntimeWarning)
        from load_flow_engine import ondrel
        ondrel.cy_set_logging_config("off")
        ondrel.cy_set_logging_config("debug")
        print("done")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "done\n"



# Solves a source feeding a load after each change of the configuration, printing a
# marker before each step; a NaN power makes the AD library's NaN check report to the log
# at error level (and write its files into TMPDIR) and the solve fail.
STEP = """
    import warnings
    warnings.simplefilter("ignore", RuntimeWarning)
    import numpy as np
    from load_flow_engine import ondrel

    def step(name, severity=None, power=1000.0):
        print("==", name, flush=True)
        if severity is not None:
            try:
                ondrel.cy_set_logging_config(severity)
            except RuntimeError as e:
                print("refused:", e, flush=True)
        bus, ref = ondrel.CyBus(2, np.array([230, 0j])), ondrel.CyPotentialRef()
        source = ondrel.CyVoltageSource(2, np.array([230j]))
        load = ondrel.CyPowerLoad(2, np.array([power], complex))
        bus.connect(source, [(0, 0), (1, 1)])
        bus.connect(load, [(0, 0), (1, 1)])
        bus.connect(ref, [(1, 0)])
        elements = np.empty(4, object)
        elements[:] = [bus, source, load, ref]
        network = ondrel.CyElectricalNetwork(elements, 4)
        try:
            ondrel.CyNewton(network, False).solve_load_flow(5, 1e-9)
        except RuntimeError as e:
            print("raised:", e, flush=True)
"""
LOGGING = STEP + """
    step("info", "DEBUG")  # refused: the pattern changes, the level stays info
    step("info, NaN", power=float("nan"))
    step("debug", "debug")
    step("debug still", "warn")
    step("off", "off")
    step("off, NaN", power=float("nan"))
"""

LOG_LINE = re.compile(r"^\d\d/\d\d/\d\d \d\d:\d\d:\d\d (\w+) ")


def test_levels_and_pattern_of_the_log_lines(tmp_path):
    result = run_python(LOGGING, env={"TMPDIR": str(tmp_path)})
    assert result.returncode == 0, result.stderr
    levels, printed, step = {}, {}, None
    for line in result.stdout.splitlines():
        if line.startswith("== "):
            step = line[3:]
            levels[step], printed[step] = [], []
        elif line.startswith(("refused: ", "raised: ")):
            printed[step].append(line)
        elif LOG_LINE.match(line):  # date, time, level and message
            levels[step].append(LOG_LINE.match(line).group(1))
        else:  # a later line of a report of several lines
            assert levels[step] and not line.startswith("["), line
    nan = "raised: 1 NaN value encountered at iteration 0. "
    assert printed == {"info": ["refused: Unknown severity string DEBUG."], "info, NaN": [nan],
                       "debug": [], "debug still": ["refused: Unknown severity string warn."],
                       "off": [], "off, NaN": [nan]}
    assert levels["info"] == [] and levels["off"] == levels["off, NaN"] == []
    assert levels["info, NaN"] and set(levels["info, NaN"]) == {"error"}
    assert set(levels["debug"]) == set(levels["debug still"]) == {"debug"}
    assert " debug ----- Tape evaluation -----" in result.stdout
