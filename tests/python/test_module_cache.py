"""The compiled policy module kept on disk between processes: the first
process that opens a bundle writes it into the folder VIRELANTIX_MODULE_CACHE
names, a later process loads that same file (touched, not replaced) instead
of compiling, and "off" keeps the disk out of it."""

import os
import stat
import subprocess
import sys

import pytest

from virelantix_engine import PyColumnDefinition, PyDataElement, PySession

DOMAIN = "dm-TestDomain1"
WRITE = "w"
READ = "r"

# Opens the bundle at argv[1] and prints its cells.
READER = """
import sys
from virelantix_engine import PySession
capsule, refused = PySession(sys.argv[2]).open_capsule(sys.argv[1], None, sys.argv[3])
print(capsule.read_all({})[2])
"""


@pytest.fixture
def bundle_path(double, tmp_path):
    path = tmp_path / "one.vlx"
    PySession(DOMAIN).encapsulate([PyColumnDefinition("c", [], False)],
                                  [[PyDataElement(b"cell", [])]], WRITE, str(path), [], "x")
    return path


def open_in_new_process(path, cache):
    env = dict(os.environ, VIRELANTIX_MODULE_CACHE=str(cache))
    done = subprocess.run([sys.executable, "-c", READER, str(path), DOMAIN, READ], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[[b'cell']]"


def modules(folder):
    return [f for f in os.listdir(folder) if f.endswith(".module")]


def test_a_new_process_loads_the_module_another_one_wrote(bundle_path, tmp_path):
    folder = tmp_path / "cache" / "modules"
    open_in_new_process(bundle_path, folder)
    assert stat.S_IMODE(os.stat(folder).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(folder / "key").st_mode) == 0o600
    [name] = modules(folder)
    before = os.stat(folder / name)
    assert stat.S_IMODE(before.st_mode) == 0o600
    os.utime(folder / name, (1_000_000_000, 1_000_000_000))

    open_in_new_process(bundle_path, folder)
    after = os.stat(folder / name)
    # Loaded: the same file, marked as used. A compile would have renamed a
    # new file into place.
    assert after.st_ino == before.st_ino
    assert after.st_mtime > 1_000_000_000
    assert modules(folder) == [name]


@pytest.mark.parametrize("setting", ["off", "relative/folder"])
def test_settings_that_keep_the_disk_out(bundle_path, tmp_path, monkeypatch, setting):
    monkeypatch.chdir(tmp_path)
    open_in_new_process(bundle_path, setting)
    assert sorted(os.listdir(tmp_path)) == ["one.vlx"]
