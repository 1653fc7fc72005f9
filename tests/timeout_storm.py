"""A timeout storm on a pool: many tasks, no semaphore, a large share of
requests under random short timeouts, and the server killed and restarted
once midway. Used by the reliability suite (short) and ``make storm`` (long):

    python tests/timeout_storm.py [--requests N] [--tasks T] [--pool P]

Every request echoes a value of its own, so a reply that reaches the wrong
caller is seen. After the storm the pool's books must balance and every one
of its connections must serve a request at once.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import os
import random
import re
import subprocess
import sys
from dataclasses import dataclass, field

from nivra.asyncio.connection import ConnectionPool


def open_sockets() -> int:
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        with contextlib.suppress(OSError):
            if os.readlink(f"/proc/self/fd/{fd}").startswith("socket:"):
                count += 1
    return count


class ServerProcess:
    """The reference server in a process of its own, restartable on its port."""

    def __init__(self) -> None:
        self.port = 0
        self.process: subprocess.Popen[str] | None = None
        self.start()

    def start(self) -> None:
        self.process = subprocess.Popen(
            [sys.executable, "-m", "nivra.server", "--host", "127.0.0.1", "--port", str(self.port)],
            stdout=subprocess.PIPE,
            text=True,
        )
        assert self.process.stdout is not None
        match = re.search(r"listening on [\d.]+:(\d+)", self.process.stdout.readline())
        assert match, "reference server did not start"
        self.port = int(match.group(1))

    def kill(self) -> None:
        assert self.process is not None
        self.process.kill()
        self.process.wait(30)

    def stop(self) -> None:
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(30)


@dataclass
class Outcome:
    requests: int = 0
    ok: int = 0
    timeouts: int = 0
    wrong: int = 0
    refused_for_capacity: int = 0
    other_errors: list[BaseException] = field(default_factory=list)
    # After the storm:
    created: int = 0
    idle: int = 0
    in_use: int = 0
    lost: int = 0
    all_serve: bool = False
    sockets_after_shutdown: int = 0

    def summary(self) -> str:
        return (
            f"{self.requests} requests: {self.ok} ok, {self.timeouts} timed out, {self.wrong} wrong, "
            f"{self.refused_for_capacity} refused for capacity, {len(self.other_errors)} other errors; "
            f"books: created {self.created} = idle {self.idle} + in use {self.in_use}; "
            f"{self.lost} connections lost; all serve after: {self.all_serve}; "
            f"{self.sockets_after_shutdown} sockets open after shutdown"
        )


async def pooled_echo(pool: ConnectionPool, token: bytes) -> bool:
    """One echo through the pool; whether the reply is this request's own."""
    connection = await pool.get_connection()
    try:
        await connection.send_command("echo", (token,))
        reply = await connection.read_response()
    finally:
        await pool.release(connection)
    return reply == [b"ok", token]


async def storm(
    server: ServerProcess, requests: int, tasks: int, pool_size: int, timeout_share: float = 0.5, seed: int = 7036
) -> Outcome:
    rng = random.Random(seed)
    outcome = Outcome(requests=requests)
    sockets_before = open_sockets()
    pool = ConnectionPool(max_connections=pool_size, host="127.0.0.1", port=server.port)
    tokens = iter(range(requests))
    kill_at = requests // 2

    async def one_request(token: bytes) -> None:
        if await pooled_echo(pool, token):
            outcome.ok += 1
        else:
            outcome.wrong += 1

    async def worker() -> None:
        for number in tokens:
            if number == kill_at:
                # Blocks the loop until the new server listens: the callers
                # meet the old streams closed, not a refusing port.
                server.kill()
                server.start()
            token = b"token-%d" % number
            try:
                if rng.random() < timeout_share:
                    async with asyncio.timeout(rng.uniform(0, 0.003)):
                        await one_request(token)
                else:
                    await one_request(token)
            except TimeoutError:
                outcome.timeouts += 1
            except ConnectionError as error:
                if error.args == ("Too many connections",):
                    outcome.refused_for_capacity += 1
                else:
                    outcome.other_errors.append(error)
            except Exception as error:  # noqa: BLE001 - tallied for the caller
                outcome.other_errors.append(error)

    async with asyncio.timeout(600):
        await asyncio.gather(*(worker() for _ in range(tasks)))

    outcome.created = pool.created_connections
    outcome.idle = len(pool.available_connections)
    outcome.in_use = len(pool.in_use_connections)
    outcome.lost = outcome.in_use + (outcome.created - outcome.idle - outcome.in_use)
    # Every connection the pool may make can be handed out at once, and each
    # serves a request of its own.
    async with asyncio.timeout(60):
        held = []
        try:
            for _ in range(pool_size):
                held.append(await pool.get_connection())
            for number, connection in enumerate(held):
                await connection.send_command("echo", (b"after-%d" % number,))
            replies = [await connection.read_response() for connection in held]
            outcome.all_serve = replies == [[b"ok", b"after-%d" % n] for n in range(pool_size)]
        except ConnectionError:
            outcome.all_serve = False
        for connection in held:
            await pool.release(connection)
        await pool.disconnect()
    outcome.sockets_after_shutdown = open_sockets() - sockets_before
    return outcome


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--requests", type=int, default=100_000)
    parser.add_argument("--tasks", type=int, default=10)
    parser.add_argument("--pool", type=int, default=10)
    args = parser.parse_args()
    server = ServerProcess()
    try:
        outcome = asyncio.run(storm(server, args.requests, args.tasks, args.pool))
    finally:
        server.stop()
    print(outcome.summary())
    for error in outcome.other_errors[:5]:
        print(f"  e.g. {error!r}")
    sound = (
        outcome.wrong == 0
        and outcome.lost == 0
        and outcome.refused_for_capacity == 0
        and outcome.all_serve
        and outcome.sockets_after_shutdown == 0
    )
    return 0 if sound else 1


if __name__ == "__main__":
    sys.exit(main())
