"""Seal tables into encrypted capsules and read them back under the service's
policies.

A PySession authenticates to one domain of the data-protection service (the
API key from VIRELANTIX_API_KEY, the service from VIRELANTIX_API_URL) and seals
a table with encapsulate() into a bundle, as bytes or a file. open_capsule()
opens a bundle into a PySessionCapsule, whose read_all() and
read_all_with_tags() return the table as the read context's policies allow.

A table is a list of PyColumnDefinition and rows of PyDataElement cells; PyTag
tags a whole capsule or a column, PySpanTag a byte range of a cell, and
TagType names a tag's value type. Every failure of the engine raises an
Error, a RuntimeError, or one of its subclasses.
"""

import enum
import os
from typing import (
    TYPE_CHECKING,
    Any,
    Callable,
    Literal,
    Mapping,
    Optional,
    Protocol,
    Sequence,
    Tuple,
    Union,
    final,
    overload,
)

if TYPE_CHECKING:
    # The table read_arrow returns (typed where pyarrow's own types are
    # installed, Any where they are not).
    import pyarrow

__version__: str

# A file path: a str or any os.PathLike (pathlib.Path, ...).
_Path = Union[str, "os.PathLike[str]", "os.PathLike[bytes]"]

# A bundle's bytes: bytes, a bytearray, a memoryview of bytes or any sequence
# of ints 0..255.
_Bytes = Union[bytes, bytearray, memoryview, Sequence[int]]

# A progress callable: called as progress(done, total) in rows; what it
# returns is ignored.
_Progress = Callable[[int, int], object]
# The same for a write from an Arrow stream, whose total is None until the
# stream ends.
_StreamProgress = Callable[[int, Optional[int]], object]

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
    "TagType",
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
#       ├── IntegrityError       a capsule failed to decrypt, or the service
#       │                        refused the data key its bundle carries
#       ├── PolicyError          a policy failed to load or evaluate, or
#       │                        refused a capsule
#       └── HookError            a tagging hook failed or answered badly

class Error(RuntimeError):
    """Base class of every failure of the engine (a RuntimeError); str() is the message."""

class ServiceError(Error):
    """The service refused a request, failed, could not be reached or answered badly."""

class AuthenticationError(ServiceError):
    """The service refused the API key."""

class ServiceTimeout(ServiceError):
    """A call to the service ran out of time."""

class BundleError(Error):
    """A bundle or bundle file is malformed or truncated, or cannot be read or written."""

class IntegrityError(Error):
    """A capsule failed to decrypt, or the service refused the wrapped data key that its
    bundle carries: its bytes or its key are not the ones it was sealed with."""

class PolicyError(Error):
    """A policy failed to load or evaluate, or access to a capsule was refused."""

class HookError(Error):
    """A tagging hook failed or returned an unusable answer."""

class TagType(enum.Enum):
    """The value type of a tag, the same in every role.

    Given as a PyTag's tag_type, a member means its type whether the tag is used
    as a capsule tag or as a column or span tag; the module writes the code of
    that role. A plain int keeps the two codings: capsule tags 0 string,
    1 number, 2 boolean, 3 date, 4 unary; column and span tags 0 unary,
    1 string, 2 number, 3 boolean, 4 date. The tags that reads return carry
    the code of their role and compare equal to the tags written, given either
    way; TagType.from_code(code, role) turns such a code into its member.

    The members are not ints, so that none can be mistaken for a code; their
    values are the service's type names (TagType("date") is TagType.DATE).
    """

    UNARY = "unary"
    STRING = "string"
    NUMBER = "number"
    BOOLEAN = "boolean"
    DATE = "date"
    @staticmethod
    def from_code(code: int, role: Literal["capsule", "column", "span"]) -> "TagType":
        """The member that the int code of a tag means in its role: 'capsule' (capsule
        tags: 0 string, 1 number, 2 boolean, 3 date, 4 unary), 'column' or 'span'
        (column and span tags: 0 unary, 1 string, 2 number, 3 boolean, 4 date).
        TagType.from_code(1, 'column') is TagType.STRING.
        """

