"""The module's classes without the service: registration, type shapes, text
signatures, argument binding, the parameter kinds and their exact errors,
and the value classes' attributes."""

import array
import ast
import collections
import copy
import enum
import inspect
import os
import pickle
import subprocess
import sys

import pytest

import virelantix_engine as ve
from virelantix_engine import PyColumnDefinition, PyDataElement, PySpanTag, PyTag

CLASSES = ["PyTag", "PyColumnDefinition", "PySpanTag", "PyDataElement", "PySession",
           "PySessionCapsule"]
ERRORS = ["Error", "ServiceError", "AuthenticationError", "ServiceTimeout", "BundleError",
          "IntegrityError", "PolicyError", "HookError"]
ALL = CLASSES + ERRORS + ["TagType"]

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
STUB = os.path.join(ROOT, "python", "binding", "virelantix_engine-stubs", "__init__.pyi")


def tag(name="t", tag_type=1, value="v", source="s", hook_version=(1, 2, 3)):
    return PyTag(name, tag_type, value, source, hook_version)


def sample(cls):
    return {
        "PyTag": lambda: tag(),
        "PyColumnDefinition": lambda: PyColumnDefinition("c", [tag()], False),
        "PySpanTag": lambda: PySpanTag(tag(), 0, 1),
        "PyDataElement": lambda: PyDataElement(b"x", []),
    }[cls]()


# ---------------------------------------------------------------- the module

def test_all_lists_the_classes_in_order():
    assert ve.__all__ == ALL
    for name in ALL:
        assert getattr(ve, name).__name__ == name
    # Nothing else: no functions or constants.
    assert sorted(n for n in vars(ve) if not n.startswith("__")) == sorted(ALL)


def test_version_is_the_project_version():
    with open(os.path.join(ROOT, "pyproject.toml")) as f:
        project = f.read().split("[project]", 1)[1]
    version = next(line.split('"')[1] for line in project.splitlines()
                   if line.startswith("version = "))
    assert ve.__version__ == version and version


@pytest.mark.parametrize("name, signature", [
    ("PyTag", "(name, tag_type, value, source, hook_version)"),
    ("PyColumnDefinition", "(name, tags=(), skip_classification=False)"),
    ("PySpanTag", "(tag, start, end)"),
    ("PyDataElement", "(data, span_tags=())"),
    ("PySession", "(domain_id)"),
    ("PySessionCapsule", None),
])
def test_class_shape(name, signature):
    cls = getattr(ve, name)
    assert cls.__module__ == "virelantix_engine"
    assert repr(cls) == "<class 'virelantix_engine.%s'>" % name
    assert cls.__qualname__ == name
    assert cls.__text_signature__ == signature
    assert cls.__doc__ and not cls.__doc__.startswith(name)
    assert cls.__bases__ == (object,)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("method, signature", [
    (ve.PySession.encapsulate,
     "($self, col_defns, data_elems, write_context_name, path=None, capsule_tags_vec=(), "
     "extra='', subdomain_from=None, create_subdomains=None, *, progress=None, "
     "compression=None)"),
    (ve.PySession.open_capsule, "($self, path=None, data=None, read_context_name=None)"),
    (ve.PySessionCapsule.read_all, "($self, read_parameters={}, *, progress=None)"),
    (ve.PySessionCapsule.read_all_with_tags, "($self, read_parameters={}, *, progress=None)"),
    (ve.PySessionCapsule.capsule_ids, "($self)"),
    (ve.PySessionCapsule.domain_id, "($self)"),
])
def test_method_shape(method, signature):
    assert type(method).__name__ == "method_descriptor"
    assert method.__text_signature__ == signature
    assert method.__doc__


def test_session_capsule_has_no_constructor():
    with pytest.raises(TypeError, match="^No constructor defined$"):
        ve.PySessionCapsule()


@pytest.mark.parametrize("cls", CLASSES[:4])
def test_instances_have_no_dict_and_no_weakref(cls):
    obj = sample(cls)
    with pytest.raises(AttributeError):
        obj.undefined = 1
    assert not hasattr(obj, "__dict__")
    import weakref
    with pytest.raises(TypeError):
        weakref.ref(obj)


# Required parameters after optional ones: (class, method) -> the parameter.
REQUIRED_AFTER_DEFAULTS = {("PySession", "open_capsule"): "read_context_name"}


