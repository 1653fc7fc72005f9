"""The listening server: its keyspace, its connections, start and stop."""

from __future__ import annotations

import asyncio

from .connection import ClientConnection

__all__ = ["Server", "start", "DEFAULT_HOST", "DEFAULT_PORT", "DEFAULT_MAX_REQUEST"]

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 7036
DEFAULT_MAX_REQUEST = 64 * 2**20

# How long stop() lets connections flush their replies before aborting them.
_CLOSE_GRACE = 2.0


class Server:
    """A running server; made by :func:`start`.

    ``host`` and ``port`` give the bound address (the real port when 0 was
    asked for). ``store`` is the keyspace (``dict[bytes, bytes]``), open to
    tests that want to look inside. ``await stop()`` or leaving
    ``async with`` closes the listener and every client connection.
    """

    def __init__(self, password: bytes | None, max_request: int) -> None:
        self.password = password
        self.max_request = max_request
        self.store: dict[bytes, bytes] = {}
        self.host = ""
        self.port = 0
        self._listener: asyncio.Server | None = None
        self._connections: set[ClientConnection] = set()
        # Set while no client is connected.
        self._all_closed = asyncio.Event()
        self._all_closed.set()

    async def _listen(self, host: str, port: int) -> None:
        loop = asyncio.get_running_loop()
        self._listener = await loop.create_server(lambda: ClientConnection(self), host, port)
        self.host, self.port = self._listener.sockets[0].getsockname()[:2]

    def client_count(self) -> int:
        """Number of connected clients."""
        return len(self._connections)

    def connection_opened(self, connection: ClientConnection) -> None:
        self._connections.add(connection)
        self._all_closed.clear()

    def connection_closed(self, connection: ClientConnection) -> None:
        self._connections.discard(connection)
        if not self._connections:
            self._all_closed.set()

    async def stop(self) -> None:
        """Stop listening and close all client connections (idempotent)."""
        if self._listener is None:
            return
        listener, self._listener = self._listener, None
        listener.close()
        for connection in list(self._connections):
            connection.close()
        try:
            await asyncio.wait_for(self._all_closed.wait(), _CLOSE_GRACE)
        except asyncio.TimeoutError:
            # Peers that don't read keep their replies unflushed: drop them.
            for connection in list(self._connections):
                connection.abort()
        await listener.wait_closed()

    async def __aenter__(self) -> Server:
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        await self.stop()


async def start(
    host: str = DEFAULT_HOST,
    port: int = 0,
    password: str | bytes | None = None,
    max_request: int = DEFAULT_MAX_REQUEST,
) -> Server:
    """Start a server on the running event loop and return it once listening.

    ``port=0`` binds a free port (see ``Server.port``). With a ``password``
    (``str`` is taken as UTF-8) every command but ``auth`` is refused until the
    connection has authenticated. A request larger than ``max_request``
    bytes is refused and its connection closed.
    """
    if isinstance(password, str):
        password = password.encode()
    if max_request < 1:
        raise ValueError("max_request must be at least 1")
    server = Server(password, max_request)
    await server._listen(host, port)
    return server
