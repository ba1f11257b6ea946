"""Arrow C structs laid out by hand through ctypes, for the tests of what a
producer may get wrong: the tests import them, and so do the processes in
which a test runs a case that would kill its process if it were not
refused."""

import ctypes
import mmap
import struct

class ArrowSchema(ctypes.Structure):
    pass


ArrowSchema._fields_ = [
    ("format", ctypes.c_char_p), ("name", ctypes.c_char_p), ("metadata", ctypes.c_char_p),
    ("flags", ctypes.c_int64), ("n_children", ctypes.c_int64),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowSchema))),
    ("dictionary", ctypes.POINTER(ArrowSchema)),
    ("release", ctypes.c_void_p), ("private_data", ctypes.c_void_p)]


class ArrowArray(ctypes.Structure):
    pass


ArrowArray._fields_ = [
    ("length", ctypes.c_int64), ("null_count", ctypes.c_int64), ("offset", ctypes.c_int64),
    ("n_buffers", ctypes.c_int64), ("n_children", ctypes.c_int64),
    ("buffers", ctypes.POINTER(ctypes.c_void_p)),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowArray))),
    ("dictionary", ctypes.POINTER(ArrowArray)),
    ("release", ctypes.c_void_p), ("private_data", ctypes.c_void_p)]

RELEASE_SCHEMA = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowSchema))
RELEASE_ARRAY = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArray))
capsule_new = ctypes.pythonapi.PyCapsule_New
capsule_new.restype = ctypes.py_object
capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]


class HandMadeBatch:
    """One record batch of one column, laid out by hand: whatever a
    producer may get wrong. Its memory lives as long as the object; the
    release callbacks only mark the structs released."""

    def __init__(self, format=b"u", name=b"cell", length=2, offset=0, null_count=0,
                 buffers=None, n_buffers=None, child_length=None, struct_buffers=1,
                 columns=1):
        self.keep = []
        self.released = []

        def release_schema(p):
            self.released.append("schema")
            p.contents.release = None

        def release_array(p):
            self.released.append("array")
            p.contents.release = None

        self.release_schema = RELEASE_SCHEMA(release_schema)
        self.release_array = RELEASE_ARRAY(release_array)
        noop_schema = ctypes.cast(self.release_schema, ctypes.c_void_p).value
        noop_array = ctypes.cast(self.release_array, ctypes.c_void_p).value

        child_schema = ArrowSchema(format, name, None, 2, 0, None, None, noop_schema, None)
        self.child_schema_ptrs = (ctypes.POINTER(ArrowSchema) * 1)(ctypes.pointer(child_schema))
        self.schema = ArrowSchema(b"+s", b"", None, 0, columns, self.child_schema_ptrs, None,
                                  noop_schema, None)
        if buffers is None:
            buffers = [None, (ctypes.c_int32 * 3)(0, 1, 3), ctypes.create_string_buffer(b"abc")]
        self.keep += [child_schema, buffers]
        pointers = [None if b is None else ctypes.cast(b, ctypes.c_void_p) for b in buffers]
        self.child_buffers = (ctypes.c_void_p * len(pointers))(*pointers)
        child = ArrowArray(length if child_length is None else child_length, null_count, offset,
                           len(pointers) if n_buffers is None else n_buffers, 0,
                           self.child_buffers, None, None, noop_array, None)
        self.keep.append(child)
        self.child_ptrs = (ctypes.POINTER(ArrowArray) * 1)(ctypes.pointer(child))
        self.struct_buffers = (ctypes.c_void_p * 1)(None)
        self.array = ArrowArray(length, 0, 0, struct_buffers, 1, self.struct_buffers,
                                self.child_ptrs, None, noop_array, None)

    def __arrow_c_array__(self, requested_schema=None):
        return (capsule_new(ctypes.addressof(self.schema), b"arrow_schema", None),
                capsule_new(ctypes.addressof(self.array), b"arrow_array", None))


