"""A typed table as a data engineer has it, through the module and through
Parquet: 1,000,000 rows x 6 columns (name, email, city as strings, amount
as float64, signup as date32, a free-text note), 5% nulls in every column,
written to a file and read back.

  bundle       PySession.encapsulate_arrow(path=...) and read_arrow, the
               table's own types on both sides (no casts);
  bundle-zstd  the same with compression="zstd";
  pq-enc       pyarrow's Parquet modular encryption with every column
               encrypted (AES_GCM_V1, 256-bit keys, an in-memory KMS);
  parquet      a plain Parquet file, the floor.

Every side must give back exactly the table it wrote (schema and values,
nulls included). Each side runs in a process of its own, three times
(--repeat); the times are shown as min/median/max with the machine's load
(1-minute average) before each run, and the ratios are those of the
medians, all from this one run. The sizes are those of the files. Then the
bytes of one uncompressed bundle are broken down (cells, their framing,
column definitions, capsule headers, cipher overhead), decrypted with the
keys the service double handed out.

    bash bench/python/run.sh --typed [--rows N] [--repeat N] [--strings]
    (--strings: every column cast to string and nulls filled with "" on
     every side, for a module that takes strings only)
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "service_double"))

import arrow_bench  # noqa: E402  (the same peers' set-up)

DOMAIN = arrow_bench.DOMAIN
WRITE, READ = arrow_bench.WRITE, arrow_bench.READ
SIDES = ("bundle", "bundle-zstd", "pq-enc", "parquet")


def make_table(rows, strings=False, null_share=0.05):
    """The benchmark's text columns with a float64 amount and a date32
    signup, a share of nulls in every column (at random places, its own
    per column)."""
    import numpy as np
    import pyarrow as pa
    import pyarrow.compute as pc
    text = arrow_bench.make_table(rows)
    rng = np.random.default_rng(11)
    columns = {
        "name": text["name"],
        "email": text["email"],
        "city": text["city"],
        "amount": pa.array(np.round(rng.uniform(0, 10000, rows), 2)),
        "signup": pa.array(rng.integers(10957, 20454, rows).astype("int32"), pa.date32()),
        "note": text["note"],
    }
    out = {}
    for name, column in columns.items():
        column = column.combine_chunks() if isinstance(column, pa.ChunkedArray) else column
        mask = pa.array(rng.random(rows) < null_share)
        column = pc.if_else(mask, pa.scalar(None, column.type), column)
        if strings:
            column = pc.fill_null(pc.cast(column, pa.string()), "")
        out[name] = column
    return pa.table(out)


def timed(work):
    t0 = time.perf_counter()
    result = work()
    return result, time.perf_counter() - t0


def side_bundle(table, folder, compression):
    from virelantix_engine import PySession
    session = PySession(DOMAIN)
    path = os.path.join(folder, "table.vlx")
    extra = {"compression": compression} if compression else {}
    _, write_s = timed(lambda: session.encapsulate_arrow(table, WRITE, path=path, **extra))
    capsule, refused = session.open_capsule(path, read_context_name=READ)
    assert not refused
    (back, _, _), read_s = timed(lambda: capsule.read_arrow(arrow_bench.READ_PARAMETERS))
    back = back if hasattr(back, "schema") else back.read_all()
    assert back.schema == table.schema, (back.schema, table.schema)
    assert back.equals(table)
    return write_s, read_s, os.path.getsize(path), path


def side_parquet(table, folder, encrypted):
    import pyarrow.parquet as pq
    write_options, read_options = arrow_bench.parquet_options(table, encrypted)
    path = os.path.join(folder, "table.parquet")
    _, write_s = timed(lambda: pq.write_table(table, path, **write_options))
    back, read_s = timed(lambda: pq.read_table(path, **read_options))
    assert back.schema == table.schema
    assert back.equals(table)
    return write_s, read_s, os.path.getsize(path), path


def side(name, rows, strings, keep):
    table = make_table(rows, strings)
    with tempfile.TemporaryDirectory(dir=keep or None) as folder:
        if name.startswith("bundle"):
            write_s, read_s, size, path = side_bundle(table, folder,
                                                      "zstd" if name == "bundle-zstd" else None)
        else:
            write_s, read_s, size, path = side_parquet(table, folder, name == "pq-enc")
        if keep:
            os.replace(path, os.path.join(keep, name))
    print(json.dumps({"write": write_s, "read": read_s, "size": size,
                      "arrow_size": table.nbytes}))


def spread(values):
    return "%.3f/%.3f/%.3f" % (min(values), statistics.median(values), max(values))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--side", choices=SIDES)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--strings", action="store_true")
    parser.add_argument("--keep", help=argparse.SUPPRESS)
    parser.add_argument("--no-breakdown", action="store_true")
    args = parser.parse_args()
    if args.side:
        side(args.side, args.rows, args.strings, args.keep)
        return

    from bundle_bytes import breakdown
    from driver import ServiceDouble
    runs = {name: [] for name in SIDES}
    loads = []
    with ServiceDouble() as double, tempfile.TemporaryDirectory() as keep:
        def contexts():
            double.set_write_context(WRITE, {"requiredHooks": []})
            double.set_read_context(READ, {"keyCacheTTL": 30}, policy_path="demo.wasm")
        contexts()
        env = dict(os.environ, **double.environment(), NO_PROXY="127.0.0.1")
        for k in range(args.repeat):
            for name in SIDES:
                loads.append(os.getloadavg()[0])
                command = [sys.executable, __file__, "--side", name, "--rows", str(args.rows)]
                if args.strings:
                    command.append("--strings")
                if k == 0:
                    command += ["--keep", keep]
                out = subprocess.run(command, env=env, check=True, capture_output=True, text=True)
                figures = json.loads(out.stdout.strip().splitlines()[-1])
                figures["load"] = loads[-1]
                runs[name].append(figures)
            if k == 0 and not args.no_breakdown:
                with open(os.path.join(keep, "bundle"), "rb") as f:
                    parts = breakdown(f.read(), double.data_keys())
            double.reset()
            contexts()

    arrow_size = runs["bundle"][0]["arrow_size"]
    print("%d rows x 6 columns (%s), 5%% nulls, Arrow size %.1f MiB, %d runs; 8-core machine, "
          "load (1-min average) before the runs %s" % (
              args.rows, "strings" if args.strings else "typed", arrow_size / 2**20, args.repeat,
              " ".join("%.1f" % x for x in loads)))
    print("%-12s %22s %22s %10s  %s" % ("side", "write s min/med/max", "read s min/med/max",
                                        "file MiB", "load per run"))
    median = {}
    for name in SIDES:
        w = [r["write"] for r in runs[name]]
        r_ = [r["read"] for r in runs[name]]
        median[name] = {"write": statistics.median(w), "read": statistics.median(r_),
                        "size": runs[name][0]["size"]}
        print("%-12s %22s %22s %10.1f  %s" % (name, spread(w), spread(r_),
                                              runs[name][0]["size"] / 2**20,
                                              " ".join("%.1f" % x["load"] for x in runs[name])))

    def verdict(value, target):
        return "%.2fx (target <= %.1fx: %s)" % (value, target, "met" if value <= target else "NOT met")

    print("medians, against encrypted Parquet on the same table:")
    for name in ("bundle", "bundle-zstd"):
        m, p = median[name], median["pq-enc"]
        print("  %-12s write %s, read %s" % (name, verdict(m["write"] / p["write"], 1.5),
                                            verdict(m["read"] / p["read"], 1.5)))
    print("sizes:")
    for name, target in (("bundle", 2.0), ("bundle-zstd", 1.2)):
        m = median[name]
        print("  %-12s %.1f MiB: %s of encrypted Parquet (%.1f MiB), %.2fx plain Parquet "
              "(%.1f MiB)" % (name, m["size"] / 2**20,
                              verdict(m["size"] / median["pq-enc"]["size"], target),
                              median["pq-enc"]["size"] / 2**20,
                              m["size"] / median["parquet"]["size"],
                              median["parquet"]["size"] / 2**20))
    if not args.no_breakdown:
        total = sum(parts.values())
        print("where the bytes of the uncompressed bundle go (%d bytes):" % total)
        for key, value in sorted(parts.items(), key=lambda kv: -kv[1]):
            print("  %-38s %12d  %5.1f%%" % (key, value, 100 * value / total))


if __name__ == "__main__":
    main()