def test_stub_matches_the_text_signatures():
    """The .pyi names the same parameters, in the same order and with the same
    defaults, as the module's text signatures."""
    tree = ast.parse(open(STUB).read())
    stub = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    args = item.args
                    defaults = [None] * (len(args.args) - len(args.defaults)) + args.defaults
                    parts = []
                    for a, d in zip(args.args, defaults):
                        parts.append(a.arg if d is None else "%s=%s" % (a.arg, ast.unparse(d)))
                    if args.kwonlyargs:
                        parts.append("*")
                    for a, d in zip(args.kwonlyargs, args.kw_defaults):
                        parts.append(a.arg if d is None else "%s=%s" % (a.arg, ast.unparse(d)))
                    stub.setdefault((node.name, item.name), []).append(parts)
    for name in CLASSES:
        cls = getattr(ve, name)
        if cls.__text_signature__:
            expected = cls.__text_signature__[1:-1].split(", ")
            assert stub[(name, "__new__")][0] == ["cls"] + expected
        for attr, member in vars(cls).items():
            if type(member).__name__ == "method_descriptor":
                expected = ["self"] + member.__text_signature__[1:-1].split(", ")[1:]
                required = REQUIRED_AFTER_DEFAULTS.get((name, attr))
                if required is None:
                    # The first overload carries the defaults.
                    assert stub[(name, attr)][0] == expected
                else:
                    # Python states no required parameter after optional
                    # ones: the text signature gives it the default None,
                    # an overload of the stub makes it keyword-only.
                    expected = [required if p == required + "=None" else p for p in expected]
                    assert expected in [[p for p in o if p != "*"] for o in stub[(name, attr)]]
    assert os.path.exists(os.path.join(os.path.dirname(STUB), "py.typed"))


def run_python(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=dict(os.environ))


def test_second_initialisation_raises_import_error():
    out = run_python(
        "import sys, virelantix_engine\n"
        "del sys.modules['virelantix_engine']\n"
        "try:\n"
        "    import virelantix_engine\n"
        "except ImportError as e:\n"
        "    print('ImportError', e)\n")
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("ImportError virelantix_engine may be initialised only once")


def test_failed_first_initialisation_does_not_poison_a_later_import():
    """Every allocation of the module's initialisation fails in turn (the
    interpreter's allocation-failure hooks): each attempt raises MemoryError,
    never a crash or an error without an exception, and the first attempt
    that gets through initialises the module fully; only then does another
    initialisation raise ImportError."""
    out = run_python(
        "import _imp, importlib.util\n"
        "try:\n"
        "    import _testcapi\n"
        "    _testcapi.set_nomemory\n"
        "except (ImportError, AttributeError):\n"
        "    print('skip')\n"
        "    raise SystemExit\n"
        "spec = importlib.util.find_spec('virelantix_engine')\n"
        "failures = []\n"
        "for start in range(1000):\n"
        "    _testcapi.set_nomemory(start, start + 1)\n"
        "    try:\n"
        "        module = _imp.create_dynamic(spec)\n"
        "    except BaseException as e:\n"
        "        _testcapi.remove_mem_hooks()\n"
        "        failures.append(type(e).__name__)\n"
        "        continue\n"
        "    _testcapi.remove_mem_hooks()\n"
        "    break\n"
        "print(sorted(set(failures)), len(failures), module.__all__)\n"
        "try:\n"
        "    _imp.create_dynamic(spec)\n"
        "except ImportError:\n"
        "    print('again: ImportError')\n")
    assert out.returncode == 0, out.stderr
    if out.stdout.strip() == "skip":
        pytest.skip("this interpreter has no _testcapi.set_nomemory")
    first, second = out.stdout.splitlines()
    assert first.startswith("['MemoryError'] ") and first.endswith(" %r" % ALL)
    assert int(first.split()[1]) > 0
    assert second == "again: ImportError"


# ---------------------------------------------------------------- argument binding

@pytest.mark.parametrize("call, text", [
    (lambda: PyTag(), "PyTag.__new__() missing 5 required positional arguments: 'name', "
                      "'tag_type', 'value', 'source', and 'hook_version'"),
    (lambda: PyTag("a", 1, "v", "s", (1, 2, 3), 6),
     "PyTag.__new__() takes 5 positional arguments but 6 were given"),
    (lambda: PySpanTag(tag()), "PySpanTag.__new__() missing 2 required positional arguments: "
                               "'start' and 'end'"),
    (lambda: PySpanTag(tag(), 1), "PySpanTag.__new__() missing 1 required positional argument: "
                                  "'end'"),
    (lambda: PySpanTag(tag(), 1, 2, 3, end=3),
     "PySpanTag.__new__() takes 3 positional arguments but 4 were given"),
    (lambda: PySpanTag(tag(), 1, start=3),
     "PySpanTag.__new__() got multiple values for argument 'start'"),
    (lambda: PySpanTag(tag(), 1, 2, stop=3),
     "PySpanTag.__new__() got an unexpected keyword argument 'stop'"),
    # Keywords are matched in the order given; the first failure ends the call.
    (lambda: PySpanTag(tag(), 1, bogus=1, start=2),
     "PySpanTag.__new__() got an unexpected keyword argument 'bogus'"),
    (lambda: PySpanTag(tag(), 1, start=2, bogus=1),
     "PySpanTag.__new__() got multiple values for argument 'start'"),
    # Too many positional arguments are reported before a bad keyword.
    (lambda: PyDataElement(b"", [], 1, bogus=1),
     "PyDataElement.__new__() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: ve.PySession(), "PySession.__new__() missing 1 required positional argument: "
                             "'domain_id'"),
    (lambda: ve.PySession("a", "b"),
     "PySession.__new__() takes 1 positional arguments but 2 were given"),
    (lambda: ve.PySession(1), "argument 'domain_id': 'int' object cannot be converted to 'str'"),
])
def test_binding_errors(call, text):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == text


