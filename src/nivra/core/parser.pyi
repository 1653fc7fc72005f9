"""The incremental reply reader, and the native types behind it."""

from typing import ClassVar, final

from typing_extensions import Buffer as _BytesLike, CapsuleType

class ProtocolError(ConnectionError):
    """The stream broke the framing. The message names what was expected
    and the stream offset of the faulty byte.

    Attributes:
        offset: The stream offset of the faulty byte (bytes since the last
            `Reader.clear`), or None on an instance made directly.
    """

    offset: int | None

@final
class Buffer:
    """A growable byte buffer, for native code (its methods are in the
    capsule `__native_methods__`); nothing to call from Python."""

    __native_methods__: ClassVar[CapsuleType]
    def __init__(self) -> None:
        """Makes an empty buffer."""

@final
class Parser:
    """The framing of one stream, block by block, for native code (its
    methods are in the capsule `__native_methods__`); `Reader` is the
    Python face of it."""

    __native_methods__: ClassVar[CapsuleType]
    def __init__(self) -> None:
        """Makes a parser at the start of a stream."""

@final
class Reader:
    """Reads replies from a stream fed in pieces of any size.

    A reply is zero or more blocks ``<length>\\n<data>\\n`` followed by one
    ``\\n``; a length is ASCII digits only (no sign, no leading zero, at most
    19 digits). A framing fault raises `ProtocolError` from `get`, after the
    replies completed before it, and again on every `get` until `clear`.
    """

    __native_methods__: ClassVar[CapsuleType]
    def __init__(self) -> None:
        """Makes a reader at the start of a stream."""
    def feed(self, data: _BytesLike, /) -> None:
        """Takes more bytes of the stream; they are copied.

        Args:
            data: Any bytes-like object (bytes, bytearray, memoryview...).

        Raises:
            TypeError: `data` is not bytes-like.
        """
    def get(self) -> list[bytes] | None:
        """The next complete reply, one bytes per block (an empty list for a
        lone ``\\n``), or None until one is complete.

        Raises:
            ProtocolError: The stream broke the framing.
        """
    def clear(self) -> None:
        """Forgets everything: buffered bytes, a partial reply and a fault;
        offsets start again at 0."""

__native_sizes__: dict[str, int]

class RequestTooLarge(ProtocolError): ...

# The server's side of the framing. RequestReader refuses a request larger
# than `limit` bytes as soon as that is known (RequestTooLarge, raised again
# by every get until clear); ReplyBuffer frames replies into one buffer and
# puts a client_error in place of one larger than `limit` bytes.
@final
class RequestReader:
    def __new__(cls, limit: int) -> RequestReader: ...
    @property
    def limit(self) -> int: ...
    def feed(self, data: _BytesLike, /) -> None: ...
    def get(self) -> list[bytes] | None: ...
    def clear(self) -> None: ...

@final
class ReplyBuffer:
    def __new__(cls, limit: int) -> ReplyBuffer: ...
    @property
    def limit(self) -> int: ...
    def add(self, blocks: list[bytes] | tuple[bytes, ...], /) -> int: ...
    def take(self) -> bytes: ...
    def __len__(self) -> int: ...
