"""The examples type-check under `mypy --strict` against the module's stub,
as a user's program would once the package (with its stubs) is installed."""

import glob
import os
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
STUB = os.path.join(ROOT, "python", "binding", "virelantix_engine-stubs", "__init__.pyi")
EXAMPLES = sorted(glob.glob(os.path.join(ROOT, "examples", "*.py")))


def run_mypy(tmp_path, *paths):
    """mypy --strict on `paths`, the stub found as the module virelantix_engine
    (a stub package is found only among installed packages, so it is given as
    a plain stub file on MYPYPATH)."""
    try:
        import mypy  # noqa: F401
    except ImportError:
        pytest.skip("mypy is not importable here (pip install -r tests/requirements.txt)")
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    shutil.copy(STUB, stubs / "virelantix_engine.pyi")
    env = dict(os.environ, MYPYPATH=str(stubs))
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
         "--cache-dir", str(tmp_path / "cache"), *paths],
        capture_output=True, text=True, env=env, timeout=600)


def test_the_examples_pass_mypy_strict(tmp_path):
    assert EXAMPLES
    out = run_mypy(tmp_path, *EXAMPLES)
    assert out.returncode == 0, out.stdout + out.stderr


def test_the_stub_types_what_the_calls_return(tmp_path):
    """The stub is what makes the examples' check mean something: the types a
    program sees (a check against a missing stub would pass on Any)."""
    program = tmp_path / "program.py"
    program.write_text(
        "import pathlib\n"
        "from typing import Optional\n"
        "from virelantix_engine import PyColumnDefinition, PySession, TagType\n"
        "s = PySession('dm-ExampLe1234')\n"
        "c = [PyColumnDefinition('a')]\n"
        "reveal_type(s.encapsulate(c, [], 'w')[0])\n"
        "reveal_type(s.encapsulate(c, [], 'w', None)[0])\n"
        "reveal_type(s.encapsulate(c, [], 'w', pathlib.Path('b'))[0])\n"
        "p: Optional[str] = None\n"
        "reveal_type(s.encapsulate(c, [], 'w', p)[0])\n"
        "capsule, refused = s.open_capsule(None, b'', 'r')\n"
        "reveal_type(capsule.read_all(progress=lambda done, total: None)[2])\n"
        "reveal_type(TagType.DATE)\n"
        "s.encapsulate(c, [], 'w', progress=print)\n"
        "s.encapsulate(c, [], 'w', progress=lambda done: None)\n")
    out = run_mypy(tmp_path, str(program))
    revealed = [line.split("Revealed type is ", 1)[1] for line in out.stdout.splitlines()
                if "Revealed type is " in line]
    assert revealed == ['"builtins.bytes"', '"builtins.bytes"', '"None"',
                        '"builtins.bytes | None"', '"builtins.list[builtins.list[builtins.bytes]]"',
                        '"Literal[virelantix_engine.TagType.DATE]?"'], out.stdout
    errors = [line for line in out.stdout.splitlines() if ": error:" in line]
    # Only the progress callable that takes one argument is refused.
    assert errors and all(":15:" in e for e in errors), out.stdout
    assert any('Argument "progress"' in e for e in errors), out.stdout
