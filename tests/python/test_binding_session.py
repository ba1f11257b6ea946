"""PySession and PySessionCapsule against the service double: writes and
reads through the session layer, the tag codings in both directions, every
policy decision, files and bytes, refused capsules, the exact RuntimeError
texts of failures, the borrow rule and a fork after a write."""

import collections
import copy
import gc
import os
import pathlib
import types
import multiprocessing
import pickle
import re
import socket
import sys

import pytest

from driver import TEST_API_KEY, ServiceDouble, fault, required_hook
from virelantix_engine import (BundleError, Error, IntegrityError, PyColumnDefinition,
                               PyDataElement, PySession, PySessionCapsule, PySpanTag, PyTag,
                               TagType)

DOMAIN = "dm-TestDomain1"
WRITE = "w"
READ = "r"
VERSION = (1, 0, 0)

# Column and span tags (capsule model coding) and capsule tags (service coding).
UNARY, STRING, NUMBER, BOOLEAN, DATE = 0, 1, 2, 3, 4
SERVICE_TYPES = ["string", "number", "boolean", "date", "unary"]


@pytest.fixture
def session(double):
    return PySession(DOMAIN)


def tag(name, tag_type=STRING, value="", source="test", hook_version=VERSION):
    return PyTag(name, tag_type, value, source, hook_version)


def cell(data, *spans):
    return PyDataElement(data if isinstance(data, bytes) else data.encode(), list(spans))


def whole(text, name, tag_type=STRING):
    """A cell whose whole text carries one span tag."""
    return cell(text, PySpanTag(tag(name, tag_type), 0, len(text.encode())))


COLUMNS = [PyColumnDefinition("name", [], False), PyColumnDefinition("city", [], False)]


def write(session, rows, columns=COLUMNS, capsule_tags=(), extra="extra text", path=None, **kw):
    return session.encapsulate(list(columns), rows, WRITE, path, list(capsule_tags), extra, **kw)


def read(session, bundle, params=None, context=READ):
    capsule, refused = session.open_capsule(None, bundle, context)
    return capsule.read_all_with_tags(params or {})


def service_operations(double):
    """The service operations the double received, by path tail."""
    return [r["path"].rsplit("/", 1)[-1] for r in double.requests()]


# ---------------------------------------------------------------- writing and reading

def test_write_to_bytes_and_read_back(session, double):
    rows = [[cell("Ann"), cell("Lyon")], [cell(b"\x00\xff"), cell(b"")]]
    bundle, ids = write(session, rows)
    assert type(bundle) is bytes and len(ids) >= 2
    assert all(i.startswith("ca-") and len(i) == 25 for i in ids)
    capsule, refused = session.open_capsule(None, bundle, READ)
    assert type(capsule) is PySessionCapsule and refused == []
    names, column_tags, data, extra = capsule.read_all({})
    assert names == ["name", "city"] and column_tags == [[], []]
    assert data == [[b"Ann", b"Lyon"], [b"\x00\xff", b""]]
    assert all(type(c) is bytes for row in data for c in row)
    assert extra == "extra text"
    # capsule_ids lists the data capsules only, never the extras capsule.
    assert capsule.capsule_ids() == ids[1:]
    assert capsule.domain_id() == DOMAIN


