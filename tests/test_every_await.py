"""Cancellation at every await point of the native coroutines.

Slow-stream fakes make every await of Connection and ConnectionPool suspend:
opening a stream, each read, each drain and each wait for a close yield to
the event loop once before they complete, and so do the enter and exit of the
pool's lock. The driver runs each operation once to count its suspensions,
then again with a cancellation thrown in at each suspension in turn (as
``Task.cancel()`` delivers it), and checks what is left: no stream left open
that no connected connection holds, no connection left open but
unauthenticated, nothing handed out or counted that should not be, no lock
left held. In the frame-checking build (``make test-frames``) every one of
these suspensions is also checked for a reference held in a native
coroutine's C++ frame, which stops the process.
"""

from __future__ import annotations

import asyncio
import errno
import types
from collections.abc import Awaitable, Callable
from dataclasses import dataclass

import pytest

from nivra.asyncio import connection as module
from nivra.asyncio.connection import Connection, ConnectionPool
from support import allocation_growth, frame

PASSWORD = "secret"
OK = frame(b"ok")


async def one_turn():
    """Yields to the event loop once, as a stream that is not ready does."""
    await asyncio.sleep(0)


# ---- the slow streams ------------------------------------------------------------------------


class SlowReader:
    """A stream reader whose read yields once before it delivers, and then
    waits for bytes if there are none yet. A stored error is raised at once,
    as a failed asyncio stream does."""

    def __init__(self) -> None:
        self.buffer = bytearray()
        self.error: BaseException | None = None
        self.waiter: asyncio.Future | None = None

    def exception(self):
        return self.error

    def deliver(self, data: bytes) -> None:
        self.buffer += data
        if self.waiter is not None and not self.waiter.done():
            self.waiter.set_result(None)

    async def read(self, size: int) -> bytes:
        if self.error is not None:
            raise self.error
        await one_turn()
        while not self.buffer:
            self.waiter = asyncio.get_running_loop().create_future()
            await self.waiter
        data = bytes(self.buffer[:size])
        del self.buffer[:size]
        return data


class SlowTransport:
    def __init__(self, writer: SlowWriter) -> None:
        self.writer = writer

    def get_extra_info(self, name, default=None):
        return default

    def abort(self) -> None:
        self.writer.closed = True


class SlowWriter:
    """A stream writer to the fake peer: each request is answered at once
    into the reader; drain and the wait for the close yield once."""

    def __init__(self, network: SlowNetwork, reader: SlowReader) -> None:
        self.network = network
        self.reader = reader
        self.transport = SlowTransport(self)
        self.closed = False
        self.authenticated = False

    def write(self, packet: bytes) -> None:
        assert not self.closed, "written after close"
        self.reader.deliver(self.network.answer(self, packet))

    async def drain(self) -> None:
        await one_turn()

    def close(self) -> None:
        self.closed = True

    def is_closing(self) -> bool:
        return self.closed

    async def wait_closed(self) -> None:
        await one_turn()


def fields(packet: bytes) -> list[bytes]:
    """The blocks of one request packet."""
    out, at = [], 0
    while packet[at : at + 1] != b"\n":
        end = packet.index(b"\n", at)
        size = int(packet[at:end])
        out.append(packet[end + 1 : end + 1 + size])
        at = end + 2 + size
    return out


class SlowNetwork:
    """Stands in for the connection module's ``asyncio``: its streams and its
    locks are slow; everything else is the real module. The peer accepts
    PASSWORD, refuses any other, and answers every other request with [ok];
    when ``chatty``, it follows an accepted password with a reply nobody
    asked for."""

    def __init__(self) -> None:
        self.writers: list[SlowWriter] = []
        self.chatty = False

    def __getattr__(self, name):
        return getattr(asyncio, name)

    async def open_connection(self, host, port):
        await one_turn()
        reader = SlowReader()
        writer = SlowWriter(self, reader)
        self.writers.append(writer)
        return reader, writer

    def Lock(self):  # noqa: N802 - asyncio's name
        return SlowLock()

    def answer(self, writer: SlowWriter, packet: bytes) -> bytes:
        command, *args = fields(packet)
        if command != b"auth":
            return OK
        writer.authenticated = args == [PASSWORD.encode()]
        if not writer.authenticated:
            return frame(b"error", b"bad password")
        return OK + OK if self.chatty else OK

    def open_writers(self) -> list[SlowWriter]:
        return [writer for writer in self.writers if not writer.closed]


