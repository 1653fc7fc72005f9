"""nivra: a fast asynchronous client for a length-prefixed key-value server."""

from __future__ import annotations

import importlib

# Not imported from typing: importing nivra stays free of the typing module.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

    from .client import Client as Client, Pipeline as Pipeline
    from .errors import (AuthenticationError as AuthenticationError, ConnectionError as ConnectionError,
                         NivraError as NivraError, ResponseError as ResponseError, TimeoutError as TimeoutError)

__version__ = "0.1.0"

# Public names, imported on first use: name -> module.
_EXPORTS = {
    "Client": "nivra.client",
    "Pipeline": "nivra.client",
    "NivraError": "nivra.errors",
    "ConnectionError": "nivra.errors",
    "TimeoutError": "nivra.errors",
    "AuthenticationError": "nivra.errors",
    "ResponseError": "nivra.errors",
}

__all__ = ["__version__", *_EXPORTS]


def __getattr__(name: str) -> Any:
    module = _EXPORTS.get(name)
    if module is None:
        raise AttributeError(f"module 'nivra' has no attribute {name!r}")
    value = getattr(importlib.import_module(module), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted({*globals(), *_EXPORTS})
