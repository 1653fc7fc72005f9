"""Plain-Python reader of the reply framing: the baseline for the native Reader.

A message is zero or more blocks ``<decimal length>\\n<data>\\n`` followed by
one terminating ``\\n``; it decodes to a ``list`` of ``bytes``. Same API and
the same error messages as ``nivra.core.parser.Reader``: ``feed(data)`` takes
any bytes-like object, ``get()`` returns the next complete reply or None,
``clear()`` starts afresh. A framing fault raises ProtocolError (with the
stream offset in its message and in ``offset``) on every ``get`` until
``clear``; replies completed before the fault are returned first.
"""

from __future__ import annotations

__all__ = ["ProtocolError", "Reader"]

_LF = 0x0A
_ZERO = 0x30
_MAX_DIGITS = 19
_MAX_LENGTH = (1 << 63) - 1
_COMPACT_AT = 1 << 16


class ProtocolError(ConnectionError):
    """The byte stream does not follow the framing."""

    offset: int | None = None


class Reader:
    __slots__ = ("_buf", "_pos", "_base", "_fields", "_fault")

    def __init__(self) -> None:
        self.clear()

    def clear(self) -> None:
        self._buf = bytearray()
        self._pos = 0  # first unread byte of _buf
        self._base = 0  # stream offset of _buf[0]
        self._fields: list[bytes] = []  # blocks of the reply being read
        self._fault: tuple[str, int] | None = None

    def feed(self, data) -> None:
        if self._fault is None:
            self._buf += data

    def get(self) -> list[bytes] | None:
        if self._fault is not None:
            raise self._error()
        buf = self._buf
        end = len(buf)
        pos = self._pos
        fields = self._fields
        while pos < end:
            if buf[pos] == _LF:
                self._fields = []
                self._pos = pos + 1
                if pos > _COMPACT_AT:
                    self._compact()
                return fields
            nl = buf.find(b"\n", pos, pos + _MAX_DIGITS + 1)
            header = buf[pos:nl] if nl >= 0 else buf[pos : pos + _MAX_DIGITS + 1]
            if not header.isdigit() or (header[0] == _ZERO and len(header) > 1) or len(header) > _MAX_DIGITS:
                self._header_fault(pos, header)
            if nl < 0:
                break  # the length is not complete yet
            length = int(header)
            if length > _MAX_LENGTH:
                self._fail(pos, f"a block length of at most {_MAX_LENGTH}", header.decode())
            start = nl + 1
            stop = start + length
            if stop >= end:
                break  # the data or its line feed is not here yet
            if buf[stop] != _LF:
                self._fail(stop, "line feed after data", bytes(buf[stop : stop + 1]))
            fields.append(bytes(buf[start:stop]))
            pos = stop + 1
        self._pos = pos
        self._compact()
        return None

    def _compact(self) -> None:
        # Deleting a bytearray's prefix only moves its start: cheap.
        del self._buf[: self._pos]
        self._base += self._pos
        self._pos = 0

    def _header_fault(self, pos: int, header: bytearray) -> None:
        for i, c in enumerate(header):
            at = bytes(header[i : i + 1])
            if not 0x30 <= c <= 0x39:
                expected = "block length or line feed" if i == 0 else "digit or line feed after block length"
                self._fail(pos + i, expected, at)
            if i > 0 and header[0] == _ZERO:
                self._fail(pos + i, "line feed after block length 0", at)
            if i == _MAX_DIGITS:
                self._fail(pos + i, f"line feed after {_MAX_DIGITS} length digits", at)

    def _fail(self, pos: int, expected: str, found: object) -> None:
        offset = self._base + pos
        self._fault = (f"expected {expected} at offset {offset}, got {found!r}", offset)
        self._buf = bytearray()
        self._pos = 0
        raise self._error()

    def _error(self) -> ProtocolError:
        message, offset = self._fault
        error = ProtocolError(message)
        error.offset = offset
        return error
