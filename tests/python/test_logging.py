"""cy_set_logging_config: the module function that sets the log's pattern and level."""

import pytest

from support import last_entry, ondrel, run_python


@pytest.mark.parametrize("severity", ["trace", "debug", "info", "warning", "error", "critical", "off"])
def test_known_severities(severity):
    assert ondrel.cy_set_logging_config(severity) is None
    assert ondrel.cy_set_logging_config(severity=severity) is None
    ondrel.cy_set_logging_config("info")


@pytest.mark.parametrize("severity", ["warn", "DEBUG", "", "info "])
def test_unknown_severities(severity):
    with pytest.raises(RuntimeError) as excinfo:
        ondrel.cy_set_logging_config(severity)
    assert str(excinfo.value) == "Unknown severity string " + severity + "."
    assert last_entry(excinfo) == "load_flow_engine.ondrel.cy_set_logging_config"


def test_names_are_compared_with_their_length():
    with pytest.raises(RuntimeError, match="^Unknown severity string info"):
        ondrel.cy_set_logging_config("info\0debug")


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