def test_keywords_bind_like_positions():
    t = PyTag(hook_version=(1, 2, 3), source="s", value="v", tag_type=2, name="n")
    assert (t.name, t.tag_type, t.value, t.source) == ("n", 2, "v", "s")


# ---------------------------------------------------------------- parameter kinds

class Index:
    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n


OVERFLOW = "out of range integral type conversion attempted"

# (what, build, expected attribute values or exception type, exception text or None)
KIND_CASES = [
    ("code True is 1", lambda: tag(tag_type=True), {"tag_type": 1}, None),
    ("code 0", lambda: tag(tag_type=0), {"tag_type": 0}, None),
    ("code __index__", lambda: tag(tag_type=Index(4)), {"tag_type": 4}, None),
    ("code -1", lambda: tag(tag_type=-1), ValueError,
     "tag_type -1 is not a tag type code (0 to 4); or give a TagType member"),
    ("code 5", lambda: tag(tag_type=5), ValueError,
     "tag_type 5 is not a tag type code (0 to 4); or give a TagType member"),
    ("code 99", lambda: tag(tag_type=99), ValueError, None),
    ("code i32 min", lambda: tag(tag_type=-2**31), ValueError, None),
    ("code 2**31", lambda: tag(tag_type=2**31), OverflowError, OVERFLOW),
    ("code -2**31-1", lambda: tag(tag_type=-2**31 - 1), OverflowError, OVERFLOW),
    ("code beyond i64", lambda: tag(tag_type=2**64), OverflowError, None),
    ("code float", lambda: tag(tag_type=1.0), TypeError,
     "argument 'tag_type': 'float' object cannot be converted to 'TagType'"),
    ("code str", lambda: tag(tag_type="string"), TypeError,
     "argument 'tag_type': 'str' object cannot be converted to 'TagType'"),
    ("hook version", lambda: tag(hook_version=(1, 2, 3)),
     {"hook_version_major": 1, "hook_version_mid": 2, "hook_version_minor": 3}, None),
    ("hook version negative", lambda: tag(hook_version=(-1, 0, -5)),
     {"hook_version_major": -1, "hook_version_mid": 0, "hook_version_minor": -5}, None),
    ("hook version named tuple",
     lambda: tag(hook_version=collections.namedtuple("V", "a b c")(4, 5, 6)),
     {"hook_version_major": 4, "hook_version_mid": 5, "hook_version_minor": 6}, None),
    ("hook version of two", lambda: tag(hook_version=(1, 2)), ValueError,
     "expected tuple of length 3, but got tuple of length 2"),
    ("hook version of four", lambda: tag(hook_version=(1, 2, 3, 4)), ValueError,
     "expected tuple of length 3, but got tuple of length 4"),
    ("hook version list", lambda: tag(hook_version=[1, 2, 3]), TypeError,
     "argument 'hook_version': 'list' object cannot be converted to 'tuple'"),
    ("hook version item too big", lambda: tag(hook_version=(1, 2**31, 3)), OverflowError,
     OVERFLOW),
    ("hook version item str", lambda: tag(hook_version=(1, "2", 3)), TypeError, None),
    ("text empty", lambda: tag(name=""), {"name": ""}, None),
    ("text unicode", lambda: tag(name="Zoë ☃"), {"name": "Zoë ☃"}, None),
    ("text subclass", lambda: tag(name=type("S", (str,), {})("sub")), {"name": "sub"}, None),
    ("text bytes", lambda: tag(name=b"x"), TypeError,
     "argument 'name': 'bytes' object cannot be converted to 'str'"),
    ("text lone surrogate", lambda: tag(value="\ud800"), UnicodeEncodeError, None),
    ("flag True", lambda: PyColumnDefinition("c", [], True), {"skip_classification": True}, None),
    ("flag 1", lambda: PyColumnDefinition("c", [], 1), TypeError,
     "argument 'skip_classification': 'int' object cannot be converted to 'bool'"),
    ("u64 max", lambda: PySpanTag(tag(), 2**64 - 1, 0), {"start": 2**64 - 1}, None),
    ("u64 start > end kept", lambda: PySpanTag(tag(), 10, 2), {"start": 10, "end": 2}, None),
    ("u64 -1", lambda: PySpanTag(tag(), -1, 0), OverflowError, None),
    ("u64 2**64", lambda: PySpanTag(tag(), 0, 2**64), OverflowError, None),
    ("u64 float", lambda: PySpanTag(tag(), 0.5, 1), TypeError, None),
    ("class wrong", lambda: PySpanTag("t", 0, 1), TypeError,
     "argument 'tag': 'str' object cannot be converted to 'PyTag'"),
    ("list of class holds str", lambda: PyColumnDefinition("c", [tag(), "x"], False), TypeError,
     "argument 'tags': 'str' object cannot be converted to 'PyTag'"),
    ("list not a sequence", lambda: PyColumnDefinition("c", 5, False), TypeError,
     "argument 'tags': 'int' object cannot be converted to 'Sequence'"),
    ("list from tuple", lambda: PyColumnDefinition("c", (tag(),), False), {"name": "c"}, None),
    ("list from a str", lambda: PyDataElement("abc", []), TypeError,
     "argument 'data': a str cannot be converted to a list of items"),
    ("bytes", lambda: PyDataElement(b"abc", []), {"data": b"abc"}, None),
    ("bytearray", lambda: PyDataElement(bytearray(b"ab"), []), {"data": b"ab"}, None),
    ("memoryview", lambda: PyDataElement(memoryview(b"abcd")[1:3], []), {"data": b"bc"},
     None),
    ("memoryview strided", lambda: PyDataElement(memoryview(b"abcdef")[::2], []),
     {"data": b"ace"}, None),
    ("list of int", lambda: PyDataElement([0, 255, True], []), {"data": b"\x00\xff\x01"}, None),
    ("range", lambda: PyDataElement(range(3), []), {"data": b"\x00\x01\x02"}, None),
    ("empty", lambda: PyDataElement(b"", []), {"data": b""}, None),
    ("byte 256", lambda: PyDataElement([1, 256], []), OverflowError, OVERFLOW),
    ("byte -1", lambda: PyDataElement([-1], []), OverflowError, OVERFLOW),
    ("byte beyond i64", lambda: PyDataElement([2**70], []), OverflowError, None),
    ("byte str item", lambda: PyDataElement(["a"], []), TypeError, None),
    # Item by item, like any other sequence: an int array's items above 255
    # overflow and a memoryview of such items does the same.
    ("memoryview of ints", lambda: PyDataElement(memoryview(array.array("i", [1, 300])), []),
     OverflowError, OVERFLOW),
    ("memoryview of small ints", lambda: PyDataElement(memoryview(array.array("i", [1, 2])), []),
     {"data": b"\x01\x02"}, None),
    ("memoryview of chars", lambda: PyDataElement(memoryview(b"ab").cast("c"), []), TypeError,
     None),
]


