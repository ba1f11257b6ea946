"""The engine's main job: seal a small tagged table into a bundle, then read
it back under a policy.

The service's write context "demo-write" runs a data-tagging hook that tags
people's names "person"; the read context "demo-read" carries a policy that
redacts "person" spans (unless the purpose is "support") and drops every
record with a "restricted" span. `bash scripts/demo.sh` runs this against a
local stand-in for the service; against the real service, set
VIRELANTIX_API_KEY and VIRELANTIX_API_URL and name your own domain and
contexts.
"""

import os
from collections.abc import Sequence

from virelantix_engine import (PyColumnDefinition, PyDataElement, PySession, PySpanTag, PyTag,
                               TagType)

DOMAIN = os.environ.get("VIRELANTIX_DOMAIN", "dm-ExampLe1234")

# TagType.STRING means a text value both for column and span tags and for
# capsule tags (as plain ints, the two roles code it 1 and 0).
STRING = TagType.STRING
VERSION = (1, 0, 0)


def cell(text: str, *span_tags: PySpanTag) -> PyDataElement:
    return PyDataElement(text.encode(), list(span_tags))


def restricted(text: str) -> PyDataElement:
    """A cell whose whole text carries the span tag "restricted"."""
    tag = PyTag("restricted", STRING, "", "example", VERSION)
    return cell(text, PySpanTag(tag, 0, len(text.encode())))


def show(title: str, names: Sequence[str], rows: Sequence[Sequence[bytes]]) -> None:
    print(title)
    print("  " + " | ".join("%-18s" % n for n in names))
    for row in rows:
        print("  " + " | ".join("%-18s" % c.decode() for c in row))


def main() -> None:
    columns = [
        PyColumnDefinition("name", [PyTag("kind", STRING, "person", "example", VERSION)], False),
        PyColumnDefinition("city", [], False),
        PyColumnDefinition("status", [], False),
    ]
    rows = [
        [cell("Ann Smith"), cell("Lyon"), cell("active")],
        [cell("Bob Jones"), cell("Oslo"), restricted("under review")],
        [cell("Carl Diaz"), cell("Kyiv"), cell("active")],
    ]
    show("Before:", [c.name for c in columns], [[bytes(e.data) for e in row] for row in rows])

    session = PySession(DOMAIN)
    bundle, ids = session.encapsulate(
        columns, rows, "demo-write", None,
        [PyTag("project", STRING, "first-example", "example", VERSION)],
        "written by examples/write_and_read.py")
    print("Capsule ids:", ", ".join(ids), "(the extras capsule first)")
    print("Bundle size: %d bytes" % len(bundle))

    capsule, refused = session.open_capsule(None, bundle, "demo-read")
    capsule_tags, names, column_tags, data, span_tags, extra = capsule.read_all_with_tags(
        {"purpose": "analytics"})
    show("After (purpose analytics):", names, data)
    print("Opened capsules:", ", ".join(capsule.capsule_ids()), "refused:", refused or "none")
    print("Capsule tags:", ", ".join("%s=%s" % (t.name, t.value) for t in capsule_tags))
    print("Span tags of the first row:",
          [[(s.tag.name, s.start, s.end) for s in c] for c in span_tags[0]])
    print("Extra:", extra)


if __name__ == "__main__":
    main()
