"""Connection lifecycle: opening with socket options and authentication, the
pending-reply probe, closing, finalisation, and forked children."""

from __future__ import annotations

import asyncio
import contextlib
import gc
import os
import socket
import sys
import threading
import types
import warnings

import pytest

from nivra.asyncio import connection as module
from nivra.asyncio.connection import Connection
from support import TIMEOUT, allocation_growth, frame, run, wait_until


def sockopt(connection, level, option):
    return connection.writer.transport.get_extra_info("socket").getsockopt(level, option)


# ---- socket options ---------------------------------------------------------------------

TCP = socket.IPPROTO_TCP


@pytest.mark.parametrize(
    "keepalive, options, expected",
    [
        (
            False,
            {socket.TCP_KEEPIDLE: 33},
            {
                (TCP, socket.TCP_NODELAY): 1,
                (socket.SOL_SOCKET, socket.SO_REUSEADDR): 0,
                (socket.SOL_SOCKET, socket.SO_KEEPALIVE): 0,
                (TCP, socket.TCP_KEEPIDLE): 7200,
            },
        ),
        # Keepalive really on: without SO_KEEPALIVE the TCP options do nothing.
        (
            True,
            {},
            {
                (TCP, socket.TCP_NODELAY): 1,
                (socket.SOL_SOCKET, socket.SO_REUSEADDR): 1,
                (socket.SOL_SOCKET, socket.SO_KEEPALIVE): 1,
            },
        ),
        (
            True,
            {socket.TCP_KEEPIDLE: 33, socket.TCP_KEEPINTVL: 7},
            {
                (TCP, socket.TCP_NODELAY): 1,
                (socket.SOL_SOCKET, socket.SO_REUSEADDR): 1,
                (socket.SOL_SOCKET, socket.SO_KEEPALIVE): 1,
                (TCP, socket.TCP_KEEPIDLE): 33,
                (TCP, socket.TCP_KEEPINTVL): 7,
            },
        ),
    ],
)
def test_socket_options_on_the_real_socket(server, keepalive, options, expected):
    async def main():
        connection = Connection(
            host=server.host, port=server.port, socket_keepalive=keepalive, socket_keepalive_options=options
        )
        await connection.connect()
        found = {
            key: bool(sockopt(connection, *key))
            if key[1] != socket.TCP_KEEPIDLE and key[1] != socket.TCP_KEEPINTVL
            else sockopt(connection, *key)
            for key in expected
        }
        await connection.disconnect()
        return found

    assert run(main()) == {
        key: (bool(v) if key[1] not in (socket.TCP_KEEPIDLE, socket.TCP_KEEPINTVL) else v)
        for key, v in expected.items()
    }


class FakeSocket:
    def __init__(self):
        self.calls = []

    def setsockopt(self, *args):
        self.calls.append(args)


class FakeWriter:
    def __init__(self, sock):
        self.transport = types.SimpleNamespace(get_extra_info=lambda name: sock)
        self.written = []
        self.calls = []

    def write(self, data):
        self.written.append(data)

    async def drain(self):
        pass

    def close(self):
        self.calls.append("close")

    async def wait_closed(self):
        self.calls.append("wait_closed")


@pytest.fixture
def fake_open(monkeypatch):
    """Makes connect open a fake stream pair; returns the fake socket's recorder."""
    state = types.SimpleNamespace(sock=FakeSocket(), opened=[])

    async def open_connection(*args, **kwargs):
        state.opened.append((args, kwargs))
        return asyncio.StreamReader(), FakeWriter(state.sock)

    fake_asyncio = types.SimpleNamespace(open_connection=open_connection)
    monkeypatch.setattr(module, "asyncio", fake_asyncio)
    return state


def test_options_are_applied_in_order(fake_open):
    connection = Connection(host="h", port=5, socket_keepalive=True, socket_keepalive_options={9: 1, 8: b"\x02"})
    run(connection.connect())
    assert fake_open.opened == [((), {"host": "h", "port": 5})]
    assert fake_open.sock.calls == [
        (TCP, socket.TCP_NODELAY, 1),
        (socket.SOL_SOCKET, socket.SO_REUSEADDR, 1),
        (socket.SOL_SOCKET, socket.SO_KEEPALIVE, 1),
        (TCP, 9, 1),
        (TCP, 8, b"\x02"),
    ]


def test_no_socket_means_no_options(fake_open):
    fake_open.sock = None
    connection = Connection(socket_keepalive=True, socket_keepalive_options={9: 1})
    run(connection.connect())
    assert connection.is_connected()


