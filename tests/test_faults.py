"""Faults of the server and the network (tests/faults.py), met through a
Connection and through a ConnectionPool: each gives the caller a clear error
or a transparent reconnection at the next hand-out, never a wrong reply and
never a hang."""

from __future__ import annotations

import asyncio
import types

import pytest

from faults import KEY_VALUE as VALUE
from nivra.asyncio.connection import Connection, ConnectionPool
from nivra.core.parser import ProtocolError
from nivra.server.framing import encode_reply
from support import run, wait_until

# The caller's own bound on a reply that stalls: the test expects it to run out.
STALL_BOUND = 0.2

REPLY = encode_reply([b"ok", VALUE])  # the reply to ("get", "key")


async def opened(server) -> Connection:
    connection = Connection(host=server.host, port=server.port)
    await connection.connect()
    return connection


async def exchange(connection, command, *args):
    await connection.send_command(command, args)
    return await connection.read_response()


def received(connection) -> bool:
    """Bytes have reached the connection's stream (and not been read yet).
    The stream reader offers no public look at its buffer."""
    return bool(connection.reader._buffer)


def server_closed(error):
    assert type(error) is ConnectionError and error.args == ("Server closed",)


def reset(error):
    assert type(error) is ConnectionResetError


def protocol_error(error):
    assert type(error) is ProtocolError and isinstance(error.offset, int)


# A fault in the reply to ("get", "key"): (fault, bytes of the reply sent first,
# garbage sent instead of the reply, check of the error the caller gets).
BROKEN_REPLIES = {
    "close before the reply": ("close", 0, None, server_closed),
    "close after one byte": ("close", 1, None, server_closed),
    "close mid-reply": ("close", None, None, server_closed),
    "close before the last line feed": ("close", len(REPLY) - 1, None, server_closed),
    "reset before the reply": ("reset", 0, None, reset),
    "reset mid-reply": ("reset", None, None, reset),
    "reset before the last line feed": ("reset", len(REPLY) - 1, None, reset),
    "garbage: not a length": ("garbage", None, b"nonsense\n", protocol_error),
    "garbage: negative length": ("garbage", None, b"-1\n\n", protocol_error),
    "garbage: leading zero": ("garbage", None, b"02\nok\n\n", protocol_error),
    "garbage: data not ended by a line feed": ("garbage", None, b"2\nok?\n", protocol_error),
    "garbage after a good block": ("garbage", None, b"2\nok\nfive\n", protocol_error),
}


# ---- through a Connection -------------------------------------------------------------


@pytest.mark.parametrize("kind, cut, garbage, check", BROKEN_REPLIES.values(), ids=BROKEN_REPLIES)
def test_broken_reply_gives_a_clear_error_and_a_new_stream_starts_clean(faults, kind, cut, garbage, check):
    async def main():
        connection = await opened(faults)
        assert await exchange(connection, "ping") == [b"ok"]
        faults.inject(kind, cut=cut, data=garbage)
        await connection.send_command("get", ("key",))
        with pytest.raises(OSError) as info:
            await connection.read_response()
        check(info.value)
        # The reply is still owed: the connection is busy.
        assert connection.replies_owed == 1
        assert await connection.in_use() is True
        # A new stream carries nothing of the broken one.
        await connection.disconnect()
        await connection.connect()
        assert await exchange(connection, "get", "key") == [b"ok", VALUE]
        assert await connection.in_use() is False
        await connection.disconnect()

    run(main())
    assert faults.accepted == 2


def test_stalled_reply_times_out_leaves_the_reply_owed_and_arrives_whole(faults):
    async def main():
        connection = await opened(faults)
        faults.inject("stall")
        await connection.send_command("get", ("key",))
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(connection.read_response(), STALL_BOUND)
        assert connection.replies_owed == 1
        assert await connection.in_use() is True
        faults.release()
        assert await connection.read_response() == [b"ok", VALUE]
        assert connection.replies_owed == 0
        assert await exchange(connection, "echo", "next") == [b"ok", b"next"]
        await connection.disconnect()

    run(main())


def test_idle_connection_closed_by_the_server_is_reported_by_the_probe(faults):
    async def main():
        connection = await opened(faults)
        assert await exchange(connection, "ping") == [b"ok"]
        assert faults.close_idle() == 1
        await wait_until(connection.reader.at_eof)
        with pytest.raises(ConnectionError) as info:
            await connection.in_use()
        server_closed(info.value)
        assert not connection.is_connected()

    run(main())


@pytest.mark.parametrize("how", ["pushed to an idle connection", "sent after a reply"])
def test_reply_nobody_asked_for_is_seen_by_the_probe(faults, how):
    async def main():
        connection = await opened(faults)
        if how == "sent after a reply":
            faults.inject("unsolicited")
            assert await exchange(connection, "echo", "mine") == [b"ok", b"mine"]
        else:
            assert await exchange(connection, "ping") == [b"ok"]
            assert faults.push() == 1
            await wait_until(lambda: received(connection))
        assert connection.replies_owed == 0
        assert await connection.in_use() is True
        await connection.disconnect()

    run(main())


def test_killed_server_is_reported_and_the_restarted_one_reached_on_a_new_stream(faults):
    async def main():
        connection = await opened(faults)
        faults.inject("stall", cut=0)  # the reply is held back until the kill
        await connection.send_command("get", ("key",))
        await wait_until(lambda: len(faults.requests) == 1)
        await asyncio.to_thread(faults.kill)
        with pytest.raises(ConnectionError) as info:
            await connection.read_response()
        server_closed(info.value)
        await connection.disconnect()
        with pytest.raises(ConnectionRefusedError):
            await connection.connect()
        faults.restart()
        await connection.connect()
        assert await exchange(connection, "get", "key") == [b"ok", VALUE]
        await connection.disconnect()

    run(main())


