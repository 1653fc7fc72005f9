"""The connection's hot paths against their baselines, side by side:

- a native coroutine method that completes without suspending (read_response
  serving a held reply) against the same method written with `async def`;
- one request/reply on an open Connection against the floor: the same
  exchange written directly on asyncio streams with a pre-encoded request and
  the native reader. Client CPU per operation (time.process_time), with the
  server in another process; wall time beside it.

Ratios are native / baseline (below 1: the native code is cheaper).
"""

import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from nivra.asyncio.connection import Connection  # noqa: E402
from nivra.core import encode_command  # noqa: E402
from nivra.core.parser import Reader  # noqa: E402
from server_process import server_process  # noqa: E402
from timing import event_loops, open_streams, print_table, raw_exchanges  # noqa: E402


class PyConnection:
    """read_response as an `async def`, doing the same work on a held reply."""

    def __init__(self):
        self.next_response = None
        self.replies_owed = 0
        self.parser = Reader()

    async def read_response(self):
        held = self.next_response
        if held is not None:
            self.next_response = None
            if self.replies_owed > 0:
                self.replies_owed -= 1
            return held
        reply = self.parser.get()
        while reply is None:
            await self.read_from_socket(True)
            reply = self.parser.get()
        if self.replies_owed > 0:
            self.replies_owed -= 1
        return reply


def best_of(measure, rounds=5):
    return min(measure() for _ in range(rounds))


def bare_call(loop, n=200_000):
    from nivra import _testing

    async def returns(value):
        return value

    async def drive(function):
        start = time.perf_counter()
        for _ in range(n):
            await function(None)
        return (time.perf_counter() - start) / n

    native = best_of(lambda: loop.run_until_complete(drive(_testing.returns)))
    baseline = best_of(lambda: loop.run_until_complete(drive(returns)))
    return {
        "name": "native coroutine call vs async def",
        "native_s": native,
        "baseline_s": baseline,
        "ratio": native / baseline,
    }


def held_reply_call(loop, n=200_000):
    reply = [b"ok"]

    async def drive(connection):
        start = time.perf_counter()
        for _ in range(n):
            connection.next_response = reply
            await connection.read_response()
        return (time.perf_counter() - start) / n

    native = best_of(lambda: loop.run_until_complete(drive(Connection())))
    baseline = best_of(lambda: loop.run_until_complete(drive(PyConnection())))
    return {
        "name": "read_response, held reply vs async def",
        "native_s": native,
        "baseline_s": baseline,
        "ratio": native / baseline,
    }


async def exchange_native(host, port, n):
    connection = Connection(host=host, port=port)
    await connection.connect()
    args = ("bench-key",)
    cpu, wall = time.process_time(), time.perf_counter()
    for _ in range(n):
        await connection.send_command("get", args)
        await connection.read_response()
    cpu, wall = time.process_time() - cpu, time.perf_counter() - wall
    await connection.disconnect()
    return cpu / n, wall / n


async def exchange_floor(host, port, n):
    reader, writer = await open_streams(host, port)
    per_request = await raw_exchanges(reader, writer, encode_command("get", ("bench-key",)), n)
    writer.close()
    await writer.wait_closed()
    return per_request


def request_reply(loop, host, port, label, n=10_000, rounds=9):
    """Alternating rounds; each figure is the median over rounds, so that other
    load on the machine (the server shares it) hits both sides alike."""
    loop.run_until_complete(exchange_native(host, port, 2000))  # warm-up
    natives, floors = [], []
    for _ in range(rounds):
        natives.append(loop.run_until_complete(exchange_native(host, port, n)))
        floors.append(loop.run_until_complete(exchange_floor(host, port, n)))
    rows = []
    for index, what in ((0, "CPU"), (1, "wall")):
        native = statistics.median(r[index] for r in natives)
        floor = statistics.median(r[index] for r in floors)
        rows.append(
            {
                "name": f"request/reply {what} vs raw streams ({label})",
                "native_s": native,
                "baseline_s": floor,
                "ratio": native / floor,
            }
        )
    return rows


def main():
    rows = []
    with server_process() as (host, port):
        for label, new_loop in event_loops():
            loop = new_loop()
            try:
                if label == "asyncio":
                    rows.append(bare_call(loop))
                    rows.append(held_reply_call(loop))
                rows.extend(request_reply(loop, host, port, label))
            finally:
                loop.close()
    print_table("Connection (baselines: async def; raw asyncio streams)", rows)
    return rows


if __name__ == "__main__":
    main()