@pytest.mark.parametrize(
    "options, error",
    [(None, AttributeError), ({"not a number": 1}, TypeError)],
)
def test_option_failures_close_the_new_stream(fake_open, options, error):
    class Refusing(FakeSocket):
        def setsockopt(self, level, option, value):
            if not isinstance(option, int):
                raise TypeError("option must be an integer")
            super().setsockopt(level, option, value)

    fake_open.sock = Refusing()
    connection = Connection(socket_keepalive=True)
    connection.socket_keepalive_options = options
    with pytest.raises(error):
        run(connection.connect())
    # The stream that was opened is closed, so the next connect starts over.
    assert not connection.is_connected()


def test_connect_on_an_open_connection_does_nothing(fake_open):
    connection = Connection(password=None)
    run(connection.connect())
    streams = connection.reader, connection.writer
    connection.password = "now set"
    connection.next_response = [b"ok", b"kept"]
    run(connection.connect())
    assert (connection.reader, connection.writer) == streams
    assert len(fake_open.opened) == 1 and connection.next_response == [b"ok", b"kept"]


def test_refused_connection_reaches_the_caller():
    listener = socket.create_server(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    listener.close()
    connection = Connection(host="127.0.0.1", port=port)
    with pytest.raises(ConnectionRefusedError):
        run(connection.connect())
    assert not connection.is_connected()


# ---- authentication ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "password, accepted",
    [(None, True), ("right", True), ("wrong", False), ("", False)],
)
def test_authentication_against_the_reference_server(start_server, password, accepted):
    server = start_server(password="right")

    async def main():
        connection = Connection(host=server.host, port=server.port, password=password)
        if not accepted:
            with pytest.raises(RuntimeError) as info:
                await connection.connect()
            assert info.value.args == ("Invalid password",)
            assert info.value.__context__ is None and info.value.__cause__ is None
            assert not connection.is_connected()
            return None
        await connection.connect()
        await connection.send_command("ping", ())
        reply = await connection.read_response()
        assert connection.replies_owed == 0
        await connection.disconnect()
        return reply

    reply = run(main())
    if password == "right":
        assert reply == [b"ok"]
    elif password is None:
        assert reply[0] == b"client_error"  # opened, but not authenticated


def test_an_empty_password_is_sent(scripted):
    def handler(peer, server):
        server.requests.append(peer.read_request())
        peer.send(frame(b"ok"))
        peer.wait_closed()

    server = scripted(handler)
    connection = Connection(host=server.host, port=server.port, password="")

    async def main():
        await connection.connect()
        await connection.disconnect()

    run(main())
    assert server.requests == [[b"auth", b""]]


def test_server_closing_after_auth_means_invalid_password(scripted):
    def handler(peer, server):
        peer.read_request()

    server = scripted(handler)
    connection = Connection(host=server.host, port=server.port, password="pw")
    with pytest.raises(RuntimeError) as info:
        run(connection.connect())
    assert info.value.args == ("Invalid password",)
    context = info.value.__context__
    assert type(context) is ConnectionError and context.args == ("Server closed",)
    assert not connection.is_connected()


def test_a_password_that_cannot_be_encoded(fake_open):
    connection = Connection(password="\ud800")
    with pytest.raises(UnicodeEncodeError):
        run(connection.connect())


def test_cancelled_authentication_closes_the_stream_and_the_next_connect_starts_over(scripted):
    """The late reply to a cancelled "auth" must never become the reply to a
    later command: every reply below carries its own request's value."""
    answered = threading.Event()
    asked = threading.Event()

    def handler(peer, server):
        assert peer.read_request()[0] == b"auth"
        asked.set()
        if peer is server.peers[0]:
            # Answered only after the cancellation: the late reply.
            answered.wait(TIMEOUT)
            with contextlib.suppress(OSError):
                peer.send(frame(b"ok"))
            peer.wait_closed()
            return
        peer.send(frame(b"ok"))
        # Until the client closes (or the server is closed under the read).
        with contextlib.suppress(OSError, ValueError):
            while (request := peer.read_request()) is not None:
                peer.send(frame(b"ok", request[1]))

    server = scripted(handler)

    async def main():
        connection = Connection(host=server.host, port=server.port, password="pw")
        task = asyncio.create_task(connection.connect())
        await wait_until(asked.is_set)  # the auth is on the wire
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert not connection.is_connected()
        answered.set()
        await connection.connect()
        assert len(server.peers) == 2
        for value in ("one", "two", "three"):
            await connection.send_command("echo", (value,))
            assert await connection.read_response() == [b"ok", value.encode()]
        await connection.disconnect()

    run(main())


# ---- a new stream starts clean -----------------------------------------------------------