@final
class PyTag:
    """A tag as exchanged with Python: a named, typed value on a capsule, a column
    or a byte range of a cell.

    tag_type is a TagType member, which means the same type in every role, or an
    int code read in the coding of the tag's role: capsule tags 0 string,
    1 number, 2 boolean, 3 date, 4 unary; column and span tags 0 unary, 1 string,
    2 number, 3 boolean, 4 date; other codes are refused. hook_version is a
    tuple of three ints (major, mid, minor). Tags compare and hash by value; a
    tag that a read returns has the code of its role as tag_type and equals the
    tag written, whether that was given the member or the code.

    Attributes:
        name (str): the tag's name.
        tag_type (TagType | int): the tag's value type, or its code.
        value (str): the tag's value.
        source (str): where the tag came from.
        hook_version_major (int): major version of the hook that produced the tag.
        hook_version_mid (int): middle version of the hook that produced the tag.
        hook_version_minor (int): minor version of the hook that produced the tag.
    """

    name: str
    """The tag's name (str)."""
    # What was given: a TagType member reads back as that member, an int as
    # that int; the tags that reads return carry the int of their role's coding.
    @property
    def tag_type(self) -> int | TagType:
        """The tag's value type: the TagType member it was given as, or an int code
        read in the coding of the tag's role (see the class).
        """
    @tag_type.setter
    def tag_type(self, value: int | TagType) -> None: ...
    value: str
    """The tag's value (str)."""
    source: str
    """Where the tag came from (str)."""
    hook_version_major: int
    """Major version of the hook that produced the tag (int)."""
    hook_version_mid: int
    """Middle version of the hook that produced the tag (int)."""
    hook_version_minor: int
    """Minor version of the hook that produced the tag (int)."""
    def __new__(
        cls,
        name: str,
        tag_type: int | TagType,
        value: str,
        source: str,
        hook_version: Tuple[int, int, int],
    ) -> "PyTag": ...
    def __reduce__(self) -> Tuple[Any, Tuple[Any, ...]]:
        """The class and the constructor arguments that rebuild this value (pickle, copy)."""
    @classmethod
    def _in_role(
        cls,
        role: Literal["capsule", "column", "span"],
        name: str,
        tag_type: int,
        value: str,
        source: str,
        hook_version: Tuple[int, int, int],
    ) -> "PyTag":
        """A tag as a read returns it in role 'capsule', 'column' or 'span' (unpickling)."""

@final
class PyColumnDefinition:
    """A column definition: the column's name and its list of tags, and whether
    the column is left out of data classification. Column definitions compare
    and hash by value.

    Attributes:
        name (str): the column's name.
        tags (list[PyTag]): the column's tags, tag_type in the column and span coding.
        skip_classification (bool): whether the data-tagging hooks leave it out.
    """

    name: str
    """The column's name (str)."""
    @property
    def tags(self) -> list[PyTag]:
        """The column's tags (list[PyTag]), tag_type in the column and span coding.
        Each read gives a new list of copies: assign a whole list to change it.
        """
    @tags.setter
    def tags(self, value: Sequence[PyTag]) -> None: ...
    skip_classification: bool
    """Whether the data-tagging hooks leave this column out (bool)."""
    def __new__(
        cls, name: str, tags: Sequence[PyTag] = (), skip_classification: bool = False
    ) -> "PyColumnDefinition": ...
    def __reduce__(self) -> Tuple[type["PyColumnDefinition"], Tuple[Any, ...]]:
        """The class and the constructor arguments that rebuild this value (pickle, copy)."""

