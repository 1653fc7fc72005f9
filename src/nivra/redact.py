"""Hiding passwords in text built from URLs, node specs and options.

Every message, repr, log record or name that quotes something a user gave
as an address (a URL, a node spec, a host, a socket path, an option) goes
through ``mask``. A password can only hide in such text before an ``@``
(``nivra://:password@host``, or a mistyped form of it), so everything
between the scheme and the last ``@`` is replaced; the part after it (the
host) stays readable.
"""

from __future__ import annotations

import re

__all__ = ["mask", "masked_repr", "HIDDEN"]

HIDDEN = "***"

# A scheme and its slashes, well formed or not: "nivra://", "nivra:/", "nivra//".
_SCHEME = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*(?::/*|/+)")


def mask(text: str) -> str:
    """``text`` with whatever stands before its last ``@`` hidden, the scheme kept."""
    at = text.rfind("@")
    if at < 0:
        return text
    scheme = _SCHEME.match(text)
    keep = scheme.end() if scheme is not None and scheme.end() <= at else 0
    return f"{text[:keep]}{HIDDEN}{text[at:]}"


def masked_repr(value: object) -> str:
    """``repr(value)`` masked: for node specs and option values quoted in errors."""
    if isinstance(value, str):
        return repr(mask(value))
    if isinstance(value, tuple):
        items = [masked_repr(item) for item in value]
        return f"({items[0]},)" if len(items) == 1 else f"({', '.join(items)})"
    return mask(repr(value))