class Rows(collections.abc.Sequence):
    """A sequence that is neither a list nor a tuple."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


# Neighbouring span tags that differ in one field each, then the first again.
NEIGHBOURS = [tag("k", STRING, "v"), tag("k", STRING, "v"), tag("k", STRING, "w"),
              tag("k", STRING, "w", "other"), tag("k", STRING, "w", "other", (1, 0, 1)),
              tag("k", NUMBER, "w", "other", (1, 0, 1)), tag("j", NUMBER, "w", "other", (1, 0, 1)),
              tag("k", STRING, "v")]


def tag_key(t):
    return (t.name, t.tag_type, t.value, t.source,
            (t.hook_version_major, t.hook_version_mid, t.hook_version_minor))


@pytest.mark.parametrize("outer, inner", [(list, list), (tuple, tuple), (list, tuple),
                                          (Rows, Rows), (tuple, Rows)])
def test_rows_of_any_sequence_keep_each_cells_span_tags(session, outer, inner):
    # Row i: cell a tagged with tag i, cell b with tag i and tag i - 1.
    given = []
    for i, t in enumerate(NEIGHBOURS):
        before = NEIGHBOURS[i - 1]
        given.append([[(t, 0, 1)], [(t, 1, 2), (before, 0, 2)]])
    rows = outer(inner(cell("c%d" % i, *[PySpanTag(t, a, b) for t, a, b in spans])
                       for spans in row) for i, row in enumerate(given))
    bundle, _ = write(session, rows)
    _, _, _, data, spans, _ = read(session, bundle)
    assert data == [[b"c%d" % i] * 2 for i in range(len(NEIGHBOURS))]
    # A read cuts spans where tags begin and end: each cell's set of tags.
    assert [[{tag_key(s.tag) for s in c} for c in row] for row in spans] == \
        [[{tag_key(t) for t, _, _ in c} for c in row] for row in given]


def test_write_to_a_file_replaces_it(session, tmp_path):
    path = tmp_path / "bundle.bin"
    path.write_bytes(b"old contents that must go")
    path.chmod(0o600)
    bundle, ids = write(session, [[cell("Ann"), cell("Lyon")]], path=str(path))
    assert bundle is None and len(ids) >= 2
    assert path.stat().st_mode & 0o777 == 0o600  # the replaced file's mode
    capsule, refused = session.open_capsule(str(path), None, READ)
    assert capsule.read_all({})[2] == [[b"Ann", b"Lyon"]]
    # A path wins over bytes, which are then not looked at.
    capsule, _ = session.open_capsule(str(path), b"not a bundle", READ)
    assert capsule.read_all({})[2] == [[b"Ann", b"Lyon"]]


@pytest.mark.parametrize("form", ["bytes", "bytearray", "list", "memoryview"])
def test_open_from_every_byte_form(session, form):
    bundle, _ = write(session, [[cell("Ann"), cell("Lyon")]])
    data = {"bytes": bundle, "bytearray": bytearray(bundle), "list": list(bundle),
            "memoryview": memoryview(bundle)}[form]
    capsule, _ = session.open_capsule(None, data, READ)
    assert capsule.read_all({})[2] == [[b"Ann", b"Lyon"]]


def test_a_bundle_opened_from_bytes_is_held_not_copied_and_never_changed(session, double):
    bundle, _ = write(session, [[cell("Ann"), cell("Lyon")]])
    as_written = bytes(bytearray(bundle))
    before = sys.getrefcount(bundle)
    # A failed open lets go of the bytes it looked at.
    with pytest.raises(RuntimeError):
        session.open_capsule(None, bundle[:-40], READ)
    double.script([fault("domain_open_capsule", {"status": 500})])
    with pytest.raises(Exception):
        session.open_capsule(None, bundle, READ)
    assert sys.getrefcount(bundle) == before
    capsule, _ = session.open_capsule(None, bundle, READ)
    assert sys.getrefcount(bundle) == before + 1  # the capsule holds it: no copy
    for _ in range(2):
        assert capsule.read_all({})[2] == [[b"Ann", b"Lyon"]]
    assert bundle == as_written
    del capsule
    gc.collect()
    assert sys.getrefcount(bundle) == before


@pytest.mark.parametrize("extra", ["", "extra text", "na\u00efve \u2603 \U0001d11e\nline 2"])
def test_both_reads_return_the_extra_text(session, extra):
    bundle, _ = write(session, [[cell("Ann"), cell("Lyon")]], extra=extra)
    capsule, _ = session.open_capsule(None, bundle, READ)
    assert capsule.read_all({})[3] == extra
    with_tags = capsule.read_all_with_tags({})
    assert len(with_tags) == 6 and type(with_tags[5]) is str and with_tags[5] == extra


def test_empty_table_is_written_without_rows(session):
    bundle, ids = write(session, [])
    names, _, data, extra = session.open_capsule(None, bundle, READ)[0].read_all({})
    assert names == ["name", "city"] and data == [] and extra == "extra text"


def test_read_twice_reports_twice_and_outlives_the_session(session, double):
    bundle, _ = write(session, [[cell("Ann"), cell("Lyon")]])
    capsule, _ = session.open_capsule(None, bundle, READ)
    first = capsule.read_all({})
    del session
    gc.collect()
    assert capsule.read_all({}) == first
    assert len(double.access_log()) == 2


# ---------------------------------------------------------------- policy decisions

# (decision, rows written, read parameters, rows read back). The demo policy:
# "embargo" refuses the capsule, "restricted" drops the record, "person" is
# redacted unless the purpose is "support".
DECISIONS = [
    ("Allow", [[cell("Ann"), cell("Lyon")]], {}, [[b"Ann", b"Lyon"]]),
    ("Redact", [[whole("Ann", "person"), cell("Lyon")]], {}, [[b"{redacted}", b"Lyon"]]),
    ("Redact part", [[cell("Dr Ann Lee", PySpanTag(tag("person"), 3, 6)), cell("Lyon")]], {},
     [[b"Dr {redacted} Lee", b"Lyon"]]),
    ("Allow by purpose", [[whole("Ann", "person"), cell("Lyon")]], {"purpose": "support"},
     [[b"Ann", b"Lyon"]]),
    ("DenyRecord", [[cell("Ann"), cell("Lyon")], [cell("Bob"), whole("Oslo", "restricted")]], {},
     [[b"Ann", b"Lyon"]]),
]


@pytest.mark.parametrize("what, rows, params, expected", DECISIONS, ids=[d[0] for d in DECISIONS])
def test_policy_decisions(session, double, what, rows, params, expected):
    bundle, _ = write(session, rows)
    _, _, _, data, _, _ = read(session, bundle, params)
    assert data == expected
    entry = double.access_log()[-1]["entry"]
    assert entry["operation"] == "read"
    assert entry["readInfo"]["parameters"] == params


def test_deny_capsule_raises_and_leaves_the_object_readable(session, double):
    bundle, _ = write(session, [[cell("Ann"), whole("Lyon", "embargo")]])
    capsule, _ = session.open_capsule(None, bundle, READ)
    with pytest.raises(RuntimeError) as e:
        capsule.read_all({})
    assert str(e.value) == 'CapsuleError("policy denied access to capsule")'
    with pytest.raises(RuntimeError):
        capsule.read_all_with_tags({})


def test_tagging_hook_spans_reach_the_reader(session, double):
    double.set_write_context(WRITE, {"requiredHooks": [required_hook("people")]})
    double.set_hook("people", words={"Ann": {"name": "person"}})
    bundle, _ = write(session, [[cell("Hi Ann!"), cell("Lyon")]])
    _, _, _, data, spans, extra = read(session, bundle)
    assert data == [[b"Hi {redacted}!", b"Lyon"]] and extra == "extra text"
    # The hook put the matched text in the tag's value: over the hidden
    # stretch the value is hidden too, the rest of the tag is as written.
    (span,) = spans[0][0]
    assert (span.tag.name, span.tag.value, span.start, span.end) == ("person", "{redacted}", 3, 13)
    (logged,) = double.access_log()[-1]["entry"]["readInfo"]["redactedTags"]["uniqueTags"]
    assert (logged["tag"]["name"], logged["tag"]["value"]) == ("person", "Ann")
    assert logged["tag"]["source"] == span.tag.source
    _, _, _, data, spans, _ = read(session, bundle, {"purpose": "support"})
    assert data == [[b"Hi Ann!", b"Lyon"]]
    (span,) = spans[0][0]
    assert (span.tag.name, span.tag.value, span.start, span.end) == ("person", "Ann", 3, 6)


# ---------------------------------------------------------------- tag codings

# (tag_type given, service type in the seal report, tag_type read back)
CAPSULE_CODING = [(0, "string", 0), (1, "number", 1), (2, "boolean", 2), (3, "date", 3),
                  (4, "unary", 4)]
# (tag_type given, tag_type read back) for column and span tags
CAPSULE_MODEL_CODING = [(0, 0), (1, 1), (2, 2), (3, 3), (4, 4)]


def test_capsule_tags_use_the_service_coding(session, double):
    tags = [tag("t%d" % i, code, "v%d" % i, "src", (1, 0, 12)) for i, (code, _, _) in
            enumerate(CAPSULE_CODING)]
    bundle, _ = write(session, [[cell("a"), cell("b")]], capsule_tags=tags)
    sent = double.seals()[-1]["report"]["capsuleTags"]
    assert [t["type"] for t in sent] == [c[1] for c in CAPSULE_CODING]
    assert all(t["hook_version"] == "1.0.12" for t in sent)
    capsule_tags = read(session, bundle)[0]
    got = {t.name: t for t in capsule_tags}
    for i, (_, _, back) in enumerate(CAPSULE_CODING):
        t = got["t%d" % i]
        assert (t.tag_type, t.value, t.source) == (back, "v%d" % i, "src")
        assert (t.hook_version_major, t.hook_version_mid, t.hook_version_minor) == (1, 0, 12)


@pytest.mark.parametrize("numbers, text", [((1, 0, 12), "1.0.12"), ((-1, 2, 3), "-1.2.3"),
                                           ((2**31 - 1, 0, -2**31), "2147483647.0.-2147483648")])
def test_capsule_tag_hook_version_text(session, double, numbers, text):
    write(session, [[cell("a"), cell("b")]], capsule_tags=[tag("t", 0, "v", "s", numbers)])
    assert double.seals()[-1]["report"]["capsuleTags"][0]["hook_version"] == text


def test_column_and_span_tags_use_the_capsule_model_coding(session):
    columns = [PyColumnDefinition("c%d" % i, [tag("k", code, "v", "s", (-1, 2, 3))], False)
               for i, (code, _) in enumerate(CAPSULE_MODEL_CODING)]
    row = [cell("x", PySpanTag(tag("k", code), 0, 1)) for code, _ in CAPSULE_MODEL_CODING]
    bundle, _ = write(session, [row], columns=columns)
    _, names, column_tags, _, spans, _ = read(session, bundle)
    assert names == [c.name for c in columns]
    for i, (_, back) in enumerate(CAPSULE_MODEL_CODING):
        (t,) = column_tags[i]
        assert (t.name, t.tag_type, t.value, t.source) == ("k", back, "v", "s")
        assert (t.hook_version_major, t.hook_version_mid, t.hook_version_minor) == (-1, 2, 3)
        # The cell's own span tag (value ""); the column's tags come back on
        # the cell too.
        assert [s.tag.tag_type for s in spans[0][i] if s.tag.value == ""] == [back]


# (member, service type in the seal report, capsule tag's tag_type read back,
#  column or span tag's tag_type read back)
MEMBERS = [(TagType.UNARY, "unary", 4, 0), (TagType.STRING, "string", 0, 1),
           (TagType.NUMBER, "number", 1, 2), (TagType.BOOLEAN, "boolean", 2, 3),
           (TagType.DATE, "date", 3, 4)]


def test_a_tag_type_member_means_its_type_in_both_roles(session, double):
    capsule_tags = [tag("c%d" % i, m) for i, (m, _, _, _) in enumerate(MEMBERS)]
    columns = [PyColumnDefinition("k%d" % i, [tag("col%d" % i, m, "v")])
               for i, (m, _, _, _) in enumerate(MEMBERS)]
    row = [cell("x", PySpanTag(tag("span%d" % i, m), 0, 1)) for i, (m, _, _, _) in
           enumerate(MEMBERS)]
    bundle, _ = write(session, [row], columns=columns, capsule_tags=capsule_tags)

    report = double.seals()[-1]["report"]
    assert [t["type"] for t in report["capsuleTags"]] == [m[1] for m in MEMBERS]
    span_types = {t["tag"]["name"]: t["tag"]["type"] for t in report["spanTags"]["uniqueTags"]}
    for i, (_, service_type, _, _) in enumerate(MEMBERS):
        assert span_types["span%d" % i] == service_type

    # Read back, each role gives its own code of the same type.
    got_capsule_tags, _, column_tags, _, spans, _ = read(session, bundle)
    assert [t.tag_type for t in got_capsule_tags] == [m[2] for m in MEMBERS]
    assert [c[0].tag_type for c in column_tags] == [m[3] for m in MEMBERS]
    for i, (_, _, _, back) in enumerate(MEMBERS):
        assert [s.tag.tag_type for s in spans[0][i] if s.tag.name == "span%d" % i] == [back]


@pytest.mark.parametrize("given", ["members", "codes"])
def test_tags_read_back_equal_the_tags_written(session, given):
    """Every role's tags come back equal to what was written, given as members
    or as the codes of their role, and their codes name the same members."""
    members = list(TagType)
    if given == "members":
        capsule_types = column_types = members
    else:
        capsule_types = [SERVICE_TYPES.index(m.value) for m in members]
        column_types = list(range(5))
    capsule_tags = [tag("c%d" % i, t, "v") for i, t in enumerate(capsule_types)]
    columns = [PyColumnDefinition("k%d" % i, [tag("col%d" % i, t, "v")])
               for i, t in enumerate(column_types)]
    spans = [PySpanTag(tag("span%d" % i, t), 0, 1) for i, t in enumerate(column_types)]
    bundle, _ = write(session, [[cell("x", s) for s in spans]], columns=columns,
                      capsule_tags=capsule_tags)
    got_capsule_tags, names, column_tags, _, got_spans, _ = read(session, bundle)
    assert got_capsule_tags == capsule_tags
    assert [PyColumnDefinition(n, t) for n, t in zip(names, column_tags)] == columns
    for i, span in enumerate(spans):
        assert span in got_spans[0][i]
    assert [TagType.from_code(t.tag_type, "capsule") for t in got_capsule_tags] == members
    assert [TagType.from_code(t[0].tag_type, "column") for t in column_tags] == members
    assert [TagType.from_code(s.tag.tag_type, "span") for s in
            [next(x for x in got_spans[0][i] if x.tag.name == "span%d" % i)
             for i in range(5)]] == members
    # As set members and dict keys too.
    assert set(got_capsule_tags) == set(capsule_tags)


# ---------------------------------------------------------------- argument failures

ROW = [[PyDataElement(b"a", []), PyDataElement(b"b", [])]]


@pytest.mark.parametrize("call, exc, text", [
    (lambda s: s.encapsulate(COLUMNS, ROW, WRITE, None, [], "x", None, None, 9), TypeError,
     "PySession.encapsulate() takes from 3 to 8 positional arguments but 9 were given"),
    (lambda s: s.encapsulate(COLUMNS, ROW), TypeError,
     "PySession.encapsulate() missing 1 required positional argument: 'write_context_name'"),
    (lambda s: s.encapsulate(COLUMNS, ROW, WRITE, None, [], "x", create_subdomains=1), TypeError,
     "argument 'create_subdomains': 'int' object cannot be converted to 'bool'"),
    (lambda s: s.encapsulate(COLUMNS, ROW, WRITE, 5, [], "x"), TypeError,
     "argument 'path': 'int' object cannot be converted to 'str'"),
    (lambda s: s.encapsulate(COLUMNS, [[1, 2]], WRITE, None, [], "x"), TypeError,
     "argument 'data_elems': 'int' object cannot be converted to 'PyDataElement'"),
    (lambda s: s.encapsulate(COLUMNS, [[PyDataElement(b"a", [])], ROW[0]], WRITE, None, [], "x"),
     Error, "Column length inconsistency in data: column length inconsistency"),
    (lambda s: s.encapsulate(COLUMNS + [COLUMNS[0]], ROW, WRITE, None, [], "x"), Error,
     "found 2 data columns and 3 column definitions"),
    # Input that the session refuses before its first service call.
    (lambda s: write(s, ROW, subdomain_from="nowhere"), Error,
     'CapsuleError("column nowhere does not exist")'),
    (lambda s: write(s, [[cell("a"), cell("north")], [cell("b"), cell(b"\xff")]],
                     subdomain_from="city"), Error,
     'CapsuleError("malformed nickname in tail: could not convert nickname to UTF-8.")'),
    (lambda s: write(s, ROW, path="/no-such-folder/b.bin"), BundleError,
     'CapsuleError("Failed to save bundle to file: failed file IO operation: '
     'No such file or directory (file \'/no-such-folder/b.bin\')")'),
    (lambda s: s.open_capsule(None, None, READ), TypeError,
     "either 'path' or 'data' must be provided"),
    (lambda s: s.open_capsule(read_context_name=READ), TypeError,
     "either 'path' or 'data' must be provided"),
    (lambda s: s.open_capsule(None, [1, 256], READ), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda s: s.open_capsule(None, "text", READ), TypeError,
     "argument 'data': a str cannot be converted to a list of items"),
    (lambda s: s.open_capsule(None, b"", READ, 4), TypeError,
     "PySession.open_capsule() takes from 1 to 3 positional arguments but 4 were given"),
    (lambda s: s.open_capsule(path=None, data=b""), TypeError,
     "PySession.open_capsule() missing 1 required positional argument: 'read_context_name'"),
    (lambda s: s.open_capsule(data=b""), TypeError,
     "PySession.open_capsule() missing 1 required positional argument: 'read_context_name'"),
])
def test_failures_before_the_service(session, double, call, exc, text):
    before = len(double.requests())
    with pytest.raises(exc) as e:
        call(session)
    assert type(e.value) is exc and str(e.value) == text
    # Nothing reached the service, and the session serves the next call.
    assert len(double.requests()) == before
    assert write(session, [[cell("a"), cell("b")]])[0]


def test_repr_names_the_domain_and_no_secret(session, double):
    bundle, _ = write(session, [[cell("a"), cell("b")]])
    capsule, _ = session.open_capsule(None, bundle, READ)
    assert repr(session) == "<virelantix_engine.PySession domain_id='%s'>" % DOMAIN
    assert repr(capsule) == "<virelantix_engine.PySessionCapsule domain_id='%s'>" % DOMAIN


def test_a_method_names_the_argument_of_a_value_fault(session):
    with pytest.raises(OverflowError) as e:
        session.open_capsule(None, [1, 256], READ)
    assert e.value.__notes__ == ["in argument 'data'"]


@pytest.mark.parametrize("params, exc, text", [
    ([("a", "b")], TypeError, "argument 'read_parameters': 'list' object cannot be converted "
                              "to 'dict'"),
    ({"a": 1}, TypeError, "argument 'read_parameters': 'int' object cannot be converted to 'str'"),
    ({1: "a"}, TypeError, "argument 'read_parameters': 'int' object cannot be converted to 'str'"),
    ({"a": "\ud800"}, UnicodeEncodeError, None),
])
def test_read_parameter_failures(session, params, exc, text):
    bundle, _ = write(session, [[cell("a"), cell("b")]])
    capsule, _ = session.open_capsule(None, bundle, READ)
    for method in (capsule.read_all, capsule.read_all_with_tags, capsule.read_arrow):
        with pytest.raises(exc) as e:
            method(params)
        assert type(e.value) is exc
        if text is not None:
            assert str(e.value) == text
    with pytest.raises(TypeError):
        capsule.capsule_ids(1)
    assert capsule.read_all(read_parameters={})[2] == [[b"a", b"b"]]


# ---------------------------------------------------------------- session failures

def test_session_creation_failures(double, monkeypatch):
    monkeypatch.delenv("VIRELANTIX_API_KEY")
    with pytest.raises(RuntimeError) as e:
        PySession(DOMAIN)
    assert str(e.value) == ('CapsuleError("failed to load VIRELANTIX_API_KEY: '
                            'environment variable not found")')
    monkeypatch.setenv("VIRELANTIX_API_KEY", "wrong-key")
    with pytest.raises(RuntimeError) as e:
        PySession(DOMAIN)
    assert str(e.value) == ('APIError("Domain auth error, code: 401 Unauthorized, content: '
                            '{\\"message\\":\\"invalid API key\\"}, url: %s/v1")'
                            % double.origin)


def test_every_thread_count_reads_what_one_thread_reads(double, monkeypatch):
    rows = [[whole("row %d" % i, "pii" if i % 3 else "secret"), cell("b%d" % i)]
            for i in range(5000)]
    results = []
    for threads in ["1", "4"]:
        monkeypatch.setenv("VIRELANTIX_THREADS", threads)
        session = PySession(DOMAIN)
        bundle, _ = write(session, rows)
        capsule, _ = session.open_capsule(None, bundle, READ)
        results.append(capsule.read_all_with_tags({}))
    assert results[0] == results[1] and repr(results[0]) == repr(results[1])
    assert len(results[0][3]) == 5000


def test_a_large_list_table_is_written_as_one_thread_writes_it(double, monkeypatch):
    # Megabytes of cells, copied in parts when there are threads: tags first
    # met late in the table, cells with two spans, none or no bytes, rows
    # given as tuples and as lists.
    def row(i):
        text = ("%05d" % i) * (60 + i % 50)
        spans = [PySpanTag(tag("t%d" % (i // 700), value=str(i % 3)), 0, 5)] if i % 4 else []
        if i % 7 == 0:
            spans.append(PySpanTag(tag("late", value=str(i // 1500)), 2, len(text)))
        first = cell(text, *spans)
        return (first, cell(b"")) if i % 2 else [first, whole("c%d" % i, "pii")]
    rows = [row(i) for i in range(6000)]
    results = []
    for threads in ["1", "4"]:
        monkeypatch.setenv("VIRELANTIX_THREADS", threads)
        session = PySession(DOMAIN)
        bundle, _ = write(session, rows)
        summary = double.seals()[-1]["report"]["spanTags"]
        results.append((repr(read(session, bundle)), summary))
    assert results[0] == results[1]
    assert len(results[0][1]["uniqueTags"]) > 20


@pytest.mark.parametrize("threads", ["1", "4"])
@pytest.mark.parametrize("faults, text", [
    # (row, what stands there): the first fault in reading order is raised.
    ([(1, [ROW[0][0], 7]), (3, 5)], "'int' object cannot be converted to 'PyDataElement'"),
    ([(1, 5), (3, [ROW[0][0], 7])], "'int' object cannot be converted to 'Sequence'"),
    ([(70000, ("a", ROW[0][1])), (90000, [7, 7])],
     "'str' object cannot be converted to 'PyDataElement'"),
    ([(70000, [ROW[0][0], 7.5]), (90000, 5)],
     "'float' object cannot be converted to 'PyDataElement'"),
    ([(90000, 5), (99999, [7, 7])], "'int' object cannot be converted to 'Sequence'"),
])
def test_a_table_with_several_faults_raises_the_first(double, monkeypatch, threads, faults, text):
    monkeypatch.setenv("VIRELANTIX_THREADS", threads)
    session = PySession(DOMAIN)
    rows = [ROW[0]] * 100000
    for at, row in faults:
        rows[at] = row
    with pytest.raises(TypeError) as e:
        write(session, rows)
    assert str(e.value) == "argument 'data_elems': " + text
    assert double.capsules() == []


def test_a_threads_setting_that_is_no_count_fails_the_session(double, monkeypatch):
    for value in ["0", "257", "many"]:
        monkeypatch.setenv("VIRELANTIX_THREADS", value)
        with pytest.raises(RuntimeError) as e:
            PySession(DOMAIN)
        assert str(e.value) == ('CapsuleError("failed to load VIRELANTIX_THREADS: expected a '
                                'whole number from 1 to 256, got \'%s\'")' % value)


@pytest.mark.parametrize("domain_id", ["not-a-domain", "dm-short", "dm-TestDomain12",
                                       "dm-TestDomainl", "dm-TestDomain0", "DM-TestDomain1", ""])
def test_a_domain_id_that_no_bundle_can_hold_fails_at_construction(double, monkeypatch,
                                                                  domain_id):
    # Before the environment is read or the service asked: no key is needed.
    monkeypatch.delenv("VIRELANTIX_API_KEY")
    before = len(double.requests())
    with pytest.raises(ValueError) as e:
        PySession(domain_id)
    assert str(e.value) == (
        'invalid domain_id "%s": a domain id is "dm-" followed by 11 characters of the base58 '
        'alphabet (digits and letters without 0, O, I and l)' % domain_id)
    assert e.value.__notes__ == ["in argument 'domain_id'"]
    with pytest.raises(ValueError):
        PySession._from_settings(domain_id, double.origin)
    assert len(double.requests()) == before


def test_session_failure_text_is_escaped(double):
    body = 'say "hi"\\now\nit\'s'
    double.script(fault("domain_authenticate", {"status": 500, "body": body}))
    with pytest.raises(RuntimeError) as e:
        PySession(DOMAIN)
    assert 'say \\"hi\\"\\\\now\\nit\'s' in str(e.value)


@pytest.mark.parametrize("what, exc", [
    ("a caller value that names no column", RuntimeError),
    ("a service body of control bytes", RuntimeError),
    ("a keyword name", TypeError),
])
def test_messages_stay_within_the_limit_whatever_they_quote(session, double, what, exc):
    rows = [[cell("a"), cell("b")]]
    with pytest.raises(exc) as e:
        if what == "a caller value that names no column":
            write(session, rows, subdomain_from="c" * 1_000_000)
        elif what == "a service body of control bytes":
            double.script(fault("domain_seal_capsule", {"status": 400, "body": "\x01" * 100_000}))
            write(session, rows)
        else:
            session.encapsulate(**{"k" * 1_000_000: 1})
    text = str(e.value)
    marker = re.search(r"\.\.\. \(\d+ bytes in all\)", text)
    assert marker, text[:200]
    assert len(text.encode()) <= 4096 + len(marker.group(0))


def test_write_failure_text(session, double):
    double.script(fault("domain_create_capsule", {"status": 404, "json": {"message": "no"}}))
    with pytest.raises(RuntimeError) as e:
        write(session, [[cell("a"), cell("b")]])
    assert str(e.value).endswith('("failed to create capsule: error in response: '
                                 'status code 404 Not Found")')
    assert write(session, [[cell("a"), cell("b")]])[0]  # usable after a failure


@pytest.mark.parametrize("data, text", [
    (b"", 'StreamReadFailure("Failed to read bundle from bytes '),
    (b"\x00" * 16, 'StreamReadFailure("Failed to read bundle from bytes '),
])
def test_unreadable_bundles(session, data, text):
    with pytest.raises(RuntimeError) as e:
        session.open_capsule(None, data, READ)
    assert str(e.value).startswith(text)


def test_unreadable_bundle_file(session, tmp_path):
    path = tmp_path / "missing.bin"
    with pytest.raises(RuntimeError) as e:
        session.open_capsule(str(path), None, READ)
    assert str(e.value).startswith('StreamReadFailure("Failed to read bundle from disk ')


# (how the opened file changes, the read that then fails)
CHANGED_FILES = [(change, method) for change in ("flip a ciphertext byte", "cut short")
                 for method in ("read_all", "read_all_with_tags")]


@pytest.mark.parametrize("change, method", CHANGED_FILES)
def test_a_bundle_file_changed_after_it_was_opened_fails_the_read(session, tmp_path, change,
                                                                   method):
    path = tmp_path / "bundle.bin"
    rows = [[cell("name-%d" % i), cell("city-%d" % i)] for i in range(500)]
    write(session, rows, path=str(path))
    capsule, _ = session.open_capsule(str(path), None, READ)
    assert capsule.read_all({})[2] == [[b"name-%d" % i, b"city-%d" % i] for i in range(500)]
    # The file ends with the last capsule's ciphertext.
    size = path.stat().st_size
    with open(path, "r+b") as f:
        if change == "cut short":
            f.truncate(size - 100)
        else:
            f.seek(size - 100)
            byte = f.read(1)
            f.seek(size - 100)
            f.write(bytes([byte[0] ^ 0x20]))
    result = None
    with pytest.raises(IntegrityError) as e:
        result = getattr(capsule, method)({})
    assert result is None
    assert str(e.value).startswith('CapsuleError("Failed to unseal capsule: '), str(e.value)


def test_refused_capsules(session, double):
    """Rows spread over two peer domains make two data capsules; the service
    refuses one of them."""
    double.set_peers({"north": "dm-NorthPeer11", "south": "dm-SouthPeer11"})
    columns = [PyColumnDefinition("region", [], False), PyColumnDefinition("v", [], False)]
    rows = [[cell("north"), cell("1")], [cell("south"), cell("2")]]
    bundle, ids = write(session, rows, columns=columns, subdomain_from="region")
    assert len(ids) == 3
    double.refuse(ids[2], 401)
    capsule, refused = session.open_capsule(None, bundle, READ)
    assert refused == [ids[2]]
    assert capsule.capsule_ids() == [ids[1]]
    assert capsule.domain_id() == DOMAIN
    assert capsule.read_all({})[2] == [[b"north", b"1"]]
    double.refuse(ids[1], 401)
    with pytest.raises(RuntimeError) as e:
        session.open_capsule(None, bundle, READ)
    assert str(e.value) == 'CapsuleError("No capsules were unsealed (access denied?)")'


# ---------------------------------------------------------------- borrowing and processes

class Reentrant:
    """A row sequence whose reading calls back into the same session."""

    def __init__(self, session, row):
        self.session, self.row, self.inner = session, row, None

    def __len__(self):
        return 1

    def __getitem__(self, i):
        if i > 0:
            raise IndexError(i)
        try:
            self.session.open_capsule(None, b"", READ)
        except RuntimeError as e:
            self.inner = str(e)
        return self.row


def test_reentering_a_session_is_refused(session):
    rows = Reentrant(session, [cell("a"), cell("b")])
    bundle, _ = write(session, rows)
    assert rows.inner == "Already borrowed"
    assert session.open_capsule(None, bundle, READ)[0].read_all({})[2] == [[b"a", b"b"]]


def _child(session, queue):
    try:
        bundle, ids = write(session, [[cell("child"), cell("Oslo")]])
        capsule, _ = session.open_capsule(None, bundle, READ)
        queue.put(("ok", capsule.read_all({})[2], len(ids)))
    except BaseException as e:  # reported to the parent
        queue.put(("error", repr(e), 0))


def test_fork_after_a_write(session, double):
    """The parent writes and reads (so the policy compiler has run in it),
    then forks; the child writes and reads with the inherited session."""
    bundle, _ = write(session, [[cell("parent"), cell("Lyon")]])
    assert read(session, bundle)[3] == [[b"parent", b"Lyon"]]
    context = multiprocessing.get_context("fork")
    queue = context.Queue()
    child = context.Process(target=_child, args=(session, queue))
    child.start()
    result = queue.get(timeout=60)
    child.join(timeout=60)
    assert result[0] == "ok", result
    assert result[1] == [[b"child", b"Oslo"]] and result[2] >= 2
    assert child.exitcode == 0
    # The parent's session still works.
    bundle, _ = write(session, [[cell("again"), cell("Rome")]])
    assert read(session, bundle)[3] == [[b"again", b"Rome"]]


# ---------------------------------------------------------------- pickling a session

def _write_from_pickle(blob):
    """Runs in a spawned process: unpickles the session and writes and reads
    with it (it authenticates from this process's environment)."""
    session = pickle.loads(blob)
    bundle, ids = write(session, [[cell("spawned"), cell("Oslo")]])
    capsule, _ = session.open_capsule(None, bundle, READ)
    return repr(session), capsule.read_all({})[2], len(ids)


def test_a_session_pickles_as_its_settings_into_a_spawned_process(session, double):
    blob = pickle.dumps(session)
    tokens = [t["token"] for t in double.tokens()]
    assert tokens
    for secret in [TEST_API_KEY] + tokens:
        assert secret.encode() not in blob
    assert DOMAIN.encode() in blob and double.origin.encode() in blob
    context = multiprocessing.get_context("spawn")
    with context.Pool(1) as pool:
        text, rows, count = pool.apply(_write_from_pickle, (blob,))
    assert text == repr(session)
    assert rows == [[b"spawned", b"Oslo"]] and count >= 2
    # The spawned process authenticated for itself: one more token.
    assert len(double.tokens()) == len(tokens) + 1


@pytest.mark.parametrize("duplicate", [
    lambda s: pickle.loads(pickle.dumps(s, protocol=0)),
    lambda s: pickle.loads(pickle.dumps(s)),
    copy.copy,
    copy.deepcopy,
], ids=["pickle 0", "pickle", "copy", "deepcopy"])
def test_an_unpickled_session_authenticates_on_its_first_call(session, double, duplicate):
    before = len(double.requests())
    lazy = duplicate(session)
    assert type(lazy) is PySession and lazy is not session
    assert repr(lazy) == repr(session)
    assert len(double.requests()) == before  # nothing at unpickling
    bundle, _ = write(lazy, [[cell("a"), cell("b")]])
    operations = service_operations(double)[before:]
    assert operations[0] == "authenticate" and operations.count("authenticate") == 1
    assert read(lazy, bundle)[3] == [[b"a", b"b"]]
    assert service_operations(double).count("authenticate") == 2  # the original's and this one


def test_an_unpickled_session_fails_its_first_call_as_the_constructor_would(
        session, double, monkeypatch):
    blob = pickle.dumps(session)
    monkeypatch.delenv("VIRELANTIX_API_KEY")
    lazy = pickle.loads(blob)
    for call in (lambda: write(lazy, [[cell("a"), cell("b")]]),
                 lambda: lazy.open_capsule(None, b"x", READ)):
        with pytest.raises(Error) as e:
            call()
        assert str(e.value) == ('CapsuleError("failed to load VIRELANTIX_API_KEY: '
                                'environment variable not found")')
    monkeypatch.setenv("VIRELANTIX_API_KEY", "wrong-key")
    with pytest.raises(Error) as e:
        write(lazy, [[cell("a"), cell("b")]])
    assert "invalid API key" in str(e.value) and "wrong-key" not in str(e.value)
    # A failed first call leaves the settings: the next call tries again.
    monkeypatch.setenv("VIRELANTIX_API_KEY", TEST_API_KEY)
    bundle, _ = write(lazy, [[cell("a"), cell("b")]])
    assert read(lazy, bundle)[3] == [[b"a", b"b"]]


def test_an_unpickled_session_talks_to_the_service_of_its_process(session, double,
                                                                  monkeypatch):
    """The process's VIRELANTIX_API_URL wins over the pickled URL: a pickle
    that names another service sends it nothing, the key least of all."""
    with ServiceDouble() as elsewhere:
        blob = pickle.dumps(PySession._from_settings(DOMAIN, elsewhere.origin))
        assert elsewhere.origin.encode() in blob
        before = len(double.requests())
        lazy = pickle.loads(blob)
        bundle, _ = write(lazy, [[cell("a"), cell("b")]])
        assert read(lazy, bundle)[3] == [[b"a", b"b"]]
        assert elsewhere.requests() == []
        assert service_operations(double)[before] == "authenticate"
        # Pickled again, it carries the service it used.
        assert double.origin.encode() in pickle.dumps(lazy)
        assert elsewhere.origin.encode() not in pickle.dumps(lazy)


def test_a_pickled_url_serves_only_where_the_process_names_none(session, double,
                                                                monkeypatch):
    url = double.origin
    lazy = pickle.loads(pickle.dumps(PySession._from_settings(DOMAIN, url)))
    monkeypatch.delenv("VIRELANTIX_API_URL")
    before = len(double.requests())
    bundle, _ = write(lazy, [[cell("a"), cell("b")]])  # plain http to the loopback
    assert service_operations(double)[before] == "authenticate"
    assert read(lazy, bundle)[3] == [[b"a", b"b"]]


def own_address():
    """An address of this machine that is not the loopback, or None."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        probe.connect(("192.0.2.1", 9))  # sends nothing: only picks a route
        address = probe.getsockname()[0]
    except OSError:
        return None
    finally:
        probe.close()
    return None if address.startswith("127.") else address


@pytest.mark.parametrize("pickled, reason", [
    ("http://{own}:{port}", "refusing to send the API key over plain http to "
                            '"http://{own}:{port}"'),
    ("http://user:secret@{own}:{port}/x", "refusing to send the API key over plain http to "
                                          '"http://{own}:{port}/x"'),
    ("ftp://127.0.0.1:{port}", 'the pickled session\'s service URL "ftp://127.0.0.1:{port}" '
                               "cannot be used: URL scheme is not http or https"),
])
def test_a_pickled_url_never_takes_the_key_over_plain_http_elsewhere(double, monkeypatch,
                                                                    pickled, reason):
    """With no VIRELANTIX_API_URL, a pickled plain-http URL of another host
    than the loopback is refused before anything is sent: a double that
    listens on this machine's own address receives nothing."""
    own = own_address()
    if own is None and "{own}" in pickled:
        pytest.skip("this machine has no address but the loopback")
    monkeypatch.delenv("VIRELANTIX_API_URL")
    with ServiceDouble(host="0.0.0.0") as listening:
        url = pickled.format(own=own, port=listening.port)
        lazy = pickle.loads(pickle.dumps(PySession._from_settings(DOMAIN, url)))
        for call in (lambda: write(lazy, [[cell("a"), cell("b")]]),
                     lambda: lazy.open_capsule(None, b"x", READ)):
            with pytest.raises(Error) as e:
                call()
            assert type(e.value) is Error
            assert str(e.value).startswith(reason.format(own=own, port=listening.port))
            assert "secret" not in str(e.value)
        assert listening.requests() == []
        # Set in this process, the variable wins: the session works.
        monkeypatch.setenv("VIRELANTIX_API_URL", double.origin)
        bundle, _ = write(lazy, [[cell("a"), cell("b")]])
        assert read(lazy, bundle)[3] == [[b"a", b"b"]]
        assert listening.requests() == []


def test_argument_faults_of_a_first_call_reach_no_service(session, double):
    lazy = pickle.loads(pickle.dumps(session))
    before = len(double.requests())
    with pytest.raises(TypeError):
        write(lazy, [[cell("a"), 1]])
    assert len(double.requests()) == before


# ---------------------------------------------------------------- defaults, paths, mappings

def test_defaults_are_the_empty_forms(session, double):
    """Left out, path is None, capsule tags none, extra "", read parameters
    none, span tags none, column tags none and no skipping."""
    column = PyColumnDefinition("name")
    assert column == PyColumnDefinition("name", [], False)
    bundle, ids = session.encapsulate([column, PyColumnDefinition("city")],
                                      [[PyDataElement(b"Ann"), PyDataElement(b"Lyon")]], WRITE)
    assert type(bundle) is bytes and len(ids) >= 2
    assert double.seals()[-1]["report"]["capsuleTags"] == []
    capsule, _ = session.open_capsule(None, bundle, READ)
    assert capsule.read_all() == (["name", "city"], [[], []], [[b"Ann", b"Lyon"]], "")
    assert capsule.read_all_with_tags()[3:] == ([[b"Ann", b"Lyon"]], [[[], []]], "")
    assert double.access_log()[-1]["entry"]["readInfo"]["parameters"] == {}


class BytesPath:
    """An os.PathLike whose path is bytes."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return os.fsencode(self.path)


@pytest.mark.parametrize("make", [str, pathlib.Path, BytesPath], ids=["str", "Path", "bytes"])
def test_paths_may_be_path_like(session, tmp_path, make):
    path = make(str(tmp_path / "b\u00e9.bin"))
    bundle, ids = write(session, [[cell("Ann"), cell("Lyon")]], path=path)
    assert bundle is None and (tmp_path / "b\u00e9.bin").exists()
    capsule, _ = session.open_capsule(path, None, READ)
    assert capsule.read_all()[2] == [[b"Ann", b"Lyon"]]


class BadPath:
    def __init__(self, result):
        self.result = result

    def __fspath__(self):
        if isinstance(self.result, Exception):
            raise self.result
        return self.result


@pytest.mark.parametrize("path, exc, text", [
    (b"/tmp/x", TypeError, "argument 'path': 'bytes' object cannot be converted to 'str'"),
    (5, TypeError, "argument 'path': 'int' object cannot be converted to 'str'"),
    (BadPath(7), TypeError, None),
    (BadPath(ValueError("no path")), ValueError, "no path"),
])
def test_path_faults(session, double, path, exc, text):
    before = len(double.requests())
    for call in (lambda: write(session, [[cell("a"), cell("b")]], path=path),
                 lambda: session.open_capsule(path, None, READ)):
        with pytest.raises(exc) as e:
            call()
        assert type(e.value) is exc
        if text is not None:
            assert str(e.value) == text
        else:
            assert str(e.value).startswith("argument 'path': ")
    assert len(double.requests()) == before


class Parameters(collections.abc.Mapping):
    """A read-only Mapping that is no dict."""

    def __init__(self, **items):
        self.items_ = items

    def __getitem__(self, key):
        return self.items_[key]

    def __iter__(self):
        return iter(self.items_)

    def __len__(self):
        return len(self.items_)


@pytest.mark.parametrize("params", [
    {"purpose": "support"},
    types.MappingProxyType({"purpose": "support"}),
    collections.OrderedDict(purpose="support"),
    collections.ChainMap({"purpose": "support"}, {"purpose": "other"}),
    Parameters(purpose="support"),
], ids=["dict", "proxy", "OrderedDict", "ChainMap", "Mapping"])
def test_read_parameters_may_be_any_mapping(session, double, params):
    bundle, _ = write(session, [[whole("Ann", "person"), cell("Lyon")]])
    capsule, _ = session.open_capsule(None, bundle, READ)
    assert capsule.read_all(params)[2] == [[b"Ann", b"Lyon"]]
    assert capsule.read_all_with_tags(read_parameters=params)[3] == [[b"Ann", b"Lyon"]]
    assert double.access_log()[-1]["entry"]["readInfo"]["parameters"] == {"purpose": "support"}
    # Without the parameter the person is redacted.
    assert capsule.read_all()[2] == [[b"{redacted}", b"Lyon"]]


def test_a_mapping_keeps_the_texts_of_a_dict(session):
    bundle, _ = write(session, [[cell("a"), cell("b")]])
    capsule, _ = session.open_capsule(None, bundle, READ)
    with pytest.raises(TypeError) as e:
        capsule.read_all(Parameters(a=1))
    assert str(e.value) == "argument 'read_parameters': 'int' object cannot be converted to 'str'"
    with pytest.raises(TypeError) as e:
        capsule.read_all(None)
    assert str(e.value) == ("argument 'read_parameters': 'NoneType' object cannot be converted "
                            "to 'dict'")
