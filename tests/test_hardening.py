"""Connection and pool under cancellation, timeouts, dead peers and misuse.
Each test reproduces a way in which a caller could be handed another caller's
reply, the event loop could freeze, or the pool could lose connections."""

from __future__ import annotations

import asyncio
import contextlib
import gc
import subprocess
import sys
import textwrap
import threading
import weakref

import pytest

try:
    from nivra import _testing
except ImportError:  # an installed wheel: the suite's native helper is built for make test only
    _testing = None
from nivra.asyncio import connection as module
from nivra.asyncio.connection import Connection, ConnectionPool
from support import TIMEOUT, frame, run, wait_until


def echo_server(peer, server):
    """Serves echo (and accepts any password) until the client closes (or
    the server is closed under it at the end of the test)."""
    with contextlib.suppress(OSError, ValueError):
        while (request := peer.read_request()) is not None:
            peer.send(frame(b"ok", *request[1:2]) if request[0] != b"auth" else frame(b"ok"))


# ---- a stream that failed with TimeoutError ------------------------------------------------

DEAD_STREAM = textwrap.dedent("""
    import asyncio, errno, sys
    from nivra.asyncio.connection import Connection, ConnectionPool

    def timed_out():
        # What a stream stores when its socket fails with ETIMEDOUT.
        return TimeoutError(errno.ETIMEDOUT, "Connection timed out")

    def whose(error):
        return "the stream's" if error.errno == errno.ETIMEDOUT else "the caller's"

    async def main(host, port):
        connection = Connection(host=host, port=port)
        await connection.connect()
        connection.reader.set_exception(timed_out())
        try:
            async with asyncio.timeout(5):
                await connection.read_response()
            print("read: returned")
        except TimeoutError as error:
            print("read:", whose(error))

        pool = ConnectionPool(host=host, port=port)
        idle = await pool.get_connection()
        await pool.release(idle)
        idle.reader.set_exception(timed_out())
        try:
            async with asyncio.timeout(5):
                print("probe: returned", await idle.in_use())
        except TimeoutError as error:
            print("probe:", whose(error), "closed" if not idle.is_connected() else "open")
        again = await pool.get_connection()
        await again.send_command("echo", ("after",))
        print("after:", await again.read_response())
        await pool.release(again)

        # Stored while idle, found by the hand-out's own probe: the caller
        # gets the connection reopened, not the dead stream's error.
        for stored in (timed_out(), OSError(errno.EHOSTUNREACH, "No route to host")):
            idle.reader.set_exception(stored)
            try:
                async with asyncio.timeout(5):
                    handed = await pool.get_connection()
                await handed.send_command("echo", ("reopened",))
                print("hand-out:", errno.errorcode[stored.errno], "same" if handed is idle else "another",
                      await handed.read_response())
                await pool.release(handed)
            except OSError as error:
                print("hand-out:", errno.errorcode[stored.errno], "raised", type(error).__name__)
        await pool.disconnect()

    asyncio.run(main(sys.argv[1], int(sys.argv[2])))
""")


def test_a_stream_that_timed_out_is_dead_and_never_read_in_a_loop(server):
    # In a process of its own: a loop that spins never lets a timer fire, and
    # must not take the test run with it.
    result = subprocess.run(
        [sys.executable, "-c", DEAD_STREAM, server.host, str(server.port)], capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "read: the stream's",
        "probe: the stream's closed",
        "after: [b'ok', b'after']",
        "hand-out: ETIMEDOUT same [b'ok', b'reopened']",
        "hand-out: EHOSTUNREACH same [b'ok', b'reopened']",
    ]


# ---- authentication --------------------------------------------------------------------------


@pytest.mark.parametrize("reply", [frame(b"ok", b"anything"), frame(b"ok", b"")])
def test_only_exactly_ok_accepts_a_password(scripted, reply):
    def handler(peer, server):
        peer.read_request()
        peer.send(reply)
        peer.wait_closed()

    server = scripted(handler)

    async def main():
        connection = Connection(host=server.host, port=server.port, password="pw")
        with pytest.raises(RuntimeError, match="Invalid password"):
            await connection.connect()
        assert not connection.is_connected()

    run(main())