def test_reconnection_drops_what_the_old_stream_left(server):
    async def main():
        connection = Connection(host=server.host, port=server.port)
        await connection.connect()
        await connection.send_command("echo", ("stale",))
        await connection.send_command("echo", ("stale too",))
        assert await connection.in_use() is True  # owed replies
        await asyncio.sleep(0.1)
        await connection.read_from_socket(True)
        connection.next_response = connection.parser.get()
        await connection.disconnect()
        # Disconnecting alone keeps what had arrived.
        assert connection.next_response == [b"ok", b"stale"]
        await connection.connect()
        assert connection.next_response is None and connection.replies_owed == 0
        assert connection.parser.get() is None
        assert await connection.in_use() is False
        await connection.send_command("echo", ("fresh",))
        reply = await connection.read_response()
        await connection.disconnect()
        return reply

    assert run(main()) == [b"ok", b"fresh"]


# ---- the probe ----------------------------------------------------------------------------


def test_probe_with_a_held_reply_touches_nothing():
    connection = Connection()  # not even open
    connection.next_response = [b"ok"]
    assert run(connection.in_use()) is True


def test_probe_moves_a_buffered_reply_to_next_response(server):
    async def main():
        connection = Connection(host=server.host, port=server.port)
        await connection.connect()
        connection.parser.feed(frame(b"ok", b"early"))
        assert await connection.in_use() is True
        assert connection.next_response == [b"ok", b"early"]
        assert await connection.read_response() == [b"ok", b"early"]
        assert await connection.in_use() is False
        assert connection.is_connected()
        await connection.disconnect()

    run(main())


def test_probe_on_a_closed_peer_closes_and_raises(scripted):
    def handler(peer, server):
        pass  # closes at once

    server = scripted(handler)

    async def main():
        connection = Connection(host=server.host, port=server.port)
        await connection.connect()
        await wait_until(connection.reader.at_eof)
        with pytest.raises(ConnectionError, match="Server closed"):
            await connection.in_use()
        assert not connection.is_connected()

    run(main())


def test_probe_on_a_closed_connection_raises_attribute_error():
    with pytest.raises(AttributeError):
        run(Connection().in_use())


def test_probe_cancelled_leaves_the_connection_open(fake_open):
    class SlowPoll(Connection):
        async def read_from_socket(self, wait):
            await asyncio.sleep(10)

    async def main():
        connection = SlowPoll()
        await connection.connect()
        task = asyncio.create_task(connection.in_use())
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return connection

    assert run(main()).is_connected()


def test_probe_failure_in_disconnect_chains_the_first_error(fake_open):
    class Failing(Connection):
        async def read_from_socket(self, wait):
            raise ConnectionError("Server closed")

        async def disconnect(self):
            raise KeyError("while closing")

    async def main():
        connection = Failing()
        await connection.connect()
        with pytest.raises(KeyError) as info:
            await connection.in_use()
        assert isinstance(info.value.__context__, ConnectionError)

    run(main())


def test_an_owed_reply_makes_the_probe_say_busy_before_it_arrives(scripted):
    release = threading.Event()

    def handler(peer, server):
        peer.read_request()
        release.wait(30)
        try:
            peer.send(frame(b"ok", b"late"))
        except OSError:
            pass  # the client may already have gone
        peer.wait_closed()

    server = scripted(handler)

    async def main():
        connection = Connection(host=server.host, port=server.port)
        await connection.connect()
        await connection.send_command("get", ("k",))
        reading = asyncio.create_task(connection.read_response())
        await asyncio.sleep(0.05)
        reading.cancel()
        with pytest.raises(asyncio.CancelledError):
            await reading
        assert await connection.in_use() is True  # nothing has arrived yet
        release.set()
        await connection.disconnect()

    run(main())


# ---- disconnect ----------------------------------------------------------------------------


def connected_with(writer):
    connection = Connection()
    connection.reader = object()
    connection.writer = writer
    return connection


def test_disconnect_on_a_closed_connection_touches_nothing():
    connection = Connection()
    marker = object()
    connection.reader = marker
    assert run(connection.disconnect()) is None
    assert connection.reader is marker and connection.writer is None


def test_disconnect_closes_then_forgets():
    writer = FakeWriter(None)
    connection = connected_with(writer)
    connection.next_response = [b"ok"]
    connection.parser.feed(b"2\nok\n")
    run(connection.disconnect())
    run(connection.disconnect())
    assert writer.calls == ["close", "wait_closed"]
    assert connection.reader is None and connection.writer is None
    # Reply state survives.
    assert connection.next_response == [b"ok"]
    connection.parser.feed(b"\n")
    assert connection.parser.get() == [b"ok"]


def test_disconnect_in_another_process_closes_nothing():
    writer = FakeWriter(None)
    connection = connected_with(writer)
    connection.pid = os.getpid() + 1
    run(connection.disconnect())
    assert writer.calls == [] and not connection.is_connected()
    assert sys.getrefcount(writer) > 2  # parked, not dropped


