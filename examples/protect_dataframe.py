"""Protect a pandas DataFrame and read it back, through Arrow.

The table goes to the engine through the Arrow PyCapsule interface (a pandas
DataFrame offers it when pyarrow is installed; so do pyarrow tables and
polars DataFrames): no Python object per cell, and the column types come
back as they went in. Against the demo's service double (see the README,
"Run your own code against the service double"), the write context
"demo-write" tags people's names and the read context "demo-read" redacts
them unless the purpose is "support".
"""

import os

import pandas as pd  # type: ignore[import-untyped]

from virelantix_engine import PySession

DOMAIN = os.environ.get("VIRELANTIX_DOMAIN", "dm-ExampLe1234")


def main() -> None:
    frame = pd.DataFrame({
        "name": ["Ann Smith", "Bob Jones", "Carl Diaz"],
        "email": ["ann@example.com", "bob@example.com", "carl@example.com"],
        "city": ["Lyon", "Oslo", "Kyiv"],
    })
    session = PySession(DOMAIN)
    bundle, ids = session.encapsulate_arrow(frame, "demo-write")
    capsule, refused = session.open_capsule(None, bundle, "demo-read")
    table, column_tags, extra = capsule.read_arrow({"purpose": "analytics"})
    print(table.to_pandas())


if __name__ == "__main__":
    main()