@pytest.mark.parametrize("what, build, expected, text", KIND_CASES, ids=[c[0] for c in KIND_CASES])
def test_parameter_kinds(what, build, expected, text):
    if isinstance(expected, dict):
        obj = build()
        for attr, value in expected.items():
            assert getattr(obj, attr) == value
        return
    with pytest.raises(expected) as e:
        build()
    assert type(e.value) is expected
    if text is not None:
        assert str(e.value) == text


# Failures whose class and text are the interpreter's or fixed keep both and
# name the argument in a note (shown under the message by tracebacks).
@pytest.mark.parametrize("build, exc, argument", [
    (lambda: PySpanTag(tag(), -1, 0), OverflowError, "start"),
    (lambda: PySpanTag(tag(), 0, 2**64), OverflowError, "end"),
    (lambda: tag(tag_type=2**31), OverflowError, "tag_type"),
    (lambda: tag(tag_type=2**64), OverflowError, "tag_type"),
    (lambda: tag(tag_type=7), ValueError, "tag_type"),
    (lambda: tag(hook_version=(1, 2)), ValueError, "hook_version"),
    (lambda: tag(value="\ud800"), UnicodeEncodeError, "value"),
    (lambda: PyDataElement([1, 256], []), OverflowError, "data"),
    (lambda: PyDataElement(memoryview(array.array("i", [1, 300])), []), OverflowError, "data"),
])
def test_value_faults_name_the_argument(build, exc, argument):
    with pytest.raises(exc) as e:
        build()
    assert type(e.value) is exc
    assert e.value.__notes__ == ["in argument '%s'" % argument]
    assert "argument" not in str(e.value)


def test_a_type_refusal_names_the_argument_in_its_text_only():
    with pytest.raises(TypeError) as e:
        PyDataElement(None, [])
    assert str(e.value) == "argument 'data': 'NoneType' object cannot be converted to 'Sequence'"
    assert not hasattr(e.value, "__notes__")


def test_released_memoryview_fails_like_the_item_path():
    view = memoryview(b"abc")
    view.release()
    with pytest.raises(ValueError):
        PyDataElement(view, [])


