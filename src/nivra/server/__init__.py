"""Reference key-value server speaking the nivra protocol.

In memory, one event loop, loopback by default. In-process use::

    async with nivra.server.start(port=0) as server:   # or: server = await start(...)
        ...  connect to server.host, server.port ...

From the shell: ``python -m nivra.server --help``.
"""

from .listener import (
    DEFAULT_HOST,
    DEFAULT_MAX_CLIENTS,
    DEFAULT_MAX_REPLY,
    DEFAULT_MAX_REQUEST,
    DEFAULT_PORT,
    DEFAULT_UNIX_SOCKET_MODE,
    Server,
    start,
)

__all__ = [
    "Server", "start", "DEFAULT_HOST", "DEFAULT_PORT", "DEFAULT_MAX_REQUEST", "DEFAULT_MAX_REPLY",
    "DEFAULT_MAX_CLIENTS", "DEFAULT_UNIX_SOCKET_MODE",
]