@pytest.mark.parametrize("size", [0, -1, -65536])
def test_a_receive_size_that_could_never_read_is_refused(size):
    with pytest.raises(ValueError, match="'socket_recv_size' must be greater than 0"):
        Connection(socket_recv_size=size)


# ---- the pool's books --------------------------------------------------------------------------


def test_a_connection_given_back_twice_is_handed_to_one_caller_only(scripted):
    server = scripted(echo_server)

    async def main():
        pool = ConnectionPool(host=server.host, port=server.port)
        connection = await pool.get_connection()
        await pool.release(connection)
        await pool.release(connection)
        first, second = await pool.get_connection(), await pool.get_connection()
        assert first is not second and pool.created_connections == 2
        await first.send_command("echo", ("first",))
        await second.send_command("echo", ("second",))
        assert await second.read_response() == [b"ok", b"second"]
        assert await first.read_response() == [b"ok", b"first"]
        await pool.release(first)
        await pool.release(second)
        assert sorted(map(id, pool.available_connections)) == sorted([id(first), id(second)])
        await pool.disconnect()

    run(main())


def never_reading_then_echo(peer, server):
    """The first client is never read from (its writes fill every buffer);
    the others are served."""
    if peer is server.peers[0]:
        server.release.wait(TIMEOUT)
        return
    echo_server(peer, server)


class ShortCloseWait:
    """The module's asyncio, with the wait for a close cut to a moment."""

    def __getattr__(self, name):
        return getattr(asyncio, name)

    @staticmethod
    def wait_for(awaitable, timeout):
        return asyncio.wait_for(awaitable, 0.05)


@pytest.mark.parametrize("bound", ["the caller's timeout", "its own bound"])
def test_disconnect_from_a_peer_that_stopped_reading_is_bounded(scripted, monkeypatch, bound):
    server = scripted(never_reading_then_echo)
    server.release = threading.Event()

    async def main():
        pool = ConnectionPool(max_connections=1, host=server.host, port=server.port)
        connection = await pool.get_connection()
        # Far more than the socket buffers take: the rest waits in the transport.
        connection.writer.write(b"x" * (32 << 20))
        transport = connection.writer.transport
        sock = transport.get_extra_info("socket")
        if bound == "its own bound":
            with monkeypatch.context() as patch:
                patch.setattr(module, "asyncio", ShortCloseWait())
                assert await pool.disconnect() is None
        else:
            with pytest.raises(TimeoutError):
                async with asyncio.timeout(0.2):
                    await pool.disconnect()
        # Closed, and the transport aborted: no socket outlives the close.
        assert not connection.is_connected()
        assert await wait_until(lambda: sock.fileno() == -1)
        server.release.set()
        await pool.release(connection)
        # The pool is usable at once: no cancellation left for the next caller.
        again = await pool.get_connection()
        assert again is connection
        await again.send_command("echo", ("after",))
        assert await again.read_response() == [b"ok", b"after"]
        await pool.release(again)
        await pool.disconnect()

    run(main())


# ---- the finaliser ---------------------------------------------------------------------------


def test_dropped_on_another_thread_is_closed_on_its_own_loop(scripted, monkeypatch):
    server = scripted(echo_server)
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever, daemon=True)
    thread.start()
    made = []
    policy = asyncio.get_event_loop_policy()
    new_event_loop = policy.new_event_loop
    monkeypatch.setattr(policy, "new_event_loop", lambda: made.append(1) or new_event_loop())
    gc.collect()  # what earlier tests left is not this test's to report
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    try:
        held = []

        async def open_one():
            connection = Connection(host=server.host, port=server.port)
            await connection.connect()
            held.append(connection)
            return connection.writer

        # The writer is kept, so that only the connection's finaliser closes it.
        writer = asyncio.run_coroutine_threadsafe(open_one(), loop).result(TIMEOUT)
        sock = writer.transport.get_extra_info("socket")
        # Dropped here, on a thread that runs no loop of its own.
        held.clear()
        gc.collect()

        async def closed():
            return await wait_until(lambda: sock.fileno() == -1)

        assert asyncio.run_coroutine_threadsafe(closed(), loop).result(TIMEOUT)
        assert made == [] and unraisable == []
    finally:
        loop.call_soon_threadsafe(loop.stop)
        thread.join(TIMEOUT)
        loop.close()