class Shrinking:
    """A sequence whose length changes while it is read, and whose items
    remove themselves from the backing list when converted."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        if i >= len(self.items):
            raise IndexError(i)
        item = self.items[i]
        if i == 0:
            self.items.append(Index(9))  # grows while read
        return item


class Vanishing:
    """An item whose __index__ drops the last outside reference to the
    sequence's other items."""

    def __init__(self, owner, n):
        self.owner, self.n = owner, n

    def __index__(self):
        self.owner.clear()
        return self.n


def test_user_sequences_that_change_while_read():
    element = PyDataElement(Shrinking([Index(1), Index(2)]), [])
    assert element.data[:2] == b"\x01\x02"
    items = []
    items.extend([Vanishing(items, 5), Index(6), Index(7)])
    element = PyDataElement(items, [])
    assert element.data == b"\x05\x06\x07"


# ---------------------------------------------------------------- attributes

ATTRIBUTE_CASES = [
    ("PyTag", "name", "new", "new"),
    ("PyTag", "tag_type", 4, 4),
    ("PyTag", "value", "", ""),
    ("PyTag", "source", "hook", "hook"),
    ("PyTag", "hook_version_major", -7, -7),
    ("PyTag", "hook_version_mid", 8, 8),
    ("PyTag", "hook_version_minor", 9, 9),
    ("PyColumnDefinition", "name", "col", "col"),
    ("PyColumnDefinition", "skip_classification", True, True),
    ("PySpanTag", "start", 5, 5),
    ("PySpanTag", "end", 2**64 - 1, 2**64 - 1),
    ("PyDataElement", "data", b"\x00\xff", b"\x00\xff"),
    ("PyDataElement", "data", [1, 2], b"\x01\x02"),
]


@pytest.mark.parametrize("cls, attr, value, read_back", ATTRIBUTE_CASES)
def test_attribute_assignment(cls, attr, value, read_back):
    obj = sample(cls)
    setattr(obj, attr, value)
    assert getattr(obj, attr) == read_back


@pytest.mark.parametrize("cls, attr, value, exc, text", [
    ("PyTag", "name", 5, TypeError, "'int' object cannot be converted to 'str'"),
    ("PyTag", "tag_type", 2**31, OverflowError, OVERFLOW),
    ("PyColumnDefinition", "skip_classification", 0, TypeError,
     "'int' object cannot be converted to 'bool'"),
    ("PyColumnDefinition", "tags", [1], TypeError, "'int' object cannot be converted to 'PyTag'"),
    ("PySpanTag", "tag", None, TypeError, "'NoneType' object cannot be converted to 'PyTag'"),
    ("PySpanTag", "start", -1, OverflowError, None),
    ("PyDataElement", "data", "ab", TypeError, "a str cannot be converted to a list of items"),
    ("PyDataElement", "data", [300], OverflowError, OVERFLOW),
])
def test_failed_assignment_leaves_the_object_unchanged(cls, attr, value, exc, text):
    obj = sample(cls)
    before = getattr(obj, attr)
    with pytest.raises(exc) as e:
        setattr(obj, attr, value)
    if text is not None:
        assert str(e.value) == text  # never the "argument '" prefix
    assert e.value.__notes__ == ["in attribute '%s'" % attr]
    after = getattr(obj, attr)
    assert type(after) is type(before)
    if not isinstance(before, (list, PyTag)):
        assert after == before


@pytest.mark.parametrize("cls, attr", [
    ("PyTag", "name"), ("PyTag", "hook_version_minor"), ("PyColumnDefinition", "tags"),
    ("PySpanTag", "tag"), ("PyDataElement", "data"), ("PyDataElement", "span_tags"),
])
def test_attributes_cannot_be_deleted(cls, attr):
    obj = sample(cls)
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(obj, attr)
    assert getattr(obj, attr) is not None


def test_nested_records_are_copies():
    t = tag(name="orig")
    column = PyColumnDefinition("c", [t], False)
    span = PySpanTag(t, 0, 1)
    t.name = "changed"
    assert column.tags[0].name == "orig" and span.tag.name == "orig"
    # What a read returns is a fresh value: changing it changes nothing.
    column.tags.append(tag())
    column.tags[0].name = "x"
    span.tag.name = "x"
    element = PyDataElement(b"ab", [span])
    element.span_tags[0].start = 9
    assert len(column.tags) == 1 and column.tags[0].name == "orig"
    assert span.tag.name == "orig"
    assert element.data == b"ab" and element.span_tags[0].start == 0
    # Assigning the whole attribute is the way to change a nested record.
    column.tags = [tag(name="a"), tag(name="b")]
    assert [x.name for x in column.tags] == ["a", "b"]


def documented_members(cls):
    """(name, member) of the class's own methods and attributes that help()
    shows: its descriptors, the interpreter's own slots left out."""
    kinds = ("getset_descriptor", "method_descriptor", "classmethod_descriptor")
    return [(name, member) for name, member in vars(cls).items()
            if type(member).__name__ in kinds and
            (not name.startswith("__") or name == "__reduce__")]


