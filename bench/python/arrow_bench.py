"""The columnar road against its peers: a write and a read of 1,000,000 rows
x 5 string columns (names, e-mails, cities, amounts as text, notes) through

  arrow    PySession.encapsulate_arrow and PySessionCapsule.read_arrow, the
           pyarrow.Table in and out;
  lists    the same table through encapsulate and read_all, counting the
           user's conversions (Arrow columns to rows of PyDataElement, and
           the rows read back to a pyarrow.Table);
  pq-enc   pyarrow's Parquet modular encryption with every column encrypted
           (AES_GCM_V1, 256-bit keys, an in-memory KMS client written here),
           on pyarrow's default number of threads;
  parquet  a plain Parquet write and read, the floor.

Shapes (--shape), each of about the same Arrow size: "strings" the table
above; "1k" five columns of 1 KiB cells (rows / 48 of them); "wide" 100
columns, the five above repeated (rows / 20 rows). --threads 1,4 runs the
module's sides once per thread count (VIRELANTIX_THREADS), the peers on
their own defaults, and prints each count's speed-up over the first.
--sides picks the sides run.

Bundles and Parquet files stay in memory. Every side runs in a process of
its own, so that its peak memory is its own: growth is the peak resident
size during the write or the read (VmHWM, reset through clear_refs) above
the resident size just before it, against the table's Arrow size. The
module's sides talk to the service double over loopback. The figures, every
ratio and the targets come from one run.

    bash bench/python/run.sh --arrow [--rows N] [--repeat N] [--shape S]
        [--threads 1,4] [--sides arrow,pq-enc]
    (or, with the module built: PYTHONPATH=<build>/python/binding
     python bench/python/arrow_bench.py)
"""

import argparse
import base64
import io
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "service_double"))

DOMAIN = "dm-BenchDomain"
WRITE = "bench-write"
READ = "bench-read"
READ_PARAMETERS = {"purpose": "analytics"}
SIDES = ("arrow", "lists", "pq-enc", "parquet")


def make_table(rows):
    """The same table on every side: deterministic, varied text."""
    import numpy as np
    import pyarrow as pa
    import pyarrow.compute as pc
    rng = np.random.default_rng(7)
    first = pa.array(["Ann", "Bob", "Carl", "Dana", "Eve", "Farid", "Grace", "Hiro", "Ines",
                      "Jonas", "Kemal", "Lena", "Mateo", "Nia", "Olga", "Pavel"])
    last = pa.array(["Smith", "Jones", "Diaz", "Nguyen", "Okafor", "Rossi", "Schmidt", "Kowalski",
                     "Silva", "Tanaka", "Haddad", "Larsen", "Moreau", "Novak"])
    cities = pa.array(["Lyon", "Oslo", "Kyiv", "Lisbon", "Osaka", "Nairobi", "Quito", "Tallinn",
                       "Montreal", "Brisbane", "Valparaiso", "Reykjavik"])
    words = pa.array(["called about", "the invoice", "asked for", "a refund", "new address",
                      "prefers e-mail", "moved to", "account closed", "follow up", "next week"])
    take = lambda values, n: values.take(pa.array(rng.integers(0, len(values), rows)))  # noqa: E731
    ids = pa.array(np.arange(rows).astype(str))
    names = pc.binary_join_element_wise(take(first, rows), take(last, rows), " ")
    emails = pc.binary_join_element_wise(pc.utf8_lower(take(first, rows)), ids,
                                         pa.scalar("@example.com"), "")
    amounts = pa.array(np.char.mod("%.2f", rng.uniform(0, 10000, rows)))
    notes = pc.binary_join_element_wise(take(words, rows), take(words, rows), take(words, rows),
                                        ids, " ")
    return pa.table({"name": names, "email": emails, "city": take(cities, rows),
                     "amount": amounts, "note": notes})