@final
class PySpanTag:
    """A tag on a range of a cell's bytes, from its start position (inclusive) to
    its end position (exclusive). Span tags compare and hash by value.

    Attributes:
        tag (PyTag): the tag, tag_type in the column and span coding.
        start (int): the first byte of the range.
        end (int): the byte after the range.
    """

    tag: PyTag
    """The tag (PyTag), tag_type in the column and span coding. Each read gives a
    copy: assign a whole tag to change it.
    """
    start: int
    """The first byte of the range in the cell (int, inclusive)."""
    end: int
    """The byte after the range (int, exclusive)."""
    def __new__(cls, tag: PyTag, start: int, end: int) -> "PySpanTag": ...
    def __reduce__(self) -> Tuple[type["PySpanTag"], Tuple[Any, ...]]:
        """The class and the constructor arguments that rebuild this value (pickle, copy)."""

@final
class PyDataElement:
    """One cell of a table: its data bytes and the list of its span tags. Cells
    compare and hash by value.

    Attributes:
        data (bytes): the cell's bytes (assign any bytes-like object or sequence of
            ints 0..255).
        span_tags (list[PySpanTag]): the tags of byte ranges of the cell.
    """

    @property
    def data(self) -> bytes:
        """The cell's bytes. Reads give bytes; assign bytes, a bytearray, a byte
        memoryview or any sequence of ints 0..255.
        """
    @data.setter
    def data(self, value: Sequence[int]) -> None: ...
    @property
    def span_tags(self) -> list[PySpanTag]:
        """The cell's span tags (list[PySpanTag]). Each read gives a new list of copies:
        assign a whole list to change it.
        """
    @span_tags.setter
    def span_tags(self, value: Sequence[PySpanTag]) -> None: ...
    def __new__(
        cls, data: Sequence[int], span_tags: Sequence[PySpanTag] = ()
    ) -> "PyDataElement": ...
    def __reduce__(self) -> Tuple[type["PyDataElement"], Tuple[Any, ...]]:
        """The class and the constructor arguments that rebuild this value (pickle, copy)."""

