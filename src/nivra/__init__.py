"""nivra: a fast asynchronous client for a length-prefixed key-value server."""

from importlib import import_module as _import_module

__version__ = "0.2.0"

# Public name -> the module that defines it. Each module is imported on first
# use of one of its names, so `import nivra` stays cheap (the native client
# modules load only when asked for). One line per name.
_EXPORTS: dict[str, str] = {
    "Connection": "nivra.asyncio.connection",
    "ConnectionPool": "nivra.asyncio.connection",
    "encode_command": "nivra.core.encode",
    "Reader": "nivra.core.parser",
    "ProtocolError": "nivra.core.parser",
    "Client": "nivra.client",
    "Pipeline": "nivra.client",
    "ShardedClient": "nivra.sharded",
    "NivraError": "nivra.errors",
    "ConnectionError": "nivra.errors",
    "TimeoutError": "nivra.errors",
    "AuthenticationError": "nivra.errors",
    "BackpressureError": "nivra.errors",
    "ResponseError": "nivra.errors",
}

__all__ = [*_EXPORTS, "__version__"]


def __getattr__(name: str) -> object:
    module = _EXPORTS.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(_import_module(module), name)
    globals()[name] = value  # later lookups skip this function
    return value


def __dir__() -> list[str]:
    return sorted({*globals(), *_EXPORTS})
