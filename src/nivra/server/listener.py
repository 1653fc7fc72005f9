"""The listening server: its keyspace, its listeners and connections, start and stop."""

from __future__ import annotations

import asyncio
import contextlib
import logging
import os
import socket
import ssl
import stat
import tempfile
import warnings
import weakref
from collections.abc import Callable, Coroutine, Generator
from typing import Any

from nivra.wire import DEFAULT_PORT

from .handler import ClientHandler

__all__ = [
    "Server",
    "start",
    "DEFAULT_HOST",
    "DEFAULT_PORT",
    "DEFAULT_MAX_REQUEST",
    "DEFAULT_MAX_REPLY",
    "DEFAULT_MAX_CLIENTS",
    "DEFAULT_UNIX_SOCKET_MODE",
    "DEFAULT_MAX_UNAUTHENTICATED_REQUEST",
    "DEFAULT_REQUEST_TIMEOUT",
    "DEFAULT_SHUTDOWN_TIMEOUT",
]

DEFAULT_HOST = "127.0.0.1"
DEFAULT_MAX_REQUEST = 64 * 2**20
DEFAULT_MAX_REPLY = 64 * 2**20
DEFAULT_MAX_CLIENTS = 10_000
DEFAULT_UNIX_SOCKET_MODE = 0o600
DEFAULT_MAX_UNAUTHENTICATED_REQUEST = 4096
DEFAULT_REQUEST_TIMEOUT = 30.0
DEFAULT_SHUTDOWN_TIMEOUT = 5.0

log = logging.getLogger("nivra.server")

# How long stop() waits for connections accepted just before it to be made,
# and for aborted ones to close.
_CLOSE_GRACE = 2.0

# A TLS handshake's deadline without a request or idle timeout.
_HANDSHAKE_TIMEOUT = 60.0

# Refused connections (the client limit, accept failures) are logged at most
# this often, with a count.
_REPORT_INTERVAL = 1.0

_ACCEPT_FAILURE = "socket.accept() out of system resource"
_ACCEPT_RETRY_WINDOW = 1.5  # the loop retries a failed accept after a second


def _is_accept_retry(context: dict[str, Any]) -> bool:
    """The error of the loop's delayed accept retry on a closed listener."""
    callback = getattr(context.get("handle"), "_callback", None)
    return isinstance(context.get("exception"), ValueError) and getattr(callback, "__name__", "") == "_start_serving"


class _RefusalReport:
    """Counts refusals of one kind and logs them at most once an interval."""

    def __init__(self, loop: asyncio.AbstractEventLoop, what: str) -> None:
        self._loop = loop
        self._what = what
        self._count = 0
        self._detail = ""
        self._last = float("-inf")
        self._timer: asyncio.TimerHandle | None = None

    def add(self, detail: str) -> None:
        self._count += 1
        self._detail = detail
        if self._timer is not None:
            return
        wait = self._last + _REPORT_INTERVAL - self._loop.time()
        if wait <= 0:
            self._report()
        else:
            self._timer = self._loop.call_later(wait, self._report)

    def _report(self) -> None:
        self._timer = None
        if self._count:
            log.warning("%s %d time%s (%s)", self._what, self._count, "s" * (self._count > 1), self._detail)
            self._count = 0
            self._last = self._loop.time()

    def close(self) -> None:
        if self._timer is not None:
            self._timer.cancel()
        self._report()