class SlowLock:
    """An asyncio.Lock whose enter yields before it takes the lock and whose
    exit yields after it gives it back."""

    def __init__(self) -> None:
        self.lock = asyncio.Lock()

    def locked(self) -> bool:
        return self.lock.locked()

    async def __aenter__(self):
        await one_turn()
        await self.lock.acquire()

    async def __aexit__(self, *exc_info):
        self.lock.release()
        await one_turn()


@pytest.fixture
def networks(monkeypatch):
    """Makes the connection module's asyncio a slow network; each call
    starts it afresh."""
    network = SlowNetwork()
    monkeypatch.setattr(module, "asyncio", network)

    def fresh() -> SlowNetwork:
        network.__init__()
        return network

    return fresh


# ---- the driver ------------------------------------------------------------------------------


class Driver:
    """Runs an awaitable as a Task does, except that at its ``point``-th
    suspension (from 1; 0: never) it cancels what the awaitable waits on and
    throws CancelledError in, as ``Task.cancel()`` does. ``suspensions``
    counts the suspensions seen."""

    def __init__(self, point: int) -> None:
        self.point = point
        self.suspensions = 0
        self.cancelled = False

    @types.coroutine
    def __call__(self, awaitable):
        iterator = awaitable.__await__()
        value, error = None, None
        while True:
            try:
                yielded = iterator.throw(error) if error is not None else iterator.send(value)
            except StopIteration as stop:
                return stop.value
            value, error = None, None
            self.suspensions += 1
            if self.suspensions == self.point:
                self.cancelled = True
                if isinstance(yielded, asyncio.Future):
                    yielded.cancel()
                    # A Task reads the outcome of what it waited on.
                    yielded.add_done_callback(lambda done: done.cancelled() or done.exception())
                error = asyncio.CancelledError()
                continue
            try:
                value = yield yielded
            except BaseException as thrown:  # noqa: BLE001 - handed to the awaitable, as a Task does
                error = thrown


async def others_done(before: set[asyncio.Task]):
    """Lets tasks started since ``before`` (a gather's children) take their
    cancellation to the end."""
    for _ in range(100):
        if asyncio.all_tasks() <= before:
            return
        await one_turn()
    raise AssertionError(f"tasks left running: {asyncio.all_tasks()}")


def no_stray_stream(network: SlowNetwork, *connections: Connection) -> None:
    """Every stream still open belongs to a connected connection, and every
    connected connection with a password has had it accepted."""
    connected = [c for c in connections if c.is_connected()]
    held = [c.writer for c in connected]
    assert all(writer in held for writer in network.open_writers())
    assert all(c.writer.authenticated for c in connected if c.password is not None)


async def opened(network, **options) -> Connection:
    connection = Connection(host="127.0.0.1", port=1, **options)
    await connection.connect()
    return connection


def pool_connections(pool: ConnectionPool) -> list[Connection]:
    return [*pool.available_connections, *pool.in_use_connections]


def books_balanced(pool: ConnectionPool) -> None:
    """Nothing left handed out, nothing counted twice or lost, lock free."""
    assert not pool.in_use_connections
    assert pool.created_connections == len(pool.available_connections)
    assert len(set(map(id, pool.available_connections))) == len(pool.available_connections)
    assert not pool.lock.locked()


# ---- the scenarios ---------------------------------------------------------------------------
#
# Each takes the network and a driver, runs one operation through the driver
# and checks the state it leaves, cancelled or not.


async def connect_plain(network, drive):
    connection = Connection(host="127.0.0.1", port=1)
    try:
        await drive(connection.connect())
    except asyncio.CancelledError:
        assert not connection.is_connected()
    else:
        assert connection.is_connected()
    no_stray_stream(network, connection)


async def connect_with_password(network, drive):
    # A receive size of 1: the password's reply takes several reads.
    connection = Connection(host="127.0.0.1", port=1, password=PASSWORD, socket_recv_size=1)
    try:
        await drive(connection.connect())
    except asyncio.CancelledError:
        # Never left open without its password accepted.
        assert not connection.is_connected()
    else:
        assert connection.is_connected() and connection.writer.authenticated
    no_stray_stream(network, connection)
    # Whatever happened, the next connect starts over and succeeds.
    await connection.connect()
    assert connection.writer.authenticated and not await connection.in_use()
    await connection.disconnect()


async def connect_refused(network, drive):
    connection = Connection(host="127.0.0.1", port=1, password="wrong", socket_recv_size=1)
    with pytest.raises((RuntimeError, asyncio.CancelledError)) as info:
        await drive(connection.connect())
    if info.type is RuntimeError:
        assert info.value.args == ("Invalid password",)
    assert not connection.is_connected() and network.open_writers() == []


