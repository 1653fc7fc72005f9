"""Reference key-value server speaking the nivra protocol.

In memory, one event loop, loopback by default. In-process use::

    server = await nivra.server.start(port=0)     # or: async with await start() as server:
    ...  connect to server.host, server.port ...
    await server.stop()

From the shell: ``python -m nivra.server [--host H] [--port P]
[--max-request BYTES] [--password-file FILE] [--uvloop]``.
"""

from .listener import DEFAULT_HOST, DEFAULT_MAX_REQUEST, DEFAULT_PORT, Server, start

__all__ = ["Server", "start", "DEFAULT_HOST", "DEFAULT_PORT", "DEFAULT_MAX_REQUEST"]