def test_the_module_every_class_method_and_attribute_have_docstrings():
    assert ve.__doc__ and "Args:" not in ve.__doc__ and "PySession" in ve.__doc__
    for name in ALL:
        cls = getattr(ve, name)
        assert cls.__doc__ and cls.__doc__.strip(), name
        for attr, member in documented_members(cls):
            assert member.__doc__ and member.__doc__.strip(), (name, attr)


def stub_docstrings():
    """The docstrings of the stub: "module", "Class", "Class.member"; an
    attribute's is the string that follows its annotation, a property's that
    of its getter, an overloaded method's that of its first overload."""
    tree = ast.parse(open(STUB).read())
    docs = {"module": ast.get_docstring(tree)}
    for node in tree.body:
        if not isinstance(node, ast.ClassDef):
            continue
        docs[node.name] = ast.get_docstring(node)
        body = node.body
        for item, after in zip(body, body[1:] + [None]):
            key = "%s.%s" % (node.name, getattr(item, "name", None))
            if isinstance(item, ast.FunctionDef):
                if ast.get_docstring(item) is not None:
                    docs.setdefault(key, ast.get_docstring(item))
            elif (isinstance(item, ast.AnnAssign) and isinstance(after, ast.Expr) and
                  isinstance(after.value, ast.Constant)):
                docs["%s.%s" % (node.name, item.target.id)] = inspect.cleandoc(after.value.value)
    return docs


def test_the_stub_carries_the_same_docstrings():
    stub = stub_docstrings()
    assert stub["module"] == inspect.cleandoc(ve.__doc__)
    for name in ALL:
        cls = getattr(ve, name)
        assert stub[name] == inspect.cleandoc(cls.__doc__), name
        for attr, member in documented_members(cls):
            assert stub.get("%s.%s" % (name, attr)) == inspect.cleandoc(member.__doc__), (
                name, attr)


# ---------------------------------------------------------------- TagType

TagType = ve.TagType


def test_tag_type_is_a_plain_enum_of_the_service_type_names():
    assert issubclass(TagType, enum.Enum) and not issubclass(TagType, int)
    assert (TagType.__module__, TagType.__qualname__) == ("virelantix_engine", "TagType")
    assert [(m.name, m.value) for m in TagType] == [
        ("UNARY", "unary"), ("STRING", "string"), ("NUMBER", "number"), ("BOOLEAN", "boolean"),
        ("DATE", "date")]
    assert TagType("date") is TagType.DATE
    # No member equals a code: each code means another type in one role.
    assert all(m != i for m in TagType for i in range(5))
    assert all(pickle.loads(pickle.dumps(m)) is m for m in TagType)
    assert "capsule" in TagType.__doc__


@pytest.mark.parametrize("member", list(TagType))
def test_a_member_reads_back_as_given_and_survives_every_copy(member):
    t = tag(tag_type=member)
    assert t.tag_type is member
    assert repr(t) == ("PyTag(name='t', tag_type=TagType.%s, value='v', source='s', "
                       "hook_version=(1, 2, 3))" % member.name)
    assert eval(repr(t), vars(ve)) == t
    for other in (pickle.loads(pickle.dumps(t)), copy.copy(t), copy.deepcopy(t),
                  PySpanTag(t, 0, 1).tag, PyColumnDefinition("c", [t]).tags[0]):
        assert other.tag_type is member and other == t and hash(other) == hash(t)


def test_a_member_and_a_code_are_different_tags():
    # TagType.STRING is code 1 as a column tag but code 0 as a capsule tag, so
    # it equals neither.
    assert tag(tag_type=TagType.STRING) != tag(tag_type=1)
    assert tag(tag_type=TagType.STRING) != tag(tag_type=0)
    assert tag(tag_type=TagType.STRING) != tag(tag_type=TagType.NUMBER)


def test_tag_type_assignment_takes_members_and_codes():
    t = tag(tag_type=3)
    t.tag_type = TagType.NUMBER
    assert t.tag_type is TagType.NUMBER
    t.tag_type = 4
    assert t.tag_type == 4 and type(t.tag_type) is int
    t.tag_type = TagType.UNARY
    # A failed assignment leaves the member.
    with pytest.raises(TypeError) as refused:
        t.tag_type = "unary"
    assert str(refused.value) == "'str' object cannot be converted to 'TagType'"
    with pytest.raises(ValueError, match="^tag_type 7 is not a tag type code"):
        t.tag_type = 7
    assert t.tag_type is TagType.UNARY


# (code, role, member)
FROM_CODE = [(0, "capsule", TagType.STRING), (1, "capsule", TagType.NUMBER),
             (2, "capsule", TagType.BOOLEAN), (3, "capsule", TagType.DATE),
             (4, "capsule", TagType.UNARY)]