async def send_command(network, drive):
    connection = await opened(network)
    try:
        await drive(connection.send_command("ping", ()))
    except asyncio.CancelledError:
        pass
    # The request was handed to the writer before the drain: its reply is
    # owed, and the probe says so, so that it never reaches another caller.
    assert await connection.in_use()
    assert await connection.read_response() == [b"ok"]
    assert not await connection.in_use()
    no_stray_stream(network, connection)


async def read_response(network, drive):
    connection = await opened(network, socket_recv_size=1)
    await connection.send_command("ping", ())
    try:
        assert await drive(connection.read_response()) == [b"ok"]
    except asyncio.CancelledError:
        # Cut short mid-reply: still owed, so the connection is not reusable.
        assert await connection.in_use()
    else:
        assert not await connection.in_use()
    no_stray_stream(network, connection)


async def read_from_socket(network, drive):
    connection = await opened(network)
    await connection.send_command("ping", ())
    try:
        assert await drive(connection.read_from_socket(True)) is True
    except asyncio.CancelledError:
        pass
    # Fed or not, the reply is still owed and is read whole.
    assert await connection.in_use()
    assert await connection.read_response() == [b"ok"]
    no_stray_stream(network, connection)


async def in_use_on_a_failed_stream(network, drive):
    connection = await opened(network)
    connection.reader.error = ConnectionResetError(errno.ECONNRESET, "reset")
    with pytest.raises((ConnectionResetError, asyncio.CancelledError)):
        await drive(connection.in_use())
    # The probe closed it before the wait for the close, cut short or not.
    assert not connection.is_connected() and network.open_writers() == []


async def disconnect(network, drive):
    connection = await opened(network)
    try:
        await drive(connection.disconnect())
    except asyncio.CancelledError:
        pass
    assert not connection.is_connected() and network.open_writers() == []


async def get_connection_new(network, drive):
    pool = ConnectionPool(host="127.0.0.1", port=1, password=PASSWORD, socket_recv_size=1)
    try:
        handed = await drive(pool.get_connection())
    except asyncio.CancelledError:
        books_balanced(pool)
    else:
        assert pool.in_use_connections == {handed} and handed.writer.authenticated
        await pool.release(handed)
        books_balanced(pool)
    no_stray_stream(network, *pool_connections(pool))
    # The pool goes on: the next hand-out is ready and authenticated.
    again = await pool.get_connection()
    assert again.writer.authenticated and not await again.in_use()
    await pool.release(again)
    books_balanced(pool)
    assert pool.created_connections == 1


async def get_connection_idle_timed_out(network, drive):
    pool = ConnectionPool(host="127.0.0.1", port=1, password=PASSWORD)
    idle = await pool.get_connection()
    await pool.release(idle)
    idle.reader.error = TimeoutError(errno.ETIMEDOUT, "Connection timed out")
    try:
        assert await drive(pool.get_connection()) is idle
    except asyncio.CancelledError:
        pass
    else:
        assert idle.writer.authenticated and not await idle.in_use()
        await pool.release(idle)
    books_balanced(pool)
    assert pool.available_connections == [idle]
    no_stray_stream(network, idle)


async def get_connection_not_ready(network, drive):
    # Every new stream carries a reply nobody asked for: busy, and busy again
    # once reopened; the connection is given back through release.
    network.chatty = True
    pool = ConnectionPool(host="127.0.0.1", port=1, password=PASSWORD)
    with pytest.raises((ConnectionError, asyncio.CancelledError)) as info:
        await drive(pool.get_connection())
    if info.type is ConnectionError:
        assert info.value.args == ("Connection not ready",)
    books_balanced(pool)
    no_stray_stream(network, *pool_connections(pool))


async def release(network, drive):
    pool = ConnectionPool(host="127.0.0.1", port=1)
    handed = await pool.get_connection()
    try:
        await drive(pool.release(handed))
    except asyncio.CancelledError:
        pass
    # Given back all the same, still open.
    assert pool.available_connections == [handed] and handed.is_connected()
    books_balanced(pool)
    no_stray_stream(network, handed)


async def release_foreign(network, drive):
    pool = ConnectionPool(host="127.0.0.1", port=1)
    handed = await pool.get_connection()
    handed.pid = -1  # made in another process
    try:
        await drive(pool.release(handed))
    except asyncio.CancelledError:
        pass
    # Counted out once and forgotten, never stacked.
    books_balanced(pool)
    assert pool.created_connections == 0
    assert not handed.is_connected()


