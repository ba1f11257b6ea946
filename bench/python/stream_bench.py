"""A table larger than memory, both ways through streams, beside the
in-memory road:

  stream   a generated pyarrow.RecordBatchReader of --gib GiB of Arrow data
           (5 string columns; never whole in memory: a few batches are made
           once and handed out again and again) written with
           encapsulate_arrow(reader, path=...) to a bundle file, then the
           file opened and read back through read_arrow_stream, each batch
           counted and dropped;
  memory   a --memory-mib MiB pyarrow.Table of the same batches through
           encapsulate_arrow to bytes, then open_capsule and read_arrow;
  bytes    the same bundle in memory read back through read_arrow_stream
           (the stream's own cost, without the file's).

Each side runs in a process of its own. Growth is the peak resident size
during the write or the read (VmHWM, reset through clear_refs) above the
resident size just before it; a read is the open and the read together
(the open's share shown beside it).
Throughput is the Arrow data's size over the time. Both sides talk to the
service double over loopback. The targets: growth at most 512 MiB each way
on the stream side, and its throughput at least the in-memory road's, in
the same run.

    bash bench/python/run.sh --stream [--gib N] [--memory-mib N] [--dir PATH]
    (or, with the module built: PYTHONPATH=<build>/python/binding
     python bench/python/stream_bench.py)
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "service_double"))

DOMAIN = "dm-BenchDomain"
WRITE = "bench-write"
READ = "bench-read"
READ_PARAMETERS = {"purpose": "analytics"}
BATCH_ROWS = 65_536
# Distinct batches made once; the stream hands them out in turn.
DISTINCT = 4
GROWTH_TARGET = 512 << 20
SIDES = ("memory", "bytes", "stream")


def make_batches():
    """DISTINCT record batches of BATCH_ROWS rows x 5 string columns (names,
    e-mails, cities, amounts as text, notes), deterministic and varied."""
    import numpy as np
    import pyarrow as pa
    import pyarrow.compute as pc
    rng = np.random.default_rng(7)
    first = pa.array(["Ann", "Bob", "Carl", "Dana", "Eve", "Farid", "Grace", "Hiro", "Ines",
                      "Jonas", "Kemal", "Lena", "Mateo", "Nia", "Olga", "Pavel"])
    last = pa.array(["Smith", "Jones", "Diaz", "Nguyen", "Okafor", "Rossi", "Schmidt", "Kowalski",
                     "Silva", "Tanaka", "Haddad", "Larsen", "Moreau", "Novak"])
    cities = pa.array(["Lyon", "Oslo", "Kyiv", "Lisbon", "Osaka", "Nairobi", "Quito", "Tallinn"])
    words = pa.array(["called about", "the invoice", "asked for", "a refund", "new address",
                      "prefers e-mail", "moved to", "account closed", "follow up", "next week"])
    batches = []
    for k in range(DISTINCT):
        rows = BATCH_ROWS
        take = lambda values: values.take(pa.array(rng.integers(0, len(values), rows)))  # noqa
        ids = pa.array(np.arange(k * rows, (k + 1) * rows).astype(str))
        names = pc.binary_join_element_wise(take(first), take(last), " ")
        emails = pc.binary_join_element_wise(pc.utf8_lower(take(first)), ids,
                                             pa.scalar("@example.com"), "")
        amounts = pa.array(np.char.mod("%.2f", rng.uniform(0, 10000, rows)))
        notes = pc.binary_join_element_wise(take(words), take(words), take(words), ids, " ")
        batches.append(pa.RecordBatch.from_arrays(
            [names, emails, take(cities), amounts, notes],
            names=["name", "email", "city", "amount", "note"]))
    return batches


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


def read_through_stream(capsule):
    """(rows, Arrow bytes) of the opened bundle read through read_arrow_stream,
    each batch counted and dropped."""
    rows = seen = 0
    for batch in capsule.read_arrow_stream(READ_PARAMETERS)[0]:
        rows += batch.num_rows
        seen += batch.nbytes
        del batch
    return rows, seen


def side_stream(size, folder):
    import pyarrow as pa
    from virelantix_engine import PySession
    batches = make_batches()
    per_batch = sum(b.nbytes for b in batches) / len(batches)
    count = max(1, round(size / per_batch))
    nbytes = sum(batches[i % DISTINCT].nbytes for i in range(count))
    path = os.path.join(folder, "stream_bench.vlx")
    session = PySession(DOMAIN)
    # The engine's threads, caches and first service calls, before measuring.
    warm, _ = session.encapsulate_arrow(batches[0].slice(0, 10), WRITE)
    session.open_capsule(None, warm, READ)[0].read_arrow_stream(READ_PARAMETERS)[0].read_all()
    try:
        def write():
            reader = pa.RecordBatchReader.from_batches(
                batches[0].schema, (batches[i % DISTINCT] for i in range(count)))
            return session.encapsulate_arrow(reader, WRITE, path=path)

        (_, ids), write_s, write_peak = measured(write)
        file_size = os.path.getsize(path)
        opened = []

        def read():
            t0 = time.perf_counter()
            capsule, _ = session.open_capsule(path, None, READ)
            opened.append(time.perf_counter() - t0)
            return read_through_stream(capsule)

        (rows, seen), read_s, read_peak = measured(read)
    finally:
        if os.path.exists(path):
            os.remove(path)
    assert rows == count * BATCH_ROWS, (rows, count * BATCH_ROWS)
    return {"arrow_size": nbytes, "read_size": seen, "write": write_s, "read": read_s,
            "write_peak": write_peak, "read_peak": read_peak, "capsules": len(ids) - 1,
            "file_size": file_size, "open": opened[0]}


def side_memory(size, folder, through_stream=False):
    import pyarrow as pa
    from virelantix_engine import PySession
    batches = make_batches()
    per_batch = sum(b.nbytes for b in batches) / len(batches)
    count = max(1, round(size / per_batch))
    table = pa.Table.from_batches([batches[i % DISTINCT] for i in range(count)])
    session = PySession(DOMAIN)
    warm, _ = session.encapsulate_arrow(batches[0].slice(0, 10), WRITE)
    warm_capsule = session.open_capsule(None, warm, READ)[0]
    if through_stream:
        warm_capsule.read_arrow_stream(READ_PARAMETERS)[0].read_all()
    else:
        warm_capsule.read_arrow(READ_PARAMETERS)
    (bundle, ids), write_s, write_peak = measured(
        lambda: session.encapsulate_arrow(table, WRITE))

    opened = []

    def read():
        t0 = time.perf_counter()
        capsule, _ = session.open_capsule(None, bundle, READ)
        opened.append(time.perf_counter() - t0)
        if through_stream:
            return read_through_stream(capsule)
        back = capsule.read_arrow(READ_PARAMETERS)[0]
        return back.num_rows, back.nbytes

    (rows, seen), read_s, read_peak = measured(read)
    assert rows == table.num_rows
    return {"arrow_size": table.nbytes, "read_size": seen, "write": write_s,
            "read": read_s, "write_peak": write_peak, "read_peak": read_peak,
            "capsules": len(ids) - 1, "file_size": len(bundle), "open": opened[0]}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--side", choices=SIDES)
    parser.add_argument("--gib", type=float, default=4.0,
                        help="Arrow data of the stream side, in GiB (default 4)")
    parser.add_argument("--memory-mib", type=float, default=512,
                        help="Arrow data of the in-memory side, in MiB (default 512)")
    parser.add_argument("--dir", default=tempfile.gettempdir(),
                        help="where the stream side's bundle file goes (removed after)")
    args = parser.parse_args()
    if args.side:
        if args.side == "stream":
            print(json.dumps(side_stream(args.gib * 2**30, args.dir)))
        else:
            print(json.dumps(side_memory(args.memory_mib * 2**20, args.dir,
                                         through_stream=args.side == "bytes")))
        return

    from driver import ServiceDouble
    figures = {}
    with ServiceDouble() as double:
        for name in SIDES:
            double.reset()
            double.set_write_context(WRITE, {"requiredHooks": [], "keyReuseTTL": 300})
            double.set_read_context(READ, {"keyCacheTTL": 300}, policy_path="demo.wasm")
            env = dict(os.environ, **double.environment(), NO_PROXY="127.0.0.1")
            out = subprocess.run([sys.executable, __file__, "--side", name, "--gib",
                                  str(args.gib), "--memory-mib", str(args.memory_mib), "--dir",
                                  args.dir], env=env, check=True, capture_output=True, text=True)
            figures[name] = json.loads(out.stdout.strip().splitlines()[-1])

    mib = 2**20
    print("5 string columns, %d-row batches; stream: %.2f GiB through a file, memory: %.0f MiB"
          % (BATCH_ROWS, figures["stream"]["arrow_size"] / 2**30,
             figures["memory"]["arrow_size"] / mib))
    print("%-7s %9s %9s %9s %12s %12s %12s %12s %9s" % (
        "side", "write s", "read s", "(open s)", "write MiB/s", "read MiB/s", "write grow",
        "read grow", "capsules"))
    rate = {}
    for name in SIDES:
        f = figures[name]
        rate[name] = (f["arrow_size"] / mib / f["write"], f["read_size"] / mib / f["read"])
        # The bytes side writes by the memory side's road again: not shown.
        shown = name != "bytes"
        print("%-7s %9s %9.2f %9.2f %12s %12.0f %12s %8.0f MiB %9d" % (
            name, "%.2f" % f["write"] if shown else "-", f["read"], f["open"],
            "%.0f" % rate[name][0] if shown else "-", rate[name][1],
            "%.0f MiB" % (f["write_peak"] / mib) if shown else "-", f["read_peak"] / mib,
            f["capsules"]))
    s = figures["stream"]
    verdict = lambda ok: "met" if ok else "NOT met"  # noqa: E731
    print("stream growth: write %.0f MiB, read %.0f MiB (target: at most %d MiB each: %s, %s)"
          % (s["write_peak"] / mib, s["read_peak"] / mib, GROWTH_TARGET // mib,
             verdict(s["write_peak"] <= GROWTH_TARGET), verdict(s["read_peak"] <= GROWTH_TARGET)))
    print("stream / memory throughput: write %.2fx, read %.2fx (target: at least 1x: %s, %s)"
          % (rate["stream"][0] / rate["memory"][0], rate["stream"][1] / rate["memory"][1],
             verdict(rate["stream"][0] >= rate["memory"][0]),
             verdict(rate["stream"][1] >= rate["memory"][1])))
    print("the stream's own cost, from the same bytes: bytes / memory read %.2fx; "
          "the file's: stream / bytes read %.2fx"
          % (rate["bytes"][1] / rate["memory"][1], rate["stream"][1] / rate["bytes"][1]))


if __name__ == "__main__":
    main()
