"""The include check itself: it must refuse a planted wrong-way include in a
tiny tree laid out like the engine's, under the real layer table."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import check_includes  # noqa: E402

TABLE = os.path.join(HERE, "layers.txt")

# The headers every case's tree holds, one per layer.
HEADERS = [
    "common/base/src/base/debug_str.h",
    "common/gen/src/models/tag.h",
    "common/gen/src/models/json_io.h",
    "common/gen/src/apis/error.h",
    "common/core/src/capsule/cbor.h",
    "common/core/src/opawasm/error.h",
    "common/core/src/opawasm/engine.h",
    "common/core/src/opawasm/memory.h",
    "common/core/src/opawasm/builtins/table.h",
    "common/core/src/opawasm/builtins/traits.h",
    "common/core/src/opawasm/builtins/impls/hex.h",
    "common/core/src/session/session.h",
    "common/core/src/session/write_cache.h",
    "python/binding/src/module.h",
    "tests/support/service_double.h",
]

# what the case proves, the file planted, its text, the problems expected
# (each a fragment of one problem line, in order).
CASES = [
    ("includes downward, beside itself and outside the tree are fine",
     "common/core/src/capsule/aead.cc",
     '#include "capsule/aead.h"\n#include "cbor.h"\n#include "base/debug_str.h"\n'
     '#include "models/tag.h"\n#include <vector>\n#include <nlohmann/json.hpp>\n', []),
    ("a wrong-way include is refused, naming the file and line",
     "common/core/src/capsule/aead.cc",
     '#include "capsule/cbor.h"\n#include "opawasm/error.h"\n',
     ["common/core/src/capsule/aead.cc:2: the capsule layer may not include opawasm/error.h "
      "(layer opawasm)"]),
    ("the angle form is looked up in the include roots too",
     "common/core/src/capsule/aead.cc", "#include <opawasm/error.h>\n",
     ["aead.cc:1: the capsule layer may not include opawasm/error.h"]),
    ("a relative path is resolved before the check",
     "common/core/src/capsule/aead.cc", '#  include "../opawasm/error.h"\n',
     ["aead.cc:1: the capsule layer may not include ../opawasm/error.h (layer opawasm)"]),
    ("the service records sit below the request pipeline",
     "common/gen/src/models/tag.cc", '#include "apis/error.h"\n',
     ["tag.cc:1: the models layer may not include apis/error.h (layer apis)"]),
    ("a built-in family uses the layers below and the runtime's shared vocabulary",
     "common/core/src/opawasm/builtins/impls/hex.cc",
     '#include "opawasm/builtins/traits.h"\n#include "opawasm/error.h"\n'
     '#include "capsule/cbor.h"\n#include "hex.h"\n', []),
    ("a built-in family may not reach up to the dispatch table or the runtime",
     "common/core/src/opawasm/builtins/impls/hex.cc",
     '#include "opawasm/builtins/table.h"\n#include "opawasm/engine.h"\n',
     ["hex.cc:1: the families layer may not include opawasm/builtins/table.h (layer dispatch)",
      "hex.cc:2: the families layer may not include opawasm/engine.h (layer opawasm)"]),
    ("the runtime reaches the families only through the dispatch table",
     "common/core/src/opawasm/host.cc",
     '#include "opawasm/builtins/table.h"\n#include "opawasm/builtins/impls/hex.h"\n',
     ["host.cc:2: the opawasm layer may not include opawasm/builtins/impls/hex.h "
      "(layer families)"]),
    ("the built-ins may not reach up to the session",
     "common/core/src/opawasm/builtins/impls/hex.cc", '#include "session/session.h"\n',
     ["hex.cc:1: the families layer may not include session/session.h (layer session)"]),
    ("a layer's internal headers are its own",
     "python/binding/src/module.cc",
     '#include "session/write_cache.h"\n#include "opawasm/memory.h"\n',
     ["module.cc:1: session/write_cache.h is internal to the session layer",
      "module.cc:2: opawasm/memory.h is internal to the opawasm layer"]),
    ("the session uses everything below it",
     "common/core/src/session/session.cc",
     '#include "opawasm/engine.h"\n#include "capsule/cbor.h"\n#include "apis/error.h"\n'
     '#include "write_cache.h"\n', []),
    ("the lowest layer includes nothing of the engine",
     "common/base/src/base/utf8.cc", '#include "models/tag.h"\n',
     ["utf8.cc:1: the base layer may not include models/tag.h (layer models); "
      "besides its own headers it may include: nothing"]),
    ("no engine source includes test support",
     "common/gen/src/apis/http_client.cc", '#include "support/service_double.h"\n',
     ["http_client.cc:1: the apis layer may not include support/service_double.h"]),
    ("the binding may include every layer below it",
     "python/binding/src/module.cc",
     '#include "module.h"\n#include "session/session.h"\n#include "base/debug_str.h"\n', []),
    ("tests and fuzzers beside the code may include anything",
     "common/core/src/capsule/aead_test.cc",
     '#include "opawasm/error.h"\n#include "session/session.h"\n', []),
    ("the records' JSON layer is for the request pipeline and the session",
     "common/core/src/session/session.cc",
     '#include "models/json_io.h"\n', []),
    ("a layer that only names the records may not read their JSON",
     "common/core/src/capsule/aead.cc", '#include "models/tag.h"\n#include "models/json_io.h"\n',
     ["aead.cc:2: the capsule layer may not include models/json_io.h; "
      "only these layers may: apis models session"]),
    ("a source in a folder that the table does not list is refused",
     "common/core/src/cache/lru.cc", '#include "base/debug_str.h"\n',
     ["common/core/src/cache/lru.cc: in no layer"]),
]


class CheckIncludesTest(unittest.TestCase):
    def plant(self, root, path, text):
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)

    def tree(self, planted, text):
        root = tempfile.mkdtemp(prefix="layering-")
        self.addCleanup(shutil.rmtree, root, True)
        for header in HEADERS:
            self.plant(root, header, "#pragma once\n")
        self.plant(root, planted, text)
        return root

    def test_cases(self):
        table = check_includes.read_table(TABLE)
        for what, planted, text, expected in CASES:
            with self.subTest(what):
                problems = check_includes.check(self.tree(planted, text), table)
                self.assertEqual(len(problems), len(expected), problems)
                for problem, fragment in zip(problems, expected):
                    self.assertIn(fragment, problem)

    def test_exit_status_and_report(self):
        script = os.path.join(HERE, "check_includes.py")
        for text, status in (('#include "base/debug_str.h"\n', 0),
                             ('#include "opawasm/error.h"\n', 1)):
            root = self.tree("common/core/src/capsule/aead.cc", text)
            run = subprocess.run([sys.executable, script, "--root", root],
                                 capture_output=True, text=True)
            self.assertEqual(run.returncode, status, run.stdout + run.stderr)
            if status:
                self.assertIn("aead.cc:1:", run.stdout)

    def test_table_names_only_known_layers(self):
        path = os.path.join(tempfile.mkdtemp(prefix="layering-"), "layers.txt")
        self.addCleanup(shutil.rmtree, os.path.dirname(path), True)
        with open(path, "w", encoding="utf-8") as f:
            f.write("base common/base/src/base -\ncapsule common/core/src/capsule base cabsule\n")
        with self.assertRaisesRegex(ValueError, "unknown layers"):
            check_includes.read_table(path)


if __name__ == "__main__":
    unittest.main()