@final
class PySession:
    """The session with one domain of the data-protection service, with methods to
    encapsulate data into capsules and to open capsules.

    Creating one reads the API key from VIRELANTIX_API_KEY and the service's URL
    from VIRELANTIX_API_URL (default: the production service) and authenticates;
    domain_id is the domain's id, "dm-" and 11 characters.

    Calls release the interpreter lock while they wait for the service and do
    their bulk work; calls from several threads on one session (or one opened
    bundle) run one at a time, a second thread waiting its turn.

    A session pickles (and copies) as its settings, the domain id and the service
    URL, never the API key or a token. The unpickled session reads
    VIRELANTIX_API_KEY from the environment of the process it lands in and
    authenticates on its first call, failing then as the constructor would;
    unpickling itself makes no request. It talks to the service that
    VIRELANTIX_API_URL names in that process; the pickled URL serves only where
    the variable is unset, and is refused when it is plain http to another host
    than the loopback (no key is sent).
    """

    def __new__(cls, domain_id: str) -> "PySession": ...
    # The bundle comes back as bytes when path is None (or left out), and as
    # None when it is written to the file at path.
    @overload
    def encapsulate(
        self,
        col_defns: Sequence[PyColumnDefinition],
        data_elems: Sequence[Sequence[PyDataElement]],
        write_context_name: str,
        path: None = None,
        capsule_tags_vec: Sequence[PyTag] = (),
        extra: str = '',
        subdomain_from: Optional[str] = None,
        create_subdomains: Optional[bool] = None,
        *,
        progress: Optional[_Progress] = None,
        compression: Optional[Literal["zstd"]] = None,
    ) -> Tuple[bytes, list[str]]:
        """Seals the provided data and metadata into a capsule using the current session.

        Args:
            col_defns (list[PyColumnDefinition]): the column definitions, in column order.
                A tag_type that is an int, of their tags and of the cells' span tags, is
                read in the column and span coding (0 unary, 1 string, 2 number,
                3 boolean, 4 date).
            data_elems (list[list[PyDataElement]]): the rows, one cell per column.
            write_context_name (str): the write context in which the capsules are created.
            path (str | os.PathLike | None): None to return the bundle as bytes, or the path
                of the file to write it to (an existing file is replaced).
            capsule_tags_vec (list[PyTag]): the capsule tags; a tag_type that is an int is
                read in the service coding (0 string, 1 number, 2 boolean, 3 date, 4 unary).
            extra (str): the text stored in the bundle's extras capsule.
            subdomain_from (str | None): the column whose value names each row's peer domain.
            create_subdomains (bool | None): whether missing peer domains may be created.
            progress (Callable[[int, int], object] | None): keyword only; called as
                progress(done, total) in rows while the write goes on: at most a few
                times a second, and once at the end with (total, total). An exception
                that it raises stops the write (no file is written) and is raised by
                this call.
            compression (str | None): keyword only; 'zstd' compresses every capsule's
                body before it is sealed (a reader that does not know the marker
                refuses such a bundle); None, the default, stores it uncompressed.

        Returns:
            tuple[bytes | None, list[str]]: the bundle (None when written to a file) and the
            ids of all capsules in the bundle, the extras capsule first.

        Raises:
            Error: or one of its subclasses, when the write fails (ServiceError,
                HookError, BundleError for a file that cannot be written, ...).
        """
    @overload
    def encapsulate(
        self,
        col_defns: Sequence[PyColumnDefinition],
        data_elems: Sequence[Sequence[PyDataElement]],
        write_context_name: str,
        path: _Path,
        capsule_tags_vec: Sequence[PyTag] = (),
        extra: str = '',
        subdomain_from: Optional[str] = None,
        create_subdomains: Optional[bool] = None,
        *,
        progress: Optional[_Progress] = None,
        compression: Optional[Literal["zstd"]] = None,
    ) -> Tuple[None, list[str]]: ...
    @overload
    def encapsulate(
        self,
        col_defns: Sequence[PyColumnDefinition],
        data_elems: Sequence[Sequence[PyDataElement]],
        write_context_name: str,
        path: Optional[_Path],
        capsule_tags_vec: Sequence[PyTag] = (),
        extra: str = '',
        subdomain_from: Optional[str] = None,
        create_subdomains: Optional[bool] = None,
        *,
        progress: Optional[_Progress] = None,
        compression: Optional[Literal["zstd"]] = None,
    ) -> Tuple[Optional[bytes], list[str]]: ...
    # Either path or data, and the read context (by keyword after a path or
    # data given by keyword).
    @overload
    def open_capsule(
        self,
        path: Optional[_Path],
        data: Optional[_Bytes],
        read_context_name: str,
    ) -> Tuple["PySessionCapsule", list[str]]:
        """Opens an existing capsule; either `path` or `data` must be given.

        Args:
            path (str | os.PathLike | None): the path of a bundle file; wins over `data`.
            data (bytes | Sequence[int] | None): the bundle's bytes. A bytes object is
                read where it lies and held (not copied) while the opened bundle lives;
                another form is copied.
            read_context_name (str): required; the read context under which the
                capsules are opened. open_capsule(None, bundle, 'r'),
                open_capsule(data=bundle, read_context_name='r') and
                open_capsule(path, read_context_name='r') are all calls of this method.

        Returns:
            tuple[PySessionCapsule, list[str]]: the opened bundle and the ids of the
            capsules that the service refused to open.

        Raises:
            TypeError: neither `path` nor `data` is given, or read_context_name is missing.
            Error: or one of its subclasses, when the bundle cannot be opened
                (BundleError, IntegrityError, ServiceError, PolicyError, ...).
        """
    @overload
    def open_capsule(
        self,
        path: Optional[_Path] = None,
        data: Optional[_Bytes] = None,
        *,
        read_context_name: str,
    ) -> Tuple["PySessionCapsule", list[str]]: ...
    def __reduce__(self) -> Tuple[Any, Tuple[str, str]]:
        """Pickles the session as its settings: the domain id and the service URL, never
        the API key or a token. The unpickled session reads VIRELANTIX_API_KEY from
        the environment of the process it lands in and authenticates on its first call.
        """
    @classmethod
    def _from_settings(cls, domain_id: str, service_url: str) -> "PySession":
        """A session that authenticates on its first call (unpickling)."""
    # The bundle comes back as bytes when path is None (or left out), and as
    # None when it is written to the file at path.
    @overload
    def encapsulate_arrow(
        self,
        table: _ArrowTable,
        write_context_name: str,
        column_tags: Optional[Mapping[str, Sequence[PyTag]]] = None,
        path: None = None,
        capsule_tags_vec: Sequence[PyTag] = (),
        extra: str = '',
        subdomain_from: Optional[str] = None,
        create_subdomains: Optional[bool] = None,
        *,
        progress: Optional[_StreamProgress] = None,
        compression: Optional[Literal["zstd"]] = None,
    ) -> Tuple[bytes, list[str]]:
        """Seals an Arrow table into a bundle, as encapsulate seals lists of cells.

        The cells are read straight from the table's Arrow buffers, with the
        interpreter lock released, and a stream is read batch by batch into
        capsules of about 32 MiB each: with a path, a table larger than memory is
        written in bounded memory (the capsules go to a spool file beside the
        target, which is replaced only once all are sealed). A refused batch
        found later in a stream ends the write after the capsules before it were
        created at the service. A column may be string, large_string, string_view,
        binary, large_binary, binary_view, bool, an integer, a float, a decimal,
        date32, date64, time32, time64, timestamp, duration or null, and any cell
        may be null: a typed cell is sealed as its canonical text, a null as an
        empty cell with the span tag 'virelantix.io/null'. The column's type is
        kept in a column tag named 'virelantix.io/arrow-type', so read_arrow gives
        it back with that type and its nulls.

        Args:
            table: any object offering the Arrow PyCapsule interface
                (__arrow_c_stream__, or __arrow_c_array__ for one record batch): a
                pyarrow Table, RecordBatch or RecordBatchReader, a polars or pandas
                DataFrame, a DuckDB result.
            write_context_name (str): the write context in which the capsules are created.
            column_tags (Mapping[str, Sequence[PyTag]] | None): tags of named columns,
                tag_type in the column coding.
            path (str | os.PathLike | None): None to return the bundle as bytes, or the path
                of the file to write it to (an existing file is replaced).
            capsule_tags_vec (list[PyTag]): the capsule tags, tag_type in the service coding.
            extra (str): the text stored in the bundle's extras capsule.
            subdomain_from (str | None): the column whose value names each row's peer domain.
            create_subdomains (bool | None): whether missing peer domains may be created.
            progress (Callable[[int, int | None], object] | None): keyword only; called
                as progress(done, total) in rows as the capsules are sealed: at most a few
                times a second, and once at the end with (total, total); until then total
                is None (a stream's length is known only at its end). An exception that
                it raises stops the write (no file is written) and is raised by this
                call.
            compression (str | None): keyword only; as for encapsulate.

        Returns:
            tuple[bytes | None, list[str]]: the bundle (None when written to a file) and the
            ids of all capsules in the bundle, the extras capsule first.

        Raises:
            TypeError: the table offers no Arrow interface, a column has a nested,
                dictionary, extension, interval or fixed-size binary type (cast it
                first) or a name that is not text.
            ValueError: a string cell that is not UTF-8 or a time of day outside one
                day (its column and row named), or an array that breaks Arrow's format.
        """
    @overload
    def encapsulate_arrow(
        self,
        table: _ArrowTable,
        write_context_name: str,
        column_tags: Optional[Mapping[str, Sequence[PyTag]]] = None,
        *,
        path: _Path,
        capsule_tags_vec: Sequence[PyTag] = (),
        extra: str = '',
        subdomain_from: Optional[str] = None,
        create_subdomains: Optional[bool] = None,
        progress: Optional[_StreamProgress] = None,
        compression: Optional[Literal["zstd"]] = None,
    ) -> Tuple[None, list[str]]: ...
    @overload
    def encapsulate_arrow(
        self,
        table: _ArrowTable,
        write_context_name: str,
        column_tags: Optional[Mapping[str, Sequence[PyTag]]],
        path: _Path,
        capsule_tags_vec: Sequence[PyTag] = (),
        extra: str = '',
        subdomain_from: Optional[str] = None,
        create_subdomains: Optional[bool] = None,
        *,
        progress: Optional[_StreamProgress] = None,
        compression: Optional[Literal["zstd"]] = None,
    ) -> Tuple[None, list[str]]: ...
    @overload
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
        *,
        progress: Optional[_StreamProgress] = None,
        compression: Optional[Literal["zstd"]] = None,
    ) -> Tuple[Optional[bytes], list[str]]: ...

