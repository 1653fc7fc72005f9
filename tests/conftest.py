"""Shared fixtures: the reference server on loopback and a raw protocol client.

``server``        a reference server (no password) on 127.0.0.1, ephemeral port;
                  a ``nivra.server.Server`` (``.host``, ``.port``, ``.store``).
``start_server``  ``start_server(password=..., max_request=..., port=...)`` starts more,
                  with options; ``start_server.stop(server)`` stops one early.
``connect``       ``connect(server, receive_buffer=None)`` opens a ``RawClient`` to it.
``faults``        a ``FaultServer`` (tests/faults.py) holding ``KEY_VALUE`` under b"key";
                  it must have met no error of its own by the end of the test.
``refusing_port`` a loopback port that refuses connections.
``certificate``   (cert file, key file): a throw-away self-signed certificate for localhost
                  and 127.0.0.1, its own CA (one for the whole run).
The servers run on an event loop of their own in a background thread, so both
plain socket tests and tests running their own ``asyncio.run`` can use them.
All are stopped or closed after the test.

``run``           ``run(coroutine)``, bounded, once on asyncio's own loop and once on
                  uvloop (for tests whose subject must behave the same on both).

``RawClient`` (``from conftest import RawClient``) sends raw bytes (``send``)
and reads framed replies (``read_reply``, ``request``, ``closed``). The other
helpers shared by test modules are in tests/support.py.

With NIVRA_TEST_LOOP=uvloop (``make test-uvloop``) the whole suite runs on
uvloop: its event loop policy is installed here, before any test.
"""

from __future__ import annotations

import asyncio
import socket
import threading

import pytest

import nivra.server
from faults import KEY_VALUE, FaultServer
from support import LOOP, TIMEOUT, frame, make_certificate

if LOOP == "uvloop":
    import uvloop

    asyncio.set_event_loop_policy(uvloop.EventLoopPolicy())
elif LOOP != "asyncio":
    raise pytest.UsageError(f"NIVRA_TEST_LOOP must be asyncio or uvloop, not {LOOP!r}")

# Loop turns that take a queued connection in: poll, accept, connection made
# (and one to spare).
_ACCEPT_TURNS = 4


class RawClient:
    """A blocking loopback client speaking the framing byte for byte."""

    def __init__(self, host: str, port: int, receive_buffer: int | None = None) -> None:
        """``receive_buffer``: a small socket receive buffer (bytes) makes the
        server meet a slow reader early."""
        self.sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
        self.sock.settimeout(TIMEOUT)
        if receive_buffer is not None:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.connect((host, port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._file = self.sock.makefile("rb")

    def send(self, data: bytes) -> None:
        self.sock.sendall(data)

    def request(self, *fields: bytes | str | int) -> list[bytes]:
        """Send one request and return its reply."""
        self.send(frame(*fields))
        return self.read_reply()

    def read_reply(self) -> list[bytes]:
        """Read one framed reply; EOFError if the server closed the connection."""
        fields = []
        while True:
            line = self._file.readline()
            if not line:
                raise EOFError("connection closed by the server")
            if line == b"\n":
                return fields
            size = int(line)
            data = self._file.read(size + 1)
            assert len(data) == size + 1 and data.endswith(b"\n"), f"bad block: {line!r} {data[:50]!r}"
            fields.append(data[:-1])

    def closed(self) -> bool:
        """True if the server has closed the connection (nothing more to read)."""
        try:
            return self._file.read(1) == b""
        except ConnectionResetError:
            return True

    def close(self) -> None:
        self._file.close()
        self.sock.close()


class ServerThread:
    """A reference server running on its own event loop in a daemon thread."""

    def __init__(self, **options) -> None:
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, name="nivra-server", daemon=True)
        self.thread.start()
        options.setdefault("host", "127.0.0.1")
        options.setdefault("port", 0)
        import nivra.server  # here, so other tests don't depend on the server importing

        self.server = self.call(nivra.server.start(**options))

    def call(self, coro):
        """Run a coroutine on the server's loop and return its result."""
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(TIMEOUT)

    def stop(self) -> None:
        try:
            self.call(self.stop_server())
        finally:
            self.loop.call_soon_threadsafe(self.loop.stop)
            self.thread.join(TIMEOUT)
            self.loop.close()

    async def stop_server(self) -> None:
        """Stop the server once it has taken in every connection already made.

        A client's connect returns as soon as the kernel queues the connection;
        the loop accepts it a few turns later (poll, accept, connection made).
        Stopping in between would leave a half-made transport behind, finalised
        later with an error from asyncio's own clean-up, so the loop is given
        those turns first."""
        for _ in range(_ACCEPT_TURNS):
            await asyncio.sleep(0)
        await self.server.stop()


@pytest.fixture
def start_server():
    running: list[ServerThread] = []

    def start(**options) -> nivra.server.Server:
        running.append(ServerThread(**options))
        return running[-1].server

    def stop(server: nivra.server.Server) -> None:
        """Stop a server started here before the test ends."""
        thread = next(t for t in running if t.server is server)
        thread.call(thread.stop_server())

    start.stop = stop
    yield start
    for thread in running:
        thread.stop()


@pytest.fixture
def server(start_server) -> nivra.server.Server:
    return start_server()


@pytest.fixture
def connect():
    clients: list[RawClient] = []

    def connect(server, **options) -> RawClient:
        clients.append(RawClient(server.host, server.port, **options))
        return clients[-1]

    yield connect
    for client in clients:
        client.close()


@pytest.fixture
def scripted():
    """scripted(handler) starts a ScriptedServer (tests/scripted_server.py);
    each is closed after the test, and its handler errors fail the test."""
    from scripted_server import ScriptedServer

    servers = []

    def start(handler):
        servers.append(ScriptedServer(handler))
        return servers[-1]

    yield start
    for server in servers:
        server.close()
        assert not server.errors, server.errors


@pytest.fixture
def faults():
    server = FaultServer()
    server.store[b"key"] = KEY_VALUE
    yield server
    server.close()
    assert not server.errors, server.errors


@pytest.fixture
def refusing_port():
    """A loopback port that refuses connections: bound, never listening."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        yield sock.getsockname()[1]


@pytest.fixture(params=["asyncio", "uvloop"])
def run(request):
    """run(coroutine, timeout=TIMEOUT): its result, on a new event loop of the
    parameter's kind, bounded."""
    if request.param == "uvloop":
        uvloop = pytest.importorskip("uvloop")
        factory = uvloop.new_event_loop
    else:
        factory = asyncio.SelectorEventLoop

    def run(coroutine, timeout=TIMEOUT):
        with asyncio.Runner(loop_factory=factory) as runner:
            return runner.run(asyncio.wait_for(coroutine, timeout))

    return run


@pytest.fixture(scope="session")
def certificate(tmp_path_factory):
    return make_certificate(tmp_path_factory.mktemp("tls"))