class Server:
    """A running server; made by :func:`start`.

    ``host`` and ``port`` give the bound TCP address (the real port when 0
    was asked for; "" and 0 without a TCP listener), ``unix_socket`` the
    path of the unix socket (or None) and ``tls`` whether connections use
    TLS. ``store`` is the keyspace (``dict[bytes, bytes]``), open to tests
    that want to look inside. ``await stop()`` or leaving ``async with``
    stops the server gracefully (see :meth:`stop`).
    """

    def __init__(
        self,
        password: bytes | None,
        max_request: int,
        max_reply: int = DEFAULT_MAX_REPLY,
        max_clients: int = DEFAULT_MAX_CLIENTS,
        idle_timeout: float | None = None,
        *,
        max_unauthenticated_request: int = DEFAULT_MAX_UNAUTHENTICATED_REQUEST,
        request_timeout: float | None = DEFAULT_REQUEST_TIMEOUT,
        shutdown_timeout: float = DEFAULT_SHUTDOWN_TIMEOUT,
        tls_context: ssl.SSLContext | None = None,
    ) -> None:
        self.password = password
        self.max_request = max_request
        self.max_reply = max_reply
        self.max_clients = max_clients
        self.idle_timeout = idle_timeout
        self.max_unauthenticated_request = max_unauthenticated_request
        self.request_timeout = request_timeout
        self.shutdown_timeout = shutdown_timeout
        # Connections are accepted in the clear and their TLS handshake run
        # afterwards, so that it counts against max_clients and has a deadline.
        self.tls_context = tls_context
        deadlines = [t for t in (request_timeout, idle_timeout) if t is not None]
        self.handshake_timeout = min(deadlines, default=_HANDSHAKE_TIMEOUT)
        self.store: dict[bytes, bytes] = {}
        self.host = ""
        self.port = 0
        self.unix_socket: str | None = None
        self.tls = tls_context is not None
        self._listeners: list[asyncio.Server] = []
        self._unix_inode: tuple[int, int] | None = None
        self._stopped = False
        self._connections: set[ClientHandler] = set()
        # Connections accepted and not yet made (a TLS handshake, say); weak:
        # a handshake that fails never makes its connection.
        self._unmade: weakref.WeakSet[ClientHandler] = weakref.WeakSet()
        self._none_unmade = asyncio.Event()
        self._none_unmade.set()
        # Connections refused at once, until their transport has closed.
        self._refusing: set[ClientHandler] = set()
        # Set while no connection is open (served or being refused).
        self._all_closed = asyncio.Event()
        self._all_closed.set()
        self._loop: asyncio.AbstractEventLoop | None = None
        self._over_limit: _RefusalReport | None = None
        self._accept_failures: _RefusalReport | None = None
        self._timeouts: dict[str, _RefusalReport] = {}
        self._previous_handler: Any = None

    async def _listen(
        self,
        host: str,
        port: int | None,
        unix_socket: str | os.PathLike[str] | None,
        unix_socket_mode: int,
    ) -> None:
        loop = self._loop = asyncio.get_running_loop()
        self._over_limit = _RefusalReport(loop, f"refused a connection over max_clients ({self.max_clients})")
        self._accept_failures = _RefusalReport(loop, "could not accept a connection")
        self._watch_accept_failures(loop)
        try:
            if port is not None:
                listener = await loop.create_server(lambda: ClientHandler(self), host, port)
                self._listeners.append(listener)
                self.host, self.port = listener.sockets[0].getsockname()[:2]
            if unix_socket is not None:
                path = os.fspath(unix_socket)
                sock = _bind_unix_socket(path, unix_socket_mode)
                st = os.stat(path)
                self._unix_inode = (st.st_dev, st.st_ino)
                self.unix_socket = path
                listener = await loop.create_unix_server(lambda: ClientHandler(self), sock=sock)
                self._listeners.append(listener)
        except BaseException:
            await self.stop()
            raise

    def _watch_accept_failures(self, loop: asyncio.AbstractEventLoop) -> None:
        """Accept failures (out of descriptors, say) are counted and logged
        at most once a second instead of once each with a traceback."""
        previous = loop.get_exception_handler()

        def handler(loop: asyncio.AbstractEventLoop, context: dict[str, Any]) -> None:
            if context.get("message") == _ACCEPT_FAILURE and self._accept_failures is not None:
                exc = context.get("exception")
                self._accept_failures.add(getattr(exc, "strerror", None) or str(exc))
            elif self._stopped and _is_accept_retry(context):
                pass  # the loop retrying an accept on a listener closed since
            elif previous is not None:
                previous(loop, context)
            else:
                loop.default_exception_handler(context)

        self._previous_handler = (previous, handler)
        loop.set_exception_handler(handler)

    def client_count(self) -> int:
        """Number of connected clients (TLS handshakes in progress included)."""
        return len(self._connections)

    def report_timeout(self, kind: str) -> None:
        """Counts a connection closed on a deadline ("request",
        "authentication" or "handshake"); logged at most once a second."""
        report = self._timeouts.get(kind)
        if report is None:
            what = {
                "request": f"closed a connection whose request took longer than request_timeout "
                f"({self.request_timeout:g} s)",
                "authentication": f"closed a connection not authenticated within request_timeout "
                f"({self.request_timeout:g} s)",
                "handshake": f"abandoned a TLS handshake not finished within {self.handshake_timeout:g} s",
            }[kind]
            report = self._timeouts[kind] = _RefusalReport(asyncio.get_running_loop(), what)
        report.add(f"{len(self._connections)} clients connected")

    def connection_created(self, connection: ClientHandler) -> None:
        """Notes a connection accepted, to be made (or refused) later."""
        self._unmade.add(connection)
        self._none_unmade.clear()

    def connection_opened(self, connection: ClientHandler) -> bool:
        """Registers a new client; False when the client limit is reached."""
        self._unmade.discard(connection)
        if not self._unmade:
            self._none_unmade.set()
        self._all_closed.clear()
        if len(self._connections) >= self.max_clients or self._stopped:
            if self._over_limit is not None and not self._stopped:
                self._over_limit.add(f"{len(self._connections)} clients connected")
            self._refusing.add(connection)
            return False
        self._connections.add(connection)
        return True

    def connection_closed(self, connection: ClientHandler) -> None:
        self._connections.discard(connection)
        self._refusing.discard(connection)
        if not self._connections and not self._refusing:
            self._all_closed.set()

    async def stop(self) -> None:
        """Stop gracefully (idempotent).

        New connections are refused at once. Requests already read are
        answered, and their replies written for up to ``shutdown_timeout``
        seconds; nothing more is read. Idle connections are closed at once,
        the others after their last reply (once the peer has closed its
        side too); those left at the end of ``shutdown_timeout`` are
        aborted. Returns when every connection is closed.
        """
        if self._stopped:
            return
        self._stopped = True
        listeners, self._listeners = self._listeners, []
        await _settle_accepts(listeners)
        for listener in listeners:
            listener.close()
        self._remove_unix_socket()
        # Connections accepted just before are made (and refused, the server
        # being stopped) a few loop turns later: wait for them, so that no
        # transport is left open behind the server.
        with contextlib.suppress(asyncio.TimeoutError):
            await asyncio.wait_for(self._none_unmade.wait(), _CLOSE_GRACE)
        for connection in list(self._connections):
            connection.shut_down()
        try:
            await asyncio.wait_for(self._all_closed.wait(), self.shutdown_timeout)
        except TimeoutError:
            # Peers that don't read keep their replies unflushed: drop them.
            for connection in list(self._connections):
                connection.abort()
            with contextlib.suppress(asyncio.TimeoutError):  # an abort closes in the next turn
                await asyncio.wait_for(self._all_closed.wait(), _CLOSE_GRACE)
        for listener in listeners:
            await listener.wait_closed()
        for report in (self._over_limit, self._accept_failures, *self._timeouts.values()):
            if report is not None:
                report.close()
        if self._previous_handler is not None and self._loop is not None:
            # After a failed accept the loop retries a second later, even on a
            # listener closed meanwhile: stay in place until then.
            self._loop.call_later(_ACCEPT_RETRY_WINDOW, self._restore_exception_handler)

    def _restore_exception_handler(self) -> None:
        if self._previous_handler is not None and self._loop is not None:
            previous, ours = self._previous_handler
            if self._loop.get_exception_handler() is ours:
                self._loop.set_exception_handler(previous)
            self._previous_handler = None

    def _remove_unix_socket(self) -> None:
        """Removes the socket file, unless another has taken its place."""
        if self.unix_socket is None or self._unix_inode is None:
            return
        try:
            st = os.stat(self.unix_socket)
            if (st.st_dev, st.st_ino) == self._unix_inode:
                os.unlink(self.unix_socket)
        except OSError:
            pass
        self._unix_inode = None

    async def __aenter__(self) -> Server:
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        await self.stop()


