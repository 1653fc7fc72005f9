"""Reply framing in plain Python: blocks ``<decimal length>\\n<data>\\n`` and a
final ``\\n``. The server frames its replies natively (ReplyBuffer); this is
for tests and tools that build replies by hand."""

from __future__ import annotations

from collections.abc import Sequence

__all__ = ["encode_reply"]


def encode_reply(blocks: Sequence[bytes]) -> bytes:
    """Frame ``blocks`` as one message."""
    pieces: list[bytes] = []
    for block in blocks:
        pieces += (b"%d\n" % len(block), block, b"\n")
    pieces.append(b"\n")
    return b"".join(pieces)
