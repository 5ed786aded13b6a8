import os
import subprocess
import sys

import pytest

import vellumar

LEVEL_ERROR = (
    'error parsing level filter: expected one of "off", "error", "warn", "info", "debug", "trace", '
    "or a number 0-5"
)


def run_import(env_value, code="import vellumar"):
    env = dict(os.environ)
    env.pop("VELLUMAR_LOG", None)
    if env_value is not None:
        env["VELLUMAR_LOG"] = env_value
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)


def test_import_with_the_variable_unset_reports_nothing():
    r = run_import(None, "import vellumar; print(vellumar.init_tracing('debug'))")
    assert r.stderr == ""
    assert r.stdout == "None\n"


def test_import_skips_a_bad_directive_with_one_ignoring_line():
    r = run_import("warn,vellumar_core=loud,info")
    assert r.stderr == f"ignoring `vellumar_core=loud`: {LEVEL_ERROR}\n"


def test_import_with_only_bad_directives_still_succeeds():
    r = run_import("[[, x=y=z", "import vellumar; print(vellumar.__version__)")
    assert r.stdout == "0.14.1\n"
    assert r.stderr.count("ignoring `") == 2


@pytest.mark.parametrize(
    "text, message",
    [
        ("vellumar_core=loud", LEVEL_ERROR),
        ("warn,vellumar_core=loud", LEVEL_ERROR),
        ("a b", "invalid filter directive"),
    ],
)
def test_init_tracing_refuses_a_bad_filter(text, message):
    with pytest.raises(ValueError) as info:
        vellumar.init_tracing(text)
    assert str(info.value) == message


@pytest.mark.parametrize("text", ["", ",,,", "debug", "warn,vellumar_core=trace"])
def test_init_tracing_accepts_good_filters_after_import(text):
    assert vellumar.init_tracing(text) is None
    assert vellumar.init_tracing(filter=text) is None


def test_init_tracing_argument_errors():
    with pytest.raises(TypeError) as info:
        vellumar.init_tracing(5)
    assert str(info.value) == "'int' object is not an instance of 'str'"
    assert info.value.__notes__ == ["while processing 'filter'"]
    with pytest.raises(TypeError, match="missing required argument 'filter'"):
        vellumar.init_tracing()
    with pytest.raises(TypeError, match="unexpected keyword argument|invalid keyword argument"):
        vellumar.init_tracing("debug", level=1)