def make_shaped_table(shape, rows):
    """The table of --shape, of about the Arrow size of make_table(rows)."""
    import numpy as np
    import pyarrow as pa
    if shape == "strings":
        return make_table(rows)
    if shape == "wide":
        base = make_table(max(1, rows // 20))
        columns = {}
        for i in range(100):
            name = base.column_names[i % 5]
            columns["%s_%d" % (name, i)] = base.column(name)
        return pa.table(columns)
    # "1k": five columns of 1 KiB cells of lower-case letters.
    n = max(1, rows // 48)
    rng = np.random.default_rng(11)
    columns = {}
    for name in ("name", "email", "city", "amount", "note"):
        data = rng.integers(97, 123, size=n * 1024, dtype=np.uint8)
        offsets = np.arange(0, (n + 1) * 1024, 1024, dtype=np.int32)
        columns[name] = pa.StringArray.from_buffers(
            n, pa.py_buffer(offsets.tobytes()), pa.py_buffer(data.tobytes()))
    return pa.table(columns)


def status_bytes(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def measured(work):
    """(result, seconds, peak growth in bytes) of work()."""
    before = status_bytes("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak (VmHWM) starts again from the current size
    t0 = time.perf_counter()
    result = work()
    seconds = time.perf_counter() - t0
    return result, seconds, max(0, status_bytes("VmHWM") - before)


# ---------------------------------------------------------------- sides

def side_arrow(table):
    from virelantix_engine import PySession
    session = PySession(DOMAIN)
    (bundle, _), write_s, write_peak = measured(lambda: session.encapsulate_arrow(table, WRITE))
    capsule, _ = session.open_capsule(None, bundle, READ)
    (back, _, _), read_s, read_peak = measured(lambda: capsule.read_arrow(READ_PARAMETERS))
    assert back.equals(table)
    return write_s, read_s, write_peak, read_peak, len(bundle)


def side_lists(table):
    import pyarrow as pa
    from virelantix_engine import PyColumnDefinition, PyDataElement, PySession
    session = PySession(DOMAIN)

    def write():
        columns = [PyColumnDefinition(name) for name in table.column_names]
        values = [table.column(name).to_pylist() for name in table.column_names]
        rows = [[PyDataElement(v.encode()) for v in row] for row in zip(*values)]
        return session.encapsulate(columns, rows, WRITE)

    (bundle, _), write_s, write_peak = measured(write)
    capsule, _ = session.open_capsule(None, bundle, READ)

    def read():
        names, _, data, _ = capsule.read_all(READ_PARAMETERS)
        return pa.table({name: [row[i].decode() for row in data]
                         for i, name in enumerate(names)})

    back, read_s, read_peak = measured(read)
    assert back.equals(table)
    return write_s, read_s, write_peak, read_peak, len(bundle)


def parquet_options(table, encrypted):
    """The keyword arguments of pq.write_table and pq.read_table: with
    `encrypted`, every column and the footer encrypted."""
    write_options, read_options = {}, {}
    if encrypted:
        import pyarrow.parquet.encryption as pe

        class InMemoryKms(pe.KmsClient):
            """Master keys held in memory; a data key is wrapped by XOR with
            its master key (a stand-in for a remote KMS, at no cost)."""

            MASTER = {"footer": bytes(range(32)), "columns": bytes(range(32, 64))}

            def __init__(self, config):
                super().__init__()

            def wrap_key(self, key_bytes, master_key_identifier):
                master = self.MASTER[master_key_identifier]
                return base64.b64encode(bytes(a ^ b for a, b in zip(key_bytes, master)))

            def unwrap_key(self, wrapped_key, master_key_identifier):
                master = self.MASTER[master_key_identifier]
                return bytes(a ^ b for a, b in zip(base64.b64decode(wrapped_key), master))

        factory = pe.CryptoFactory(lambda config: InMemoryKms(config))
        connection = pe.KmsConnectionConfig()
        configuration = pe.EncryptionConfiguration(
            footer_key="footer", column_keys={"columns": table.column_names},
            encryption_algorithm="AES_GCM_V1", data_key_length_bits=256)
        write_options["encryption_properties"] = factory.file_encryption_properties(
            connection, configuration)
        read_options["decryption_properties"] = factory.file_decryption_properties(
            connection, pe.DecryptionConfiguration())
    return write_options, read_options


def parquet_side(table, encrypted):
    import pyarrow as pa
    import pyarrow.parquet as pq
    write_options, read_options = parquet_options(table, encrypted)

    def write():
        sink = io.BytesIO()
        pq.write_table(table, sink, **write_options)
        return sink.getvalue()

    data, write_s, write_peak = measured(write)
    back, read_s, read_peak = measured(
        lambda: pq.read_table(pa.BufferReader(data), **read_options))
    assert back.equals(table)
    return write_s, read_s, write_peak, read_peak, len(data)


def side(name, rows, shape):
    table = make_shaped_table(shape, rows)
    run = {"arrow": side_arrow, "lists": side_lists,
           "pq-enc": lambda t: parquet_side(t, True),
           "parquet": lambda t: parquet_side(t, False)}[name]
    write_s, read_s, write_peak, read_peak, size = run(table)
    print(json.dumps({"write": write_s, "read": read_s, "write_peak": write_peak,
                      "read_peak": read_peak, "size": size, "arrow_size": table.nbytes}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--side", choices=SIDES)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--shape", choices=("strings", "1k", "wide"), default="strings")
    parser.add_argument("--threads", default="",
                        help="thread counts of the module's sides, e.g. 1,4 (default: cores)")
    parser.add_argument("--sides", default=",".join(SIDES))
    args = parser.parse_args()
    if args.side:
        side(args.side, args.rows, args.shape)
        return

    sides = [name for name in args.sides.split(",") if name]
    counts = [int(n) for n in args.threads.split(",") if n] or [None]
    # A run: a side at a thread count (the peers at their own defaults).
    runs = []
    for name in sides:
        for n in (counts if name in ("arrow", "lists") else [None]):
            runs.append((name, n))
    label = lambda run: run[0] + ("@%d" % run[1] if run[1] else "")  # noqa: E731
    from driver import ServiceDouble
    with ServiceDouble() as double:
        double.set_write_context(WRITE, {"requiredHooks": []})
        double.set_read_context(READ, {"keyCacheTTL": 30}, policy_path="demo.wasm")
        env = dict(os.environ, **double.environment(), NO_PROXY="127.0.0.1")
        seen = {}
        loads = []
        for _ in range(args.repeat):
            loads.append(os.getloadavg()[0])
            for run in runs:
                run_env = dict(env)
                if run[1]:
                    run_env["VIRELANTIX_THREADS"] = str(run[1])
                out = subprocess.run([sys.executable, __file__, "--side", run[0],
                                      "--rows", str(args.rows), "--shape", args.shape],
                                     env=run_env, check=True, capture_output=True, text=True)
                figures = json.loads(out.stdout.strip().splitlines()[-1])
                mine = seen.setdefault(label(run), {})
                for key, value in figures.items():
                    mine.setdefault(key, []).append(value)
            double.reset()
            double.set_write_context(WRITE, {"requiredHooks": []})
            double.set_read_context(READ, {"keyCacheTTL": 30}, policy_path="demo.wasm")

    med = lambda name, key: statistics.median(seen[name][key])  # noqa: E731
    first = label(runs[0])
    arrow_size = max(seen[first]["arrow_size"])
    print("shape %s (%d base rows), Arrow size %.1f MiB, %d runs, 1-min load before each: %s"
          % (args.shape, args.rows, arrow_size / 2**20, args.repeat,
             " ".join("%.1f" % x for x in loads)))
    print("%-10s %-26s %-26s %10s %10s %9s" % ("side", "write s min/med/max", "read s min/med/max",
                                              "w peak MiB", "r peak MiB", "size MiB"))
    for run in runs:
        name = label(run)
        f = seen[name]
        mmm = lambda xs: "%.3f/%.3f/%.3f" % (min(xs), statistics.median(xs), max(xs))  # noqa: E731
        print("%-10s %-26s %-26s %10.1f %10.1f %9.1f" % (
            name, mmm(f["write"]), mmm(f["read"]), max(f["write_peak"]) / 2**20,
            max(f["read_peak"]) / 2**20, max(f["size"]) / 2**20))
    print("ratios of the medians:")
    for run in runs:
        if run[0] != "arrow":
            continue
        a = label(run)
        for peer, target in (("lists", "speed-up"), ("pq-enc", "write target: at most 0.8x "
                                                     "(strings), 1.0x (1k, wide)"),
                             ("parquet", "the floor")):
            if peer not in seen:
                continue
            if peer == "lists":
                lists = peer if peer in seen else None
                print("  lists / %-8s  write %.1fx, read %.1fx" % (
                    a, med(peer, "write") / med(a, "write"), med(peer, "read") / med(a, "read")))
            else:
                print("  %-8s / %-8s write %.2fx, read %.2fx (%s)" % (
                    a, peer, med(a, "write") / med(peer, "write"),
                    med(a, "read") / med(peer, "read"), target))
        print("  %s peak growth / Arrow size: write %.2fx, read %.2fx" % (
            a, max(seen[a]["write_peak"]) / arrow_size, max(seen[a]["read_peak"]) / arrow_size))
    arrows = [label(run) for run in runs if run[0] == "arrow"]
    for a in arrows[1:]:
        print("  %s / %s speed-up: write %.2fx, read %.2fx (target at 4 threads: at least 3x)"
              % (a, arrows[0], med(arrows[0], "write") / med(a, "write"),
                 med(arrows[0], "read") / med(a, "read")))


if __name__ == "__main__":
    main()