# ---- nothing hidden from the collector ------------------------------------------------------


async def native_read(connection):
    return await connection.read_response()


async def twin_read(connection):
    # read_response written with async def, for comparison.
    while (reply := connection.parser.get()) is None:
        reader = connection.reader
        data = await reader.read(connection.socket_recv_size)
        connection.parser.feed(data)
    return reply


async def native_connect(connection):
    await connection.connect()


async def twin_connect(connection):
    reader, writer = await asyncio.open_connection(host=connection.host, port=connection.port)
    connection.reader, connection.writer = reader, writer
    await connection.send_command("auth", ("pw",))
    await twin_read(connection)


async def native_get_connection(pool):
    return await pool.get_connection()


async def native_release(pool):
    await pool.release(pool.handed_out)


async def twin_lock_wait(pool):
    lock = pool.lock
    async with lock:
        pass


def never_answering(peer, server):
    peer.wait_closed()


async def stuck_connection(server):
    connection = Connection(host=server.host, port=server.port)
    await connection.connect()
    return connection


async def unopened_connection(server):
    """A connection whose authentication will never be answered."""
    return Connection(host=server.host, port=server.port, password="pw")


async def stuck_pool(server):
    pool = ConnectionPool(host=server.host, port=server.port)
    pool.handed_out = pool.make_connection()
    pool.in_use_connections.add(pool.handed_out)
    await pool.lock.acquire()  # held for good
    return pool


@pytest.mark.parametrize(
    "make_subject, native, twin",
    [
        (stuck_connection, native_read, twin_read),
        (unopened_connection, native_connect, twin_connect),
        (stuck_pool, native_get_connection, twin_lock_wait),
        (stuck_pool, native_release, twin_lock_wait),
    ],
    ids=["read_response", "connect", "get_connection", "release"],
)
def test_an_abandoned_task_is_collected_like_an_async_def_one(scripted, make_subject, native, twin):
    """Tasks left suspended when their loop is closed are garbage: the
    collector must see every reference their coroutines hold."""
    server = scripted(never_answering)

    def left_alive(body) -> int:
        loop = asyncio.new_event_loop()
        loop.set_exception_handler(lambda loop, context: None)
        tasks = []

        async def start():
            for _ in range(5):
                tasks.append(weakref.ref(asyncio.ensure_future(body(await make_subject(server)))))
            await asyncio.sleep(0.05)

        # No automatic collection while the loop runs: one started by a
        # server thread would finalise this loop's stream writers there.
        gc.disable()
        try:
            loop.run_until_complete(start())
        finally:
            gc.enable()
        loop.close()
        del loop
        with warnings_ignored():
            gc.collect()
        return sum(task() is not None for task in tasks)

    assert left_alive(twin) == 0
    assert left_alive(native) == 0


@contextlib.contextmanager
def warnings_ignored():
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        yield


@pytest.mark.skipif(
    _testing is None or not _testing.FRAME_CHECK, reason="needs the frame-checking build (make test-frames)"
)
def test_the_frame_check_stops_a_body_that_suspends_holding_a_reference():
    code = "import asyncio; from nivra import _testing; asyncio.run(_testing.holds_across_await(asyncio.sleep(0)))"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode != 0
    assert "coroutine 'holds_across_await' suspends while its C++ frame holds a reference" in result.stderr


@pytest.mark.skipif(
    _testing is None or not _testing.FRAME_CHECK, reason="needs the frame-checking build (make test-frames)"
)
def test_connect_holds_no_reference_while_the_password_is_being_written():
    # A peer that never reads and a password too large for the socket's
    # buffers: connect suspends in the drain of its auth request, where the
    # frame check stops the process if the body still holds the password.
    code = textwrap.dedent("""
        import asyncio, socket
        from nivra.asyncio.connection import Connection

        async def main():
            with socket.create_server(("127.0.0.1", 0)) as listener:  # never accepts, never reads
                port = listener.getsockname()[1]
                connection = Connection(host="127.0.0.1", port=port, password="p" * (16 << 20))
                try:
                    await asyncio.wait_for(connection.connect(), 2)
                except TimeoutError:
                    print("cut short", "open" if connection.is_connected() else "closed")

        asyncio.run(main())
    """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "cut short closed\n"
