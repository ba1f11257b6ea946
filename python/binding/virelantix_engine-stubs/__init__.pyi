"""Type stubs of the extension module virelantix_engine."""

import os
from typing import Any, Mapping, Optional, Protocol, Sequence, Tuple, Union, final

__version__: str

# A file path: a str or any os.PathLike (pathlib.Path, ...).
_Path = Union[str, "os.PathLike[str]", "os.PathLike[bytes]"]

__all__ = [
    "PyTag",
    "PyColumnDefinition",
    "PySpanTag",
    "PyDataElement",
    "PySession",
    "PySessionCapsule",
    "Error",
    "ServiceError",
    "AuthenticationError",
    "ServiceTimeout",
    "BundleError",
    "IntegrityError",
    "PolicyError",
    "HookError",
]

# Every failure of the engine is an Error, a RuntimeError; str() of each is
# the message alone. The tree:
#
#   RuntimeError
#   └── Error                    every failure of the engine itself
#       ├── ServiceError         the service refused, failed or answered badly
#       │   ├── AuthenticationError   the API key was refused
#       │   └── ServiceTimeout        a service call ran out of time
#       ├── BundleError          a bundle or bundle file is malformed,
#       │                        truncated, unreadable or unwritable
#       ├── IntegrityError       a capsule failed to decrypt
#       ├── PolicyError          a policy failed to load or evaluate, or
#       │                        refused a capsule
#       └── HookError            a tagging hook failed or answered badly

class Error(RuntimeError): ...
class ServiceError(Error): ...
class AuthenticationError(ServiceError): ...
class ServiceTimeout(ServiceError): ...
class BundleError(Error): ...
class IntegrityError(Error): ...
class PolicyError(Error): ...
class HookError(Error): ...

@final
class PyTag:
    """A tag as exchanged with Python. tag_type is read in the service coding
    for capsule tags (0 string, 1 number, 2 boolean, 3 date, 4 unary) and in
    the capsule coding for column and span tags (0 unary, 1 string, 2 number,
    3 boolean, 4 date); any other code means string."""

    name: str
    tag_type: int
    value: str
    source: str
    hook_version_major: int
    hook_version_mid: int
    hook_version_minor: int
    def __new__(
        cls,
        name: str,
        tag_type: int,
        value: str,
        source: str,
        hook_version: Tuple[int, int, int],
    ) -> "PyTag": ...
    # pickle, copy.copy and copy.deepcopy rebuild the value by its constructor.
    def __reduce__(self) -> Tuple[type["PyTag"], Tuple[Any, ...]]: ...

@final
class PyColumnDefinition:
    name: str
    tags: list[PyTag]
    skip_classification: bool
    def __new__(
        cls, name: str, tags: Sequence[PyTag] = (), skip_classification: bool = False
    ) -> "PyColumnDefinition": ...
    # pickle, copy.copy and copy.deepcopy rebuild the value by its constructor.
    def __reduce__(self) -> Tuple[type["PyColumnDefinition"], Tuple[Any, ...]]: ...

@final
class PySpanTag:
    tag: PyTag
    start: int
    end: int
    def __new__(cls, tag: PyTag, start: int, end: int) -> "PySpanTag": ...
    # pickle, copy.copy and copy.deepcopy rebuild the value by its constructor.
    def __reduce__(self) -> Tuple[type["PySpanTag"], Tuple[Any, ...]]: ...

@final
class PyDataElement:
    # Read back as bytes; assigned from any sequence of ints 0..255 (bytes,
    # bytearray, a byte memoryview, a list of int, ...).
    @property
    def data(self) -> bytes: ...
    @data.setter
    def data(self, value: Sequence[int]) -> None: ...
    span_tags: list[PySpanTag]
    def __new__(
        cls, data: Sequence[int], span_tags: Sequence[PySpanTag] = ()
    ) -> "PyDataElement": ...
    # pickle, copy.copy and copy.deepcopy rebuild the value by its constructor.
    def __reduce__(self) -> Tuple[type["PyDataElement"], Tuple[Any, ...]]: ...