async def _settle_accepts(listeners: list[asyncio.Server]) -> None:
    """Stops accepting, then lets the accepts already made take their next
    step. On the selector loop an accept queues a task step that attaches
    the new transport to its listener; after the listener is closed that
    step fails and leaves the transport's socket open."""
    loop = asyncio.get_running_loop()
    if not isinstance(loop, asyncio.selector_events.BaseSelectorEventLoop):
        return
    for listener in listeners:
        for sock in listener.sockets:
            loop.remove_reader(sock.fileno())
    await asyncio.sleep(0)


def _bind_unix_socket(path: str, mode: int) -> socket.socket:
    """A unix socket bound at ``path`` with ``mode``, never reachable with
    other permissions: it is bound in a new private directory (mode 0700,
    made beside ``path``), given its mode there, then renamed into place. A
    stale socket file (nobody listening) is replaced; any other file at
    ``path`` is left alone (an error)."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        pass
    else:
        if not stat.S_ISSOCK(st.st_mode):
            raise FileExistsError(f"{path} exists and is not a socket")
        probe = socket.socket(socket.AF_UNIX)
        try:
            probe.connect(path)
        except OSError:
            pass  # stale: replaced below
        else:
            raise OSError(f"{path}: a server is already listening there")
        finally:
            probe.close()
    # Nobody else can create, replace or link a name inside the private
    # directory, and it is only ever reached through the descriptor opened
    # here: the mode is set on the socket file that was bound, not on
    # whatever a path leads to by then.
    name = os.path.basename(path)
    private = tempfile.mkdtemp(prefix=".", dir=os.path.dirname(path) or ".")
    try:
        directory = os.open(private, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
        try:
            sock = socket.socket(socket.AF_UNIX)
            try:
                sock.bind(os.path.join(private, name))
                try:
                    os.chmod(name, mode, dir_fd=directory)
                    os.rename(name, path, src_dir_fd=directory)
                except BaseException:
                    with contextlib.suppress(OSError):
                        os.unlink(name, dir_fd=directory)
                    raise
                sock.setblocking(False)
            except BaseException:
                sock.close()
                raise
        finally:
            os.close(directory)
    finally:
        with contextlib.suppress(OSError):
            os.rmdir(private)
    return sock


def tls_context(cert: str | os.PathLike[str], key: str | os.PathLike[str]) -> ssl.SSLContext:
    """A server TLS context (TLS 1.2 or later) for the certificate chain
    ``cert`` and its private key ``key`` (PEM files)."""
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert, key)
    return context


class _Starting(Coroutine[Any, Any, "Server"]):
    """What :func:`start` returns: await it (or hand it to anything that takes
    a coroutine) for the running server, or use it in ``async with`` to have
    the server stopped on the way out. The server starts only then: one
    dropped unused starts nothing (and warns, as a forgotten ``await`` of a
    coroutine does)."""

    __slots__ = ("_begin", "_coro", "_server")

    def __init__(self, begin: Callable[[], Coroutine[Any, Any, Server]]) -> None:
        self._begin = begin
        self._coro: Coroutine[Any, Any, Server] | None = None
        self._server: Server | None = None

    def _started(self) -> Coroutine[Any, Any, Server]:
        if self._coro is None:
            self._coro = self._begin()
        return self._coro

    def __await__(self) -> Generator[Any, None, Server]:
        return self._started().__await__()

    def send(self, value: Any) -> Any:
        return self._started().send(value)

    def throw(self, *args: Any) -> Any:
        return self._started().throw(*args)

    def close(self) -> None:
        if self._coro is not None:
            self._coro.close()

    async def __aenter__(self) -> Server:
        self._server = await self._started()
        return self._server

    async def __aexit__(self, *exc_info: object) -> None:
        if self._server is not None:
            await self._server.stop()

    def __del__(self) -> None:
        if getattr(self, "_coro", True) is None:
            warnings.warn(
                "nivra.server.start(...) was never awaited nor entered", RuntimeWarning, stacklevel=2, source=self
            )


def start(
    host: str = DEFAULT_HOST,
    port: int | None = 0,
    password: str | bytes | None = None,
    max_request: int = DEFAULT_MAX_REQUEST,
    *,
    max_reply: int = DEFAULT_MAX_REPLY,
    max_clients: int = DEFAULT_MAX_CLIENTS,
    idle_timeout: float | None = None,
    unix_socket: str | os.PathLike[str] | None = None,
    unix_socket_mode: int = DEFAULT_UNIX_SOCKET_MODE,
    tls_cert: str | os.PathLike[str] | None = None,
    tls_key: str | os.PathLike[str] | None = None,
    max_unauthenticated_request: int = DEFAULT_MAX_UNAUTHENTICATED_REQUEST,
    request_timeout: float | None = DEFAULT_REQUEST_TIMEOUT,
    shutdown_timeout: float = DEFAULT_SHUTDOWN_TIMEOUT,
) -> _Starting:
    """Start a server on the running event loop.

    Use it either way::

        server = await start(port=0)         # then: await server.stop()
        async with start(port=0) as server:  # stopped on the way out
            ...

    ``host``/``port``: the TCP address (``port=0`` binds a free one, see
    ``Server.port``; ``port=None``: no TCP listener). ``unix_socket``: also
    (or, with ``port=None``, only) listen on this unix socket path, created
    with ``unix_socket_mode`` (default 0o600) and removed by ``stop()``.
    ``tls_cert`` and ``tls_key``: PEM files of the certificate chain and its
    key; given both, every listener speaks TLS (1.2 or later).

    With a ``password`` (``str`` is taken as UTF-8) every command but
    ``auth`` is refused until the connection has authenticated.

    Limits against hostile clients: a request larger than ``max_request``
    bytes is refused (``client_error``) and its connection closed, as soon as
    a length header shows it; with a password, so is one larger than
    ``max_unauthenticated_request`` (default 4 KiB) before the connection has
    authenticated. A reply larger than ``max_reply`` bytes is never built and
    is answered with ``client_error`` instead. Beyond ``max_clients``
    connected clients (TLS handshakes in progress count) new connections are
    accepted and closed at once. A client that sends nothing for
    ``idle_timeout`` seconds is closed (None: never); so is one whose request
    is not complete within ``request_timeout`` seconds (default 30; None:
    no deadline) of its first byte, and, with a password, one that has not
    authenticated within ``request_timeout`` of being accepted. A TLS
    handshake not finished within the smaller of ``request_timeout`` and
    ``idle_timeout`` is abandoned. Refusals and closings on a deadline are
    logged at most once a second, with a count.

    ``stop()`` is graceful: requests already read are answered, their replies
    written for up to ``shutdown_timeout`` seconds (default 5).
    """
    if isinstance(password, str):
        password = password.encode()
    for name, value in (
        ("max_request", max_request),
        ("max_reply", max_reply),
        ("max_clients", max_clients),
        ("max_unauthenticated_request", max_unauthenticated_request),
    ):
        if value < 1:
            raise ValueError(f"{name} must be at least 1")
    for name, timeout in (("idle_timeout", idle_timeout), ("request_timeout", request_timeout)):
        if timeout is not None and not 0 < timeout < float("inf"):
            raise ValueError(f"{name} must be positive (or None)")
    if not 0 <= shutdown_timeout < float("inf"):
        raise ValueError("shutdown_timeout must be a number of seconds, 0 or more")
    if (tls_cert is None) != (tls_key is None):
        raise ValueError("tls_cert and tls_key go together")
    if port is None and unix_socket is None:
        raise ValueError("nothing to listen on: give a port or a unix_socket")
    tls = tls_context(tls_cert, tls_key) if tls_cert is not None and tls_key is not None else None

    async def run() -> Server:
        server = Server(
            password,
            max_request,
            max_reply,
            max_clients,
            idle_timeout,
            max_unauthenticated_request=max_unauthenticated_request,
            request_timeout=request_timeout,
            shutdown_timeout=shutdown_timeout,
            tls_context=tls,
        )
        await server._listen(host, port, unix_socket, unix_socket_mode)
        return server

    return _Starting(run)
