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
    the way a user's checker finds it: the stub package on the Python path,
    as the build folder and the installed package hold it."""
    try:
        import mypy  # noqa: F401
    except ImportError:
        pytest.skip("mypy is not importable here (pip install -r tests/requirements.txt)")
    stubs = tmp_path / "path" / "virelantix_engine-stubs"
    stubs.mkdir(parents=True)
    shutil.copy(STUB, stubs / "__init__.pyi")
    shutil.copy(os.path.join(os.path.dirname(STUB), "py.typed"), stubs / "py.typed")
    env = {k: v for k, v in os.environ.items() if k != "MYPYPATH"}
    env["PYTHONPATH"] = str(tmp_path / "path")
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


def test_the_module_has_its_stub_beside_it(tmp_path):
    """Where the module is imported from (a build folder on PYTHONPATH, as
    the README's Spark road runs it, or an installed package) its stub
    package lies beside it, and mypy finds it there without MYPYPATH; the
    Arrow methods are typed as precisely as encapsulate."""
    import virelantix_engine
    folder = os.path.dirname(os.path.abspath(virelantix_engine.__file__))
    stubs = os.path.join(folder, "virelantix_engine-stubs")
    with open(os.path.join(stubs, "__init__.pyi")) as beside, open(STUB) as source:
        assert beside.read() == source.read()
    assert os.path.isfile(os.path.join(stubs, "py.typed"))
    try:
        import mypy  # noqa: F401
    except ImportError:
        pytest.skip("mypy is not importable here (pip install -r tests/requirements.txt)")
    program = tmp_path / "program.py"
    program.write_text(
        "from typing import Optional\n"
        "from virelantix_engine import PySession, TagType\n"
        "class Table:\n"
        "    def __arrow_c_stream__(self, requested_schema: object = None) -> object:\n"
        "        return None\n"
        "s = PySession('dm-ExampLe1234')\n"
        "t = Table()\n"
        "p: Optional[str] = None\n"
        "reveal_type(s.encapsulate_arrow(t, 'w')[0])\n"
        "reveal_type(s.encapsulate_arrow(t, 'w', {'a': []}, None)[0])\n"
        "reveal_type(s.encapsulate_arrow(t, 'w', path='b')[0])\n"
        "reveal_type(s.encapsulate_arrow(t, 'w', None, 'b', progress=print)[0])\n"
        "reveal_type(s.encapsulate_arrow(t, 'w', path=p)[0])\n"
        "bundle, ids = s.encapsulate_arrow(t, 'w')\n"
        "capsule, refused = s.open_capsule(data=bundle, read_context_name='r')\n"
        "capsule, refused = s.open_capsule('b', read_context_name='r')\n"
        "capsule, refused = s.open_capsule(None, bundle, 'r')\n"
        "table, column_tags, extra = capsule.read_arrow({'purpose': 'x'})\n"
        "reveal_type(column_tags)\n"
        "reveal_type(TagType.from_code(1, 'column'))\n"
        "s.open_capsule(bundle)\n")
    env = {k: v for k, v in os.environ.items() if k != "MYPYPATH"}
    env["PYTHONPATH"] = folder
    out = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
         "--cache-dir", str(tmp_path / "cache"), str(program)],
        capture_output=True, text=True, env=env, timeout=600, cwd=str(tmp_path))
    revealed = [line.split("Revealed type is ", 1)[1] for line in out.stdout.splitlines()
                if "Revealed type is " in line]
    assert revealed == ['"builtins.bytes"', '"builtins.bytes"', '"None"', '"None"',
                        '"builtins.bytes | None"',
                        '"builtins.list[builtins.list[virelantix_engine.PyTag]]"',
                        '"virelantix_engine.TagType"'], out.stdout + out.stderr
    errors = [line for line in out.stdout.splitlines() if ": error:" in line]
    # Only the open without a read context is refused.
    assert len(errors) == 1 and ":21:" in errors[0], out.stdout