FROM_CODE += [(code, role, member) for role in ("column", "span") for code, member in
              enumerate(TagType)]


@pytest.mark.parametrize("code, role, member", FROM_CODE)
def test_from_code_gives_the_member_of_a_roles_code(code, role, member):
    assert TagType.from_code(code, role) is member
    assert TagType.from_code(role=role, code=code) is member
    assert TagType.STRING.from_code(code, role) is member


@pytest.mark.parametrize("args, exc, text", [
    ((5, "column"), ValueError, "code 5 is not a tag type code (0 to 4)"),
    ((-1, "capsule"), ValueError, "code -1 is not a tag type code (0 to 4)"),
    ((1, "row"), ValueError, "role must be 'capsule', 'column' or 'span', not \"row\""),
    ((TagType.STRING, "column"), TypeError,
     "argument 'code': 'TagType' object cannot be converted to 'int'"),
    ((1, 0), TypeError, "argument 'role': 'int' object cannot be converted to 'str'"),
    ((1,), TypeError, "TagType.from_code() missing 1 required positional argument: 'role'"),
])
def test_from_code_refuses_what_no_role_codes(args, exc, text):
    with pytest.raises(exc) as e:
        TagType.from_code(*args)
    assert str(e.value) == text


def test_from_code_is_documented_in_the_stub():
    tree = ast.parse(open(STUB).read())
    (cls,) = [n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "TagType"]
    (method,) = [n for n in cls.body if isinstance(n, ast.FunctionDef) and n.name == "from_code"]
    assert ast.get_docstring(method) == inspect.cleandoc(TagType.from_code.__doc__)
    assert str(inspect.signature(TagType.from_code)) == "(code, role)"


# A tag that a read returns (role, code) against tags given the member or
# an int: equal where the tag written means the same type in that role.
ROUND_TRIP = [("capsule", 0, TagType.STRING, 0, 1), ("capsule", 4, TagType.UNARY, 4, 0),
              ("column", 1, TagType.STRING, 1, 0), ("span", 0, TagType.UNARY, 0, 4),
              ("column", 4, TagType.DATE, 4, 3)]


@pytest.mark.parametrize("role, code, member, same_int, other_int", ROUND_TRIP)
def test_a_tag_read_back_equals_the_tag_written(role, code, member, same_int, other_int):
    back = PyTag._in_role(role, "t", code, "v", "s", (1, 2, 3))
    assert back.tag_type == code and type(back.tag_type) is int
    assert repr(back) == repr(tag(tag_type=code))
    for written in (tag(tag_type=member), tag(tag_type=same_int)):
        assert back == written and written == back and hash(back) == hash(written)
        assert len({back, written}) == 1
    for other in (tag(tag_type=other_int), tag(tag_type=TagType.NUMBER), tag(name="u",
                                                                           tag_type=member)):
        assert back != other
    # A read-back tag of the other role with the same member is the same tag.
    other_role = "column" if role == "capsule" else "capsule"
    (other_code,) = [c for c in range(5) if TagType.from_code(c, other_role) is member]
    assert back == PyTag._in_role(other_role, "t", other_code, "v", "s", (1, 2, 3))
    # Copies keep the role, so they equal what the original equals.
    for duplicate in (pickle.loads(pickle.dumps(back)), copy.copy(back), copy.deepcopy(back),
                      PySpanTag(back, 0, 1).tag, PyColumnDefinition("c", [back]).tags[0]):
        assert duplicate == back and duplicate == tag(tag_type=member)
        assert duplicate.tag_type == code
    # A tag_type assigned replaces the role: the tag is then what was given.
    back.tag_type = code
    assert back == tag(tag_type=code) and back != tag(tag_type=member)


# ---------------------------------------------------------------- text forms and equality

TAG_REPR = "PyTag(name=\"it's\", tag_type=4, value='v\\n', source='s', hook_version=(1, -2, 3))"


@pytest.mark.parametrize("build, text", [
    (lambda: PyTag("it's", 4, "v\n", "s", (1, -2, 3)), TAG_REPR),
    (lambda: PyColumnDefinition("c", [PyTag("it's", 4, "v\n", "s", (1, -2, 3))], True),
     "PyColumnDefinition(name='c', tags=[%s], skip_classification=True)" % TAG_REPR),
    (lambda: PySpanTag(PyTag("it's", 4, "v\n", "s", (1, -2, 3)), 2**64 - 1, 0),
     "PySpanTag(tag=%s, start=18446744073709551615, end=0)" % TAG_REPR),
    (lambda: PyDataElement(b"a\x00", []), "PyDataElement(data=b'a\\x00', span_tags=[])"),
    (lambda: PyDataElement(b"xy" * 40, [PySpanTag(tag(), 0, 1)]),
     "PyDataElement(data=%r... (80 bytes in all), span_tags=[PySpanTag(tag=%r, start=0, end=1)])"
     % (b"xy" * 32, tag())),
])
def test_repr(build, text):
    assert repr(build()) == text


