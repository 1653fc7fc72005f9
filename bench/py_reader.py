"""Plain-Python incremental reader for the length-prefixed framing.

A message is zero or more blocks ``<decimal length>\\n<data>\\n`` followed by
one terminating ``\\n``; it decodes to a ``list`` of ``bytes``, one item per
block. Same API as the native ``nivra.core.parser.Reader``; kept as a
baseline for benchmarks and as a stand-in while developing against it.
"""

from __future__ import annotations

__all__ = ["ProtocolError", "Reader", "MAX_LENGTH_DIGITS"]

MAX_LENGTH_DIGITS = 20
_LF = 0x0A
_DIGITS = frozenset(b"0123456789")


class ProtocolError(ConnectionError):
    """The byte stream does not follow the framing."""


class Reader:
    """Incremental reader: ``feed`` bytes in any pieces, ``get`` whole messages.

    ``get`` returns the next complete message as ``list[bytes]``, or None while
    more bytes are needed. Malformed input raises ProtocolError, naming the
    stream offset and what was expected; the error is sticky (every later
    ``feed``/``get`` raises it again) until ``clear``.
    """

    __slots__ = ("_buf", "_pos", "_fields", "_base", "_error")

    def __init__(self) -> None:
        self.clear()

    def clear(self) -> None:
        """Drop buffered bytes, a partly read message and a pending error."""
        self._buf = bytearray()
        self._pos = 0          # start of the next unread block in _buf
        self._fields: list[bytes] = []  # blocks of the message being read
        self._base = 0         # stream offset of _buf[0]
        self._error: ProtocolError | None = None

    def feed(self, data) -> None:
        """Append bytes (any bytes-like object) to the buffer."""
        if self._error is not None:
            raise self._error
        self._buf += data

    def get(self) -> list[bytes] | None:
        """Return the next complete message, or None if it isn't complete yet."""
        if self._error is not None:
            raise self._error
        buf = self._buf
        end = len(buf)
        pos = self._pos
        while pos < end:
            if buf[pos] == _LF:
                message = self._fields
                self._fields = []
                self._consume(pos + 1)
                return message
            limit = min(end, pos + MAX_LENGTH_DIGITS + 1)
            nl = buf.find(b"\n", pos, limit)
            header = bytes(buf[pos:nl if nl >= 0 else limit])
            for i, c in enumerate(header):
                if c not in _DIGITS:
                    self._fail(pos + i, f"a digit or line feed, got {bytes([c])!r}")
            if nl < 0:
                if limit - pos > MAX_LENGTH_DIGITS:
                    self._fail(pos, f"a length field of at most {MAX_LENGTH_DIGITS} digits")
                break  # header not complete yet
            if len(header) > 1 and header[0] == 0x30:
                self._fail(pos, "a length field without leading zeros")
            length = int(header)
            start = nl + 1
            stop = start + length
            if stop >= end:
                break  # block (or its line feed) not complete yet
            if buf[stop] != _LF:
                self._fail(stop, f"a line feed after a {length}-byte block, got {bytes([buf[stop]])!r}")
            self._fields.append(bytes(buf[start:stop]))
            pos = stop + 1
        self._consume(pos)
        return None

    def _consume(self, pos: int) -> None:
        # Keep whole blocks read so far; drop the bytes behind them now and then.
        self._pos = pos
        if pos > 65536 and pos * 2 > len(self._buf):
            del self._buf[:pos]
            self._base += pos
            self._pos = 0

    def _fail(self, pos: int, expected: str) -> None:
        self._error = ProtocolError(f"malformed stream at offset {self._base + pos}: expected {expected}")
        raise self._error