@pytest.mark.parametrize(
    "failing, error, raised, connected",
    [
        ("wait_closed", ConnectionResetError, False, False),
        ("wait_closed", BrokenPipeError, False, False),
        ("close", OSError, False, False),
        # close() refused: nothing was closed, the connection stays open.
        ("close", RuntimeError, True, True),
        # The close was made before the wait failed: the connection is closed.
        ("wait_closed", ValueError, True, False),
    ],
)
def test_disconnect_swallows_only_os_errors(failing, error, raised, connected):
    class Failing(FakeWriter):
        def close(self):
            if failing == "close":
                raise error("close failed")

        async def wait_closed(self):
            if failing == "wait_closed":
                raise error("wait failed")

    connection = connected_with(Failing(None))
    if raised:
        with pytest.raises(error):
            run(connection.disconnect())
    else:
        assert run(connection.disconnect()) is None
    assert connection.is_connected() is connected


# ---- finalisation ---------------------------------------------------------------------------


@pytest.fixture
def unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    return seen


def test_dropped_inside_a_running_loop_schedules_the_close(server, unraisable):
    async def main():
        connection = Connection(host=server.host, port=server.port)
        await connection.connect()
        writer = connection.writer
        del connection
        gc.collect()
        for _ in range(100):
            await asyncio.sleep(0.01)
            if writer.is_closing():
                break
        return writer.is_closing()

    assert run(main()) is True
    assert unraisable == []


def test_dropped_with_a_loop_that_is_not_running_closes_inside_the_finaliser(server, unraisable):
    def in_thread(result):
        loop = asyncio.new_event_loop()
        asyncio.set_event_loop(loop)
        try:
            connection = Connection(host=server.host, port=server.port)
            loop.run_until_complete(connection.connect())
            writer = connection.writer
            del connection
            gc.collect()
            result.append(writer.is_closing())
        finally:
            asyncio.set_event_loop(None)
            loop.close()

    result = []
    thread = threading.Thread(target=in_thread, args=(result,))
    thread.start()
    thread.join(30)
    assert result == [True] and unraisable == []


def test_dropped_after_its_loop_closed_is_left_alone_silently(server, unraisable):
    def in_thread(result):
        loop = asyncio.new_event_loop()
        asyncio.set_event_loop(loop)
        connection = Connection(host=server.host, port=server.port)
        loop.run_until_complete(connection.connect())
        writer = connection.writer
        loop.close()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            del connection
            gc.collect()
        result.append([str(w.message) for w in caught if w.category is RuntimeWarning])
        result.append(writer.transport.get_extra_info("socket").fileno() >= 0)
        result.append(type(loop).__module__.startswith("asyncio"))
        asyncio.set_event_loop(None)

    result = []
    thread = threading.Thread(target=in_thread, args=(result,))
    thread.start()
    thread.join(30)
    assert result[0] == []  # no close was even started
    # Left unclosed. (That the socket is still open is asyncio's own loop
    # leaving its transports alone when it closes; uvloop's closes them.)
    if result[2]:
        assert result[1] is True
    assert unraisable == []


def test_a_failed_constructor_is_finalised_silently(unraisable):
    with pytest.raises(TypeError):
        Connection(port="x")
    gc.collect()
    assert unraisable == []


# ---- a forked child leaves the parent's streams alone --------------------------------------


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_forked_child_dropping_connections_leaves_the_parent_working(server):
    async def main():
        dropped = Connection(host=server.host, port=server.port)
        closed = Connection(host=server.host, port=server.port)
        kept = Connection(host=server.host, port=server.port)
        for connection in (dropped, closed, kept):
            await connection.connect()
        pid = os.fork()
        if pid == 0:  # the child: never returns into the test runner
            status = 1
            try:
                coroutine = closed.disconnect()
                try:
                    coroutine.send(None)
                except StopIteration:
                    pass
                assert not closed.is_connected()
                del dropped
                gc.collect()
                status = 0
            finally:
                os._exit(status)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        replies = []
        for connection in (dropped, closed, kept):
            await connection.send_command("ping", ())
            replies.append(await connection.read_response())
            await connection.disconnect()
        return replies

    assert run(main()) == [[b"ok"]] * 3


def test_no_allocation_growth_over_connect_and_disconnect(server):
    async def cycles(connection, n):
        for _ in range(n):
            await connection.connect()
            await connection.send_command("ping", ())
            await connection.read_response()
            await connection.disconnect()

    async def main():
        connection = Connection(host=server.host, port=server.port)
        return await allocation_growth(lambda n: cycles(connection, n), 200, 400)

    # The reference server runs in this process too: allow its noise, not a
    # leak of even one block per cycle.
    assert run(main()) < 300