@final
class PySession:
    """Calls release the interpreter lock while they wait for the service and
    do their bulk work; calls from several threads on one session (or one
    opened bundle) run one at a time, a second thread waiting its turn.

    A session pickles (and copies) as its settings, the domain id and the
    service URL, never the API key or a token. The unpickled session reads
    VIRELANTIX_API_KEY from the environment of the process it lands in and
    authenticates on its first call, failing then as the constructor would;
    unpickling itself makes no request."""

    def __new__(cls, domain_id: str) -> "PySession": ...
    def encapsulate(
        self,
        col_defns: Sequence[PyColumnDefinition],
        data_elems: Sequence[Sequence[PyDataElement]],
        write_context_name: str,
        path: Optional[_Path] = None,
        capsule_tags_vec: Sequence[PyTag] = (),
        extra: str = '',
        subdomain_from: Optional[str] = None,
        create_subdomains: Optional[bool] = None,
    ) -> Tuple[Optional[bytes], list[str]]: ...
    def open_capsule(
        self,
        path: Optional[_Path],
        data: Optional[Sequence[int]],
        read_context_name: str,
    ) -> Tuple["PySessionCapsule", list[str]]: ...
    def __reduce__(self) -> Tuple[Any, Tuple[str, str]]: ...
    @classmethod
    def _from_settings(cls, domain_id: str, service_url: str) -> "PySession": ...
    def encapsulate_arrow(
        self,
        table: _ArrowTable,
        write_context_name: str,
        column_tags: Optional[Mapping[str, Sequence[PyTag]]] = None,
        path: Optional[_Path] = None,
        capsule_tags_vec: Sequence[PyTag] = (),
        extra: str = '',
        subdomain_from: Optional[str] = None,
        create_subdomains: Optional[bool] = None,
    ) -> Tuple[Optional[bytes], list[str]]:
        """Seals an Arrow table into a bundle, as encapsulate seals lists of
        cells; returns what encapsulate returns.

        `table` is any object offering the Arrow PyCapsule interface
        (__arrow_c_stream__, or __arrow_c_array__ for one record batch): a
        pyarrow Table, RecordBatch or RecordBatchReader, a polars or pandas
        DataFrame, a DuckDB result. Column names come from its schema; every
        column must be string, large_string, string_view, binary,
        large_binary or binary_view (TypeError otherwise: cast it first) and
        hold no null (ValueError naming the column and the row). The type is
        kept in the column tag "virelantix.io/arrow-type", so that read_arrow
        gives the column back as it was. `column_tags` maps column names to
        their tags (column coding of tag_type); the other arguments are
        encapsulate's.

        The cells are read straight from the Arrow buffers with the
        interpreter lock released, and a stream is read batch by batch into
        capsules of about 32 MiB each: with a `path`, a table larger than
        memory is written in bounded memory (the capsules go to a spool file
        beside the target, which is replaced only once all are sealed). A
        null or a refused batch found later in a stream ends the write after
        the capsules before it were created at the service."""
        ...

@final
class PySessionCapsule:
    def read_all(
        self, read_parameters: Mapping[str, str] = {}
    ) -> Tuple[list[str], list[list[PyTag]], list[list[bytes]], str]: ...
    def read_all_with_tags(
        self, read_parameters: Mapping[str, str] = {}
    ) -> Tuple[
        list[PyTag],
        list[str],
        list[list[PyTag]],
        list[list[bytes]],
        list[list[list[PySpanTag]]],
        str,
    ]: ...
    def capsule_ids(self) -> list[str]: ...
    def domain_id(self) -> str: ...
    def read_arrow(
        self, read_parameters: Mapping[str, str] = {}, span_tags: bool = False
    ) -> Tuple[Any, list[list[PyTag]], str]:
        """Reads the bundle as read_all does (the same policy decisions, the
        same access-log report) and returns (table, column tags, extra).

        The table is a pyarrow.Table when pyarrow imports, else an object
        offering __arrow_c_stream__ (once: a second call raises ValueError;
        a requested schema is not applied) that polars.DataFrame,
        pyarrow.table and any other PyCapsule consumer take. Dropped records are absent and redacted
        stretches read "{redacted}"; each column has the type it was written
        with by encapsulate_arrow (binary for a bundle written by
        encapsulate; string and binary columns of 2 GiB or more come back in
        their large form). With `span_tags`, each column is followed by
        "<name>.span_tags": per row a list of struct<name: string, tag_type:
        int32, value: string, source: string, hook_version: string
        "major.mid.minor", start: uint64, end: uint64>. The column tags leave
        out the type tag."""
        ...

# What encapsulate_arrow takes: an object offering the Arrow PyCapsule
# interface for a stream or for one record batch.
class _ArrowStreamExportable(Protocol):
    def __arrow_c_stream__(self, requested_schema: Any = None) -> object: ...

class _ArrowArrayExportable(Protocol):
    def __arrow_c_array__(self, requested_schema: Any = None) -> Tuple[object, object]: ...

_ArrowTable = Union[_ArrowStreamExportable, _ArrowArrayExportable]
