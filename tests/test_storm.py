"""Under load and faults of the caller's making: a storm of cancellations, a
storm of timeouts through a server restart, and many forked children in turn,
against a reference server in another process."""

from __future__ import annotations

import asyncio
import os
import random
import re
import subprocess
import sys

import pytest

from nivra.asyncio.connection import ConnectionPool
from timeout_storm import ServerProcess, open_sockets, pooled_echo, storm


@pytest.fixture(scope="module")
def server_address():
    process = subprocess.Popen(
        [sys.executable, "-m", "nivra.server", "--host", "127.0.0.1", "--port", "0"],
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        match = re.search(r"listening on ([\d.]+):(\d+)", process.stdout.readline())
        assert match, "reference server did not start"
        yield match.group(1), int(match.group(2))
    finally:
        process.terminate()
        process.wait(30)


def test_cancellation_storm_gives_nobody_a_wrong_reply(server_address):
    host, port = server_address
    requests, tasks, pool_size = 10_000, 200, 20
    rng = random.Random(7036)

    async def main():
        sockets_before = open_sockets()
        pool = ConnectionPool(max_connections=pool_size, host=host, port=port)
        slots = asyncio.Semaphore(pool_size)
        tokens = iter(range(requests))
        outcome = {"ok": 0, "wrong": 0, "cancelled": 0, "errors": []}

        async def one_request(token: bytes) -> None:
            async with slots:
                own = await pooled_echo(pool, token)
            outcome["ok" if own else "wrong"] += 1

        async def worker() -> None:
            for number in tokens:
                token = b"token-%d" % number
                try:
                    if rng.random() < 0.2:
                        async with asyncio.timeout(rng.uniform(0, 0.003)):
                            await one_request(token)
                    else:
                        await one_request(token)
                except TimeoutError:
                    outcome["cancelled"] += 1
                except Exception as error:  # noqa: BLE001 - tallied and checked below
                    outcome["errors"].append(error)

        async with asyncio.timeout(300):
            await asyncio.gather(*(worker() for _ in range(tasks)))

        idle, handed_out = len(pool.available_connections), len(pool.in_use_connections)
        books_balanced = pool.created_connections == idle + handed_out
        open_connections = sum(c.is_connected() for c in [*pool.available_connections, *pool.in_use_connections])
        sockets_during = open_sockets() - sockets_before
        await pool.disconnect()
        sockets_after = open_sockets() - sockets_before
        return outcome, books_balanced, handed_out, open_connections, sockets_during, sockets_after

    outcome, books_balanced, handed_out, open_connections, during, after = asyncio.run(main())
    print(
        f"\nstorm: {outcome['ok']} ok, {outcome['cancelled']} cancelled, {outcome['wrong']} wrong, "
        f"{len(outcome['errors'])} errors, {handed_out} connections left handed out by "
        f"cancellations, {during} sockets open before shutdown, {after} after"
    )
    assert outcome["wrong"] == 0
    assert outcome["ok"] + outcome["cancelled"] + len(outcome["errors"]) == requests
    assert outcome["cancelled"] > 0
    # A cancellation inside get_connection gives its connection back: none is
    # lost, so nobody is ever refused for capacity.
    assert outcome["errors"] == []
    assert books_balanced and handed_out == 0
    assert during == open_connections and after == 0


def test_timeout_storm_through_a_server_restart_loses_nothing():
    """Ten tasks on a pool of ten, half the requests under random timeouts of
    0-3 ms, the server killed and restarted midway (`make storm` runs the
    long version)."""
    server = ServerProcess()
    try:
        outcome = asyncio.run(storm(server, requests=2000, tasks=10, pool_size=10))
    finally:
        server.stop()
    print("\ntimeout storm:", outcome.summary())
    assert outcome.wrong == 0
    assert outcome.timeouts > 0
    assert outcome.refused_for_capacity == 0 and outcome.lost == 0
    assert outcome.created == outcome.idle + outcome.in_use and outcome.in_use == 0
    # Only what a restart explains: the old streams closed, the port refused.
    assert all(isinstance(e, ConnectionError) for e in outcome.other_errors), outcome.other_errors[:3]
    assert outcome.all_serve and outcome.sockets_after_shutdown == 0


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_fifty_forked_children_in_turn(server_address):
    host, port = server_address

    async def main():
        pool = ConnectionPool(max_connections=5, host=host, port=port)
        parent_connection = await pool.get_connection()
        await pool.release(parent_connection)
        for child in range(50):
            pid = os.fork()
            if pid == 0:
                status = 1
                try:

                    async def in_child() -> bool:
                        connection = await pool.get_connection()
                        await connection.send_command("echo", (f"child-{child}",))  # noqa: B023 - run at once, in this iteration
                        reply = await connection.read_response()
                        await pool.release(connection)
                        await pool.disconnect()
                        return reply == [b"ok", f"child-{child}".encode()]  # noqa: B023 - as above

                    # The inherited loop is running; the child drives its own.
                    loop = asyncio.new_event_loop()
                    status = 0 if loop.run_until_complete(in_child()) else 3
                finally:
                    os._exit(status)
            _, status = os.waitpid(pid, 0)
            assert os.waitstatus_to_exitcode(status) == 0, f"child {child}"
            connection = await pool.get_connection()
            assert connection is parent_connection
            await connection.send_command("echo", (f"parent-{child}",))
            assert await connection.read_response() == [b"ok", f"parent-{child}".encode()]
            await pool.release(connection)
        assert pool.created_connections == 1
        await pool.disconnect()

    asyncio.run(main())