@final
class PySessionCapsule:
    """An opened bundle, through which its contents are read.

    PySession.open_capsule() makes it; it cannot be created directly. Every read
    evaluates the policies of the read context given to open_capsule() with that
    read's parameters, and is reported to the service's access log unless the
    read context turns that off. It stays usable after its session is gone.
    """

    def read_all(
        self,
        read_parameters: Mapping[str, str] = {},
        *,
        progress: Optional[_Progress] = None,
    ) -> Tuple[list[str], list[list[PyTag]], list[list[bytes]], str]:
        """Reads all data of the bundle, with redaction applied under the read context
        given to the open_capsule call that created this object.

        Args:
            read_parameters (Mapping[str, str]): extra parameters used when reading.
            progress (Callable[[int, int], object] | None): keyword only; called as
                progress(done, total) in stored rows while the read goes on: at most a
                few times a second, and once at the end with (total, total). An
                exception that it raises stops the read and is raised by this call.

        Returns:
            tuple[list[str], list[list[PyTag]], list[list[bytes]], str]: the column names,
            the column tags, the rows of cells and the extra text.

        Raises:
            Error: or one of its subclasses, when the read fails (PolicyError when a
                policy refuses the capsule or cannot be evaluated, ServiceError, ...).
        """
    def read_all_with_tags(
        self,
        read_parameters: Mapping[str, str] = {},
        *,
        progress: Optional[_Progress] = None,
    ) -> Tuple[
        list[PyTag],
        list[str],
        list[list[PyTag]],
        list[list[bytes]],
        list[list[list[PySpanTag]]],
        str,
    ]:
        """Reads all data of the bundle, with redaction applied under the read context
        given to the open_capsule call that created this object; the capsule tags and
        the span tags of the returned data come back too.

        Args:
            read_parameters (Mapping[str, str]): extra parameters used when reading.
            progress (Callable[[int, int], object] | None): keyword only; called as
                progress(done, total) in stored rows while the read goes on: at most a
                few times a second, and once at the end with (total, total). An
                exception that it raises stops the read and is raised by this call.

        Returns:
            tuple[list[PyTag], list[str], list[list[PyTag]], list[list[bytes]],
                  list[list[list[PySpanTag]]], str]: the capsule tags, the column names,
            the column tags, the rows of cells, their span tags and the extra text.

        Raises:
            Error: or one of its subclasses, when the read fails (PolicyError when a
                policy refuses the capsule or cannot be evaluated, ServiceError, ...).
        """
    def capsule_ids(self) -> list[str]:
        """Returns the ids of the opened data capsules (list[str]), in bundle order;
        neither the extras capsule nor the capsules that the service refused to open
        are among them.
        """
    def domain_id(self) -> str:
        """Returns the domain id (str) of the session that opened the bundle, also when
        its capsules were created in peer domains.
        """
    def read_arrow(
        self,
        read_parameters: Mapping[str, str] = {},
        span_tags: bool = False,
        *,
        progress: Optional[_Progress] = None,
    ) -> Tuple["pyarrow.Table", list[list[PyTag]], str]:
        """Reads all data of the bundle as an Arrow table, with redaction applied under
        the read context given to the open_capsule call that created this object.

        The read is the one read_all makes (the same policy decisions, the same
        access-log report); dropped records are absent, redacted stretches of
        string and binary cells read "{redacted}" and a redacted cell of another
        type is null. A column comes back with the type and the nulls it was
        written with by encapsulate_arrow, a column written by encapsulate as
        binary; string and binary columns of 2 GiB or more come back in their
        large form. The table is built capsule by capsule as they are read, each
        column in one chunk per data capsule, so that the read holds the table and
        about one capsule besides it (two or three when it reads on several
        threads).

        Args:
            read_parameters (Mapping[str, str]): extra parameters used when reading.
            span_tags (bool): also give, after each column, a column '<name>.span_tags'
                holding per row the list of its cell's span tags, as
                struct<name, tag_type, value, source, hook_version, start, end>.
            progress (Callable[[int, int], object] | None): keyword only; called as
                progress(done, total) in stored rows while the read goes on: at most a
                few times a second, and once at the end with (total, total). An
                exception that it raises stops the read and is raised by this call.

        Returns:
            tuple[pyarrow.Table | PyArrowStream, list[list[PyTag]], str]: the table (a
            pyarrow.Table when pyarrow imports, else an object offering
            __arrow_c_stream__ once, which polars.DataFrame, pyarrow.table and any
            other PyCapsule consumer take), the column tags (without the type tag) and
            the extra text.
        """
    def read_arrow_stream(
        self,
        read_parameters: Mapping[str, str] = {},
        span_tags: bool = False,
        *,
        progress: Optional[_Progress] = None,
    ) -> Tuple["pyarrow.RecordBatchReader", list[list[PyTag]], str]:
        """Reads the bundle as an Arrow stream of record batches, one per data capsule,
        each decided under the read context given to open_capsule when the consumer
        asks for it; so a reader holds one capsule's records at a time (and, reading
        small cells on several threads, the next capsule's decrypted bytes), not the
        whole table.

        The batches joined are the table read_arrow returns (the same schema, known
        before the first batch, the same policy decisions, dropped records and
        redactions); each capsule is reported to the access log when its batch is
        read, so a stream left half way logs only the capsules it read. A capsule
        whose string or binary column holds 2 GiB or more comes as several batches.

        Each batch is a call on this object: the interpreter lock is released while
        the capsule is read, Ctrl-C stops it, and calls from several threads take
        turns. A batch that fails raises what read_arrow would raise (PolicyError,
        ...) and ends the stream: later batches are the end.

        Args:
            read_parameters (Mapping[str, str]): extra parameters used when reading.
            span_tags (bool): also give, after each column, a column '<name>.span_tags'
                as read_arrow does.
            progress (Callable[[int, int], object] | None): keyword only; called as
                progress(done, total) in stored rows while batches are read: at most a
                few times a second, and once with (total, total) when the last capsule
                is read. An exception that it raises stops the read and is raised by
                the batch's pull.

        Returns:
            tuple[pyarrow.RecordBatchReader | PyArrowStream, list[list[PyTag]], str]:
            the stream (a pyarrow.RecordBatchReader when pyarrow imports, else an
            object offering __arrow_c_stream__ once, which polars, DuckDB and any other
            PyCapsule consumer take; its failures then reach the consumer as the text
            "<class>: <message>"), the column tags (without the type tag) and the
            extra text, as read_arrow gives them.

        Raises:
            Error: or one of its subclasses, from the pull of the batch whose read
                fails.
        """

# What encapsulate_arrow takes: an object offering the Arrow PyCapsule
# interface for a stream or for one record batch.
class _ArrowStreamExportable(Protocol):
    def __arrow_c_stream__(self, requested_schema: Any = None) -> object: ...

class _ArrowArrayExportable(Protocol):
    def __arrow_c_array__(self, requested_schema: Any = None) -> Tuple[object, object]: ...

_ArrowTable = Union[_ArrowStreamExportable, _ArrowArrayExportable]