# ---- through a ConnectionPool ------------------------------------------------------------


def single_pool(server) -> ConnectionPool:
    return ConnectionPool(host=server.host, port=server.port, max_connections=1)


async def reconnected_and_working(pool, connection, server, accepted):
    """The next hand-out gives the same connection on a new stream, and it works."""
    again = await pool.get_connection()
    assert again is connection and pool.created_connections == 1
    assert await exchange(again, "echo", "fresh") == [b"ok", b"fresh"]
    assert server.accepted == accepted  # counted by now: it has served the exchange
    await pool.release(again)
    await pool.disconnect()


@pytest.mark.parametrize("kind, cut, garbage, check", BROKEN_REPLIES.values(), ids=BROKEN_REPLIES)
def test_pool_broken_reply_reaches_its_caller_and_the_next_hand_out_reconnects(faults, kind, cut, garbage, check):
    async def main():
        pool = single_pool(faults)
        connection = await pool.get_connection()
        faults.inject(kind, cut=cut, data=garbage)
        try:
            with pytest.raises(OSError) as info:
                await exchange(connection, "get", "key")
            check(info.value)
        finally:
            await pool.release(connection)
        await reconnected_and_working(pool, connection, faults, accepted=2)

    run(main())


@pytest.mark.parametrize("released", ["before", "after"])
def test_pool_stalled_reply_is_never_handed_to_the_next_caller(faults, released):
    async def main():
        pool = single_pool(faults)
        connection = await pool.get_connection()
        faults.inject("stall")
        try:
            await connection.send_command("get", ("key",))
            with pytest.raises(TimeoutError):
                async with asyncio.timeout(STALL_BOUND):
                    await connection.read_response()
            assert connection.replies_owed == 1
        finally:
            await pool.release(connection)
        if released == "before":
            faults.release()  # the rest of the stale reply is on its way
            await wait_until(lambda: received(connection))
        again = await pool.get_connection()
        assert again is connection
        if released == "after":
            faults.release()
        # The stale reply went with the old stream.
        assert await exchange(again, "get", "key") == [b"ok", VALUE]
        assert await exchange(again, "echo", "fresh") == [b"ok", b"fresh"]
        assert faults.accepted == 2
        await pool.release(again)
        await pool.disconnect()

    run(main())


def test_pool_idle_connection_closed_by_the_server_is_reopened_at_the_next_hand_out(faults):
    async def main():
        pool = single_pool(faults)
        connection = await pool.get_connection()
        assert await exchange(connection, "ping") == [b"ok"]
        await pool.release(connection)
        assert faults.close_idle() == 1
        await wait_until(connection.reader.at_eof)
        await reconnected_and_working(pool, connection, faults, accepted=2)

    run(main())


@pytest.mark.parametrize("how", ["pushed to an idle connection", "sent after a reply"])
def test_pool_reply_nobody_asked_for_makes_the_next_hand_out_reconnect(faults, how):
    async def main():
        pool = single_pool(faults)
        connection = await pool.get_connection()
        if how == "sent after a reply":
            faults.inject("unsolicited")
            assert await exchange(connection, "echo", "mine") == [b"ok", b"mine"]
            await pool.release(connection)
        else:
            assert await exchange(connection, "ping") == [b"ok"]
            await pool.release(connection)
            assert faults.push() == 1
            await wait_until(lambda: received(connection))
        await reconnected_and_working(pool, connection, faults, accepted=2)

    run(main())


def test_pool_server_killed_and_restarted_while_clients_run(faults):
    size, clients = 3, 8
    log = types.SimpleNamespace(ok=0, wrong=[], errors=[])

    async def client(pool, slots, number, stop):
        count = 0
        while not stop.is_set():
            token = f"{number}:{count}"
            count += 1
            async with slots:
                try:
                    connection = await pool.get_connection()
                except OSError as error:  # refused while the server is down
                    log.errors.append(error)
                    continue
                try:
                    reply = await exchange(connection, "echo", token)
                    if reply == [b"ok", token.encode()]:
                        log.ok += 1
                    else:
                        log.wrong.append((token, reply))
                except OSError as error:
                    log.errors.append(error)
                finally:
                    await pool.release(connection)
            await asyncio.sleep(0)

    async def main():
        pool = ConnectionPool(host=faults.host, port=faults.port, max_connections=size)
        slots = asyncio.Semaphore(size)
        stop = asyncio.Event()
        workers = [asyncio.create_task(client(pool, slots, n, stop)) for n in range(clients)]
        await wait_until(lambda: log.ok >= 100)
        await asyncio.to_thread(faults.kill)
        await wait_until(lambda: len(log.errors) >= 20)
        served = log.ok
        await asyncio.to_thread(faults.restart)
        await wait_until(lambda: log.ok >= served + 100)
        stop.set()
        await asyncio.gather(*workers)
        assert pool.in_use_connections == set()
        assert pool.created_connections == len(pool.available_connections) <= size
        await pool.disconnect()

    run(main(), timeout=60)
    assert log.wrong == []
    # Every failure is the stream's own error: closed, reset or refused; never
    # bytes outside the framing.
    assert all(isinstance(error, OSError) and not isinstance(error, ProtocolError) for error in log.errors)
    assert {type(error) for error in log.errors} <= {
        ConnectionError,
        ConnectionResetError,
        ConnectionRefusedError,
        BrokenPipeError,
    }