async def pool_disconnect(network, drive):
    pool = ConnectionPool(host="127.0.0.1", port=1)
    first, second, third = [await pool.get_connection() for _ in range(3)]
    await pool.release(first)
    await pool.release(second)
    before = asyncio.all_tasks()
    try:
        await drive(pool.disconnect())
    except asyncio.CancelledError:
        # Cut short: each close that began has finished or aborted its
        # transport; the others are still open, held by their connections.
        await others_done(before)
        no_stray_stream(network, first, second, third)
    else:
        assert network.open_writers() == []
    # The collections and the count are as they were.
    assert pool.available_connections == [first, second] and pool.in_use_connections == {third}
    assert pool.created_connections == 3 and not pool.lock.locked()
    await pool.release(third)
    assert (await pool.get_connection()).is_connected()


@dataclass
class Scenario:
    run: Callable[[SlowNetwork, Driver], Awaitable[None]]
    awaits: int  # await points on its path, each of which must suspend


SCENARIOS = {
    "Connection.connect": Scenario(connect_plain, 1),
    # open, the password's drain, its reply's reads
    "Connection.connect with a password": Scenario(connect_with_password, 3),
    # ... then the close of the refused stream
    "Connection.connect refused": Scenario(connect_refused, 4),
    "Connection.send_command": Scenario(send_command, 1),
    "Connection.read_response": Scenario(read_response, 1),
    "Connection.read_from_socket": Scenario(read_from_socket, 1),
    # The probe's poll never waits (a read that would is abandoned): its one
    # suspension is the close after a failed poll.
    "Connection.in_use on a failed stream": Scenario(in_use_on_a_failed_stream, 1),
    "Connection.disconnect": Scenario(disconnect, 1),
    # the lock's enter and exit, then connect's open, drain and reads
    "ConnectionPool.get_connection new": Scenario(get_connection_new, 5),
    # the lock, the probe's close, the reopening (open, drain, reads)
    "ConnectionPool.get_connection idle timed out": Scenario(get_connection_idle_timed_out, 6),
    # the lock, connect (open, drain, read), the reconnection (close, then
    # open, drain, read), release (the lock)
    "ConnectionPool.get_connection not ready": Scenario(get_connection_not_ready, 11),
    "ConnectionPool.release": Scenario(release, 2),
    "ConnectionPool.release foreign": Scenario(release_foreign, 2),
    # the lock, the gathered closes
    "ConnectionPool.disconnect": Scenario(pool_disconnect, 3),
}


async def sweep(networks, scenario: Scenario) -> int:
    """Runs the scenario through, then cancelled at each of its suspensions
    in turn, each time on a new network; returns how many there were."""
    whole = Driver(0)
    await scenario.run(networks(), whole)
    assert not whole.cancelled
    for point in range(1, whole.suspensions + 1):
        driver = Driver(point)
        await scenario.run(networks(), driver)
        assert driver.cancelled, f"suspension {point} of {whole.suspensions} never came"
    return whole.suspensions


@pytest.mark.parametrize("scenario", SCENARIOS.values(), ids=SCENARIOS)
def test_cancelled_at_every_await_point_leaves_nothing_behind(networks, scenario):
    suspensions = asyncio.run(asyncio.wait_for(sweep(networks, scenario), 30))
    # The fakes work: every await point on the path suspended.
    assert suspensions >= scenario.awaits


def test_cancelled_hand_outs_and_connects_leak_nothing(networks):
    cases = [
        SCENARIOS[name]
        for name in (
            "Connection.connect with a password",
            "ConnectionPool.get_connection new",
            "ConnectionPool.get_connection idle timed out",
        )
    ]

    async def cycles(n):
        for _ in range(n):
            for scenario in cases:
                await sweep(networks, scenario)

    async def main():
        # The smaller of two counts: what leaks shows in both, while a burst
        # of the process's own (a cache filled, a thread's arena) shows once.
        first = await allocation_growth(cycles, 30, 100)
        return min(first, await allocation_growth(cycles, 0, 100))

    # Some 3,000 connects and hand-outs, most of them cancelled: not one
    # block left per ten. Asyncio's debug mode is off for the count: the
    # tracebacks it keeps come and go by the hundred blocks, which would
    # hide what the connections leave.
    assert asyncio.run(main(), debug=False) < 300