@pytest.mark.parametrize("cls", ["PyTag", "PyColumnDefinition", "PySpanTag"])
def test_repr_builds_an_equal_object(cls):
    obj = sample(cls)
    again = eval(repr(obj), vars(ve))
    assert repr(again) == repr(obj)
    assert again == obj and hash(again) == hash(obj)


# Each change of one field makes an unequal object.
TAG_CHANGES = [("name", "u"), ("tag_type", 2), ("value", "w"), ("source", "z"),
               ("hook_version_major", 9), ("hook_version_mid", 9), ("hook_version_minor", 9)]
COLUMN_CHANGES = [("name", "d"), ("tags", []), ("tags", [tag(value="other")]),
                  ("skip_classification", True)]
SPAN_CHANGES = [("tag", tag(value="other")), ("tag", tag(tag_type=ve.TagType.STRING)),
                ("start", 9), ("end", 9)]
CELL_CHANGES = [("data", b"other"), ("data", b""), ("span_tags", [PySpanTag(tag(), 0, 2)])]


@pytest.mark.parametrize("cls, attr, value", [("PyTag", a, v) for a, v in TAG_CHANGES] +
                         [("PyColumnDefinition", a, v) for a, v in COLUMN_CHANGES] +
                         [("PySpanTag", a, v) for a, v in SPAN_CHANGES] +
                         [("PyDataElement", a, v) for a, v in CELL_CHANGES])
def test_equality_and_hash_follow_every_field(cls, attr, value):
    a, b = sample(cls), sample(cls)
    assert a is not b and a == b and not a != b and hash(a) == hash(b)
    assert len({a, b}) == 1
    setattr(b, attr, value)
    assert a != b and not a == b
    assert len({a, b}) == 2


def test_equality_with_other_types():
    t = tag()
    assert t != ("t", 1, "v", "s", (1, 2, 3)) and t != PySpanTag(t, 0, 1).tag.name
    assert PyColumnDefinition("c", [], False) != tag(name="c")
    with pytest.raises(TypeError):
        t < tag()
    assert PySpanTag(t, 0, 1) != t and PyDataElement(b"t") != b"t"
    with pytest.raises(TypeError):
        PySpanTag(t, 0, 1) < PySpanTag(t, 0, 2)


# ---------------------------------------------------------------- pickling and copy

# Values at the edges of every field: the widest integers, text beyond ASCII,
# NUL bytes, nested records.
EDGE_TAG = PyTag("n\u00e9\U0001f600", 4, "", "s\x00", (2**31 - 1, -2**31, 0))
COPY_CASES = [
    ("tag", lambda: EDGE_TAG),
    ("column", lambda: PyColumnDefinition("c", [EDGE_TAG, tag()], True)),
    ("column without tags", lambda: PyColumnDefinition("", [], False)),
    ("span", lambda: PySpanTag(EDGE_TAG, 2**64 - 1, 0)),
    ("cell", lambda: PyDataElement(bytes(range(256)) * 3, [PySpanTag(tag(), 0, 1)] * 2)),
    ("empty cell", lambda: PyDataElement(b"", [])),
]
COPIES = [("pickle %d" % p, lambda o, p=p: pickle.loads(pickle.dumps(o, protocol=p)))
          for p in range(pickle.HIGHEST_PROTOCOL + 1)]
COPIES += [("copy", copy.copy), ("deepcopy", copy.deepcopy)]


@pytest.mark.parametrize("build", [c[1] for c in COPY_CASES], ids=[c[0] for c in COPY_CASES])
@pytest.mark.parametrize("how", [c[1] for c in COPIES], ids=[c[0] for c in COPIES])
def test_value_classes_pickle_and_copy_to_an_equal_value(build, how):
    original = build()
    duplicate = how(original)
    assert type(duplicate) is type(original) and duplicate is not original
    assert repr(duplicate) == repr(original)
    assert duplicate == original and hash(duplicate) == hash(original)


def test_a_copy_shares_nothing_with_its_original():
    cell = PyDataElement(b"abc", [PySpanTag(tag(), 0, 1)])
    for duplicate in (copy.copy(cell), copy.deepcopy(cell), pickle.loads(pickle.dumps(cell))):
        duplicate.data = b"changed"
        duplicate.span_tags[0].tag.name = "changed"
        spans = duplicate.span_tags
        spans[0].start = 9
        duplicate.span_tags = spans
        assert repr(cell) == repr(PyDataElement(b"abc", [PySpanTag(tag(), 0, 1)]))


def test_pickles_name_the_module_class():
    for _, build in COPY_CASES:
        assert b"virelantix_engine" in pickle.dumps(build(), protocol=2)
