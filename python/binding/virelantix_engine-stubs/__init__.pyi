"""Type stubs of the extension module virelantix_engine."""

import enum
import os
from typing import Any, Mapping, Optional, Sequence, Tuple, Union, final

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

class TagType(enum.Enum):
    """The value type of a tag, the same in every role: given as a PyTag's
    tag_type, a member means its type whether the tag is a capsule tag or a
    column or span tag. Not an int, so that no member can be taken for a
    code; the values are the service's type names."""

    UNARY = "unary"
    STRING = "string"
    NUMBER = "number"
    BOOLEAN = "boolean"
    DATE = "date"

@final
class PyTag:
    """A tag as exchanged with Python. tag_type is read in the service coding
    for capsule tags (0 string, 1 number, 2 boolean, 3 date, 4 unary) and in
    the capsule coding for column and span tags (0 unary, 1 string, 2 number,
    3 boolean, 4 date); any other code means string."""

    name: str
    # What was given: a TagType member reads back as that member, an int as
    # that int; tags that reads return carry the int of their role's coding.
    @property
    def tag_type(self) -> int | TagType: ...
    @tag_type.setter
    def tag_type(self, value: int | TagType) -> None: ...
    value: str
    source: str
    hook_version_major: int
    hook_version_mid: int
    hook_version_minor: int
    def __new__(
        cls,
        name: str,
        tag_type: int | TagType,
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
