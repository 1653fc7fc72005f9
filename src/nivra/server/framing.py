"""Reply framing: blocks ``<decimal length>\\n<data>\\n`` and a final ``\\n``."""

from __future__ import annotations

from collections.abc import Sequence

__all__ = ["encode_reply", "framed_size"]


def encode_reply(blocks: Sequence[bytes]) -> bytes:
    """Frame ``blocks`` as one message."""
    pieces: list[bytes] = []
    for block in blocks:
        pieces += (b"%d\n" % len(block), block, b"\n")
    pieces.append(b"\n")
    return b"".join(pieces)


def framed_size(blocks: Sequence[bytes]) -> int:
    """Number of bytes ``blocks`` take on the wire as one message.

    The framing has exactly one spelling per message (no leading zeros in
    lengths), so this is also the size of a request the reader just decoded.
    """
    return 1 + sum(len(b) + len(b"%d" % len(b)) + 2 for b in blocks)
