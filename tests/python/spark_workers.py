"""Helpers that Spark's Python workers import for test_spark.py (on their
PYTHONPATH there), and a pyspark daemon that uses the engine before it forks.

    python -m spark_workers    (spark.python.daemon.module = spark_workers)

runs as Spark's worker daemon after making a session, authenticating and
writing a bundle through it, and putting it in the example's table of worker
sessions: every worker the daemon forks then uses that very session, with
the token, connections and data keys it had in the daemon. Its id (an
address, the same in a forked child) is left in VIRELANTIX_TEST_DAEMON_SESSION.
Nothing may be printed: the daemon's standard output carries its port to
the JVM.
"""

import os

import pyarrow as pa
from pyspark import TaskContext

import spark_protect
import virelantix_engine as v


def probe(settings):
    """A mapInArrow function: per batch, its task, the worker's process ids, its
    parent's command line, the session it used, and whether the batch's
    names came back unchanged from a write and a read in the worker."""

    def run(batches):
        session = spark_protect.worker_session(settings)
        for batch in batches:
            names = batch.select(["name"])
            bundle, _ = session.encapsulate_arrow(names, spark_protect.WRITE_CONTEXT)
            capsule, _ = session.open_capsule(None, bundle, spark_protect.READ_CONTEXT)
            read_back = capsule.read_arrow({"purpose": "support"})[0]
            with open("/proc/%d/cmdline" % os.getppid(), "rb") as f:
                parent = f.read().replace(b"\0", b" ").decode()
            yield pa.record_batch({
                "task": [TaskContext.get().partitionId()],
                "pid": [os.getpid()],
                "ppid": [os.getppid()],
                "parent": [parent],
                "session": [id(session)],
                "daemon_session": [int(os.environ.get("VIRELANTIX_TEST_DAEMON_SESSION", "0"))],
                "same": [read_back.column("name").to_pylist() == names.column("name").to_pylist()],
            })

    return run


PROBE_SCHEMA = ("task long, pid long, ppid long, parent string, session long, daemon_session long, "
                "same boolean")


def _daemon():
    from pyspark import daemon

    session = v.PySession(os.environ["VIRELANTIX_DOMAIN"])
    session.encapsulate_arrow(pa.record_batch({"name": ["Ann Smith"]}),
                              spark_protect.WRITE_CONTEXT)
    spark_protect.worker_session(session)
    os.environ["VIRELANTIX_TEST_DAEMON_SESSION"] = str(id(session))
    daemon.manager()


if __name__ == "__main__":
    _daemon()