def int32s(*values):
    return (ctypes.c_int32 * len(values))(*values)


def int64s(*values):
    return (ctypes.c_int64 * len(values))(*values)


def view(length, inline=b"", index=0, offset=0):
    """One 16-byte view: inline bytes, or prefix, buffer index, offset."""
    raw = length.to_bytes(4, "little", signed=True)
    if length <= 12:
        raw += inline.ljust(12, b"\0")
    else:
        raw += b"abcd" + index.to_bytes(4, "little", signed=True) + \
            offset.to_bytes(4, "little", signed=True)
    return raw


def views(*items):
    return ctypes.create_string_buffer(b"".join(items), 16 * len(items))


DATA = ctypes.create_string_buffer(b"a long cell of twenty!!")


_libc = ctypes.CDLL(None, use_errno=True)
_libc.mmap.restype = ctypes.c_void_p
_libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int,
                       ctypes.c_int, ctypes.c_long]
_libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
_HOLE = 64 << 20


def edge_of_memory(data):
    """The address of `data` copied to the very end of a mapped page,
    followed by 64 MiB that are not mapped (new mappings take the top of a
    gap, so its bottom stays unmapped). Kept for the process's life."""
    page = mmap.PAGESIZE
    base = _libc.mmap(None, page + _HOLE, mmap.PROT_READ | mmap.PROT_WRITE,
                      mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS, -1, 0)
    assert base not in (None, ctypes.c_void_p(-1).value)
    _libc.munmap(base + page, _HOLE)
    ctypes.memmove(base + page - len(data), data, len(data))
    return base + page - len(data)


def pyarrow_past_its_buffer(make, last):
    """A pyarrow table or record batch of one string column "cell" whose
    last offset is set to `last` after pyarrow checked it, over a data
    buffer of 3 bytes whose size pyarrow states."""
    import pyarrow as pa
    offsets = bytearray(struct.pack("<3i", 0, 1, 3))
    array = pa.Array.from_buffers(pa.string(), 2,
                                  [None, pa.py_buffer(offsets), pa.py_buffer(b"abc")])
    table = make([array], names=["cell"])
    struct.pack_into("<i", offsets, 8, last)
    return table


def one_view(length=20, index=0, offset=3):
    return views(view(length, index=index, offset=offset))


# Claims that the C interface cannot check, by name.
CLAIMS = {
    "a view column claiming 2**40 buffers": lambda: HandMadeBatch(
        format=b"vu", length=1, buffers=[None, one_view(), DATA, int64s(23)],
        n_buffers=2 ** 40 + 3),
    "a view column claiming 2**31 - 1 data buffers": lambda: HandMadeBatch(
        format=b"vz", length=1, buffers=[None, one_view(), DATA, int64s(23)],
        n_buffers=2 ** 31 + 2),
    "a view's buffer size past any memory": lambda: HandMadeBatch(
        format=b"vz", length=1, buffers=[None, one_view(), DATA, int64s(2 ** 40)]),
    "a last offset of 2**31 - 1 over 3 bytes": lambda: HandMadeBatch(
        buffers=[None, int32s(0, 1, 2 ** 31 - 1), edge_of_memory(b"abc")]),
    "a large_string offset of 2**40": lambda: HandMadeBatch(
        format=b"U", buffers=[None, int64s(0, 1, 2 ** 40), DATA]),
    "a length of 2**40 over three offsets": lambda: HandMadeBatch(length=2 ** 40),
    "a schema with 2**40 children": lambda: HandMadeBatch(columns=2 ** 40),
    "a pyarrow table's offset of 4096 over 3 bytes": lambda: pyarrow_past_its_buffer(
        __import__("pyarrow").Table.from_arrays, 4096),
    "a pyarrow record batch's offset of 2**31 - 1 over 3 bytes": lambda: pyarrow_past_its_buffer(
        __import__("pyarrow").RecordBatch.from_arrays, 2 ** 31 - 1),
}
