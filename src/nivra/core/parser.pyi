"""The incremental reply reader, and the native types behind it."""

from typing import ClassVar, final

from typing_extensions import Buffer as _BytesLike
from typing_extensions import CapsuleType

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

class RequestTooLarge(ProtocolError):
    """A request passed a `RequestReader`'s limit: raised as soon as an
    announced block length, or the request's running total, shows it (before
    any of its data is awaited), and again by every `get` until `clear`."""

# The server's side of the framing.
@final
class RequestReader:
    """Whole requests from a client's byte stream, for a server.

    Requests use the reply framing and are read as `Reader` reads replies,
    with a bound: a request larger than `limit` bytes is refused as soon as
    that is known, and the stream is given up (its buffered bytes freed).
    """

    def __new__(cls, limit: int) -> RequestReader:
        """Makes an empty reader.

        Args:
            limit: The largest request accepted, in bytes (at least 1).

        Raises:
            ValueError: `limit` below 1.
        """
    @property
    def limit(self) -> int:
        """The largest request accepted, in bytes. It may be changed at any
        time (at least 1): the request being read is measured against the
        new limit from the next `get` on."""
    @limit.setter
    def limit(self, value: int) -> None:
        """Sets the limit to `value` bytes (at least 1; ValueError below)."""
    @property
    def buffered(self) -> int:
        """Bytes received after the last request `get` handed out: once
        `get` has returned None, the part of a request still incomplete (0
        at a request boundary, and after a refusal)."""
    def feed(self, data: _BytesLike, /) -> None:
        """Adds received bytes (any bytes-like object, any size).

        Args:
            data: The bytes received.
        """
    def get(self) -> list[bytes] | None:
        """The next complete request as a list of blocks (the command name
        first), or None until one is complete.

        Raises:
            RequestTooLarge: The request passed `limit`.
            ProtocolError: The bytes are outside the framing.
        """
    def clear(self) -> None:
        """Drops everything buffered and any recorded fault."""

@final
class ReplyBuffer:
    """A server's outgoing replies, framed into one buffer so that a batch
    of replies leaves in one write. A reply larger than `limit` bytes is
    never built: a ``client_error`` "reply larger than N bytes" goes out in
    its place. Storage beyond 64 KiB is handed back once taken."""

    def __new__(cls, limit: int) -> ReplyBuffer:
        """Makes an empty buffer.

        Args:
            limit: The largest framed reply built, in bytes (at least 1).

        Raises:
            ValueError: `limit` below 1.
        """
    @property
    def limit(self) -> int:
        """The largest framed reply built, in bytes."""
    def add(self, blocks: list[bytes] | tuple[bytes, ...], /) -> int:
        """Frames one reply after what is buffered; returns the buffered size.

        Args:
            blocks: The reply's blocks, each exactly `bytes` (the status word
                first).

        Raises:
            TypeError: A block that is not exactly `bytes`.
        """
    def take(self) -> bytes:
        """Hands over the buffered bytes; the buffer is empty afterwards."""
    def __len__(self) -> int:
        """The number of bytes buffered."""
