"""ConnectionPool against a plain-Python pool following the same algorithm, side by side:

- a get_connection + release cycle on a healthy idle connection (open, nothing
  pending: one connect that returns at once, one zero-timeout probe);
- a full pooled request (get, send, read, release) against the reference
  server, also compared with the bare exchange on one Connection
  (send_command + read_response) that the pool adds its work to.

Both pools drive the same native Connection. The server runs in another
process; figures are client CPU (time.process_time) per operation, with wall
time beside the request rows. Each figure is the median over alternating
rounds, so that other load on the machine hits both sides alike. Ratios are
native / baseline (below 1: the native pool is cheaper).
"""

import asyncio
import os
import statistics
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from nivra.asyncio.connection import Connection, ConnectionPool  # noqa: E402
from server_process import server_process  # noqa: E402
from timing import print_table  # noqa: E402


class PyPool:
    """The pool's algorithm in plain Python: same steps, same probe rule."""

    def __init__(self, max_connections=0, **connection_kwargs):
        max_connections = int(max_connections)
        self.pid = os.getpid()
        self.max_connections = max_connections if max_connections > 0 else 2**31 - 1
        self.connection_kwargs = connection_kwargs
        self.fork_lock = threading.Lock()
        self.reset()

    def reset(self):
        self.created_connections = 0
        self.available_connections = []
        self.in_use_connections = set()
        self.lock = asyncio.Lock()

    def checkpid(self):
        if self.pid != os.getpid():
            if not self.fork_lock.acquire(timeout=5):
                raise Exception("ChildDeadLockError")
            try:
                if self.pid != os.getpid():
                    self.reset()
                    self.pid = os.getpid()
            finally:
                self.fork_lock.release()

    def owns_connection(self, connection):
        return connection.pid == self.pid

    def make_connection(self):
        if self.created_connections >= self.max_connections:
            raise ConnectionError("Too many connections")
        self.created_connections += 1
        return Connection(**self.connection_kwargs)

    async def release(self, connection):
        self.checkpid()
        async with self.lock:
            if connection in self.in_use_connections:
                self.in_use_connections.remove(connection)
            if self.owns_connection(connection):
                self.available_connections.append(connection)
            else:
                self.created_connections -= 1
                await connection.disconnect()

    async def get_connection(self):
        self.checkpid()
        async with self.lock:
            if len(self.available_connections) > 0:
                connection = self.available_connections.pop()
            else:
                connection = self.make_connection()
            self.in_use_connections.add(connection)
        try:
            await connection.connect()
            try:
                if await connection.in_use():
                    raise ConnectionError("Connection in use")
            except ConnectionError:
                await connection.disconnect()
                await connection.connect()
                if await connection.in_use():
                    raise ConnectionError("Connection not ready")  # noqa: B904 - as the peer it measures does
        except Exception:
            await self.release(connection)
            raise
        return connection

    async def disconnect(self):
        self.checkpid()
        async with self.lock:
            closes = [c.disconnect() for c in (*self.available_connections, *self.in_use_connections)]
            await asyncio.gather(*closes, return_exceptions=True)


ARGS = ("bench-key",)


async def cycles(pool, n):
    get, release = pool.get_connection, pool.release
    cpu, wall = time.process_time(), time.perf_counter()
    for _ in range(n):
        await release(await get())
    return time.process_time() - cpu, time.perf_counter() - wall


async def pooled_requests(pool, n):
    get, release = pool.get_connection, pool.release
    cpu, wall = time.process_time(), time.perf_counter()
    for _ in range(n):
        connection = await get()
        await connection.send_command("get", ARGS)
        await connection.read_response()
        await release(connection)
    return time.process_time() - cpu, time.perf_counter() - wall


class Bare:
    """One open Connection used directly: the exchange the pool wraps."""

    def __init__(self, **connection_kwargs):
        self.connection = Connection(**connection_kwargs)

    async def run(self, n):
        connection = self.connection
        await connection.connect()
        cpu, wall = time.process_time(), time.perf_counter()
        for _ in range(n):
            await connection.send_command("get", ARGS)
            await connection.read_response()
        return time.process_time() - cpu, time.perf_counter() - wall

    async def disconnect(self):
        await self.connection.disconnect()


def alternate(loop, sides, n, rounds):
    """Median (cpu, wall) per operation for each side, rounds interleaved."""
    figures = {name: [] for name in sides}
    for _ in range(rounds):
        for name, run in sides.items():
            cpu, wall = loop.run_until_complete(run(n))
            figures[name].append((cpu / n, wall / n))
    return {
        name: (statistics.median(c for c, _ in f), statistics.median(w for _, w in f)) for name, f in figures.items()
    }


def row(name, native, baseline):
    return {"name": name, "native_s": native, "baseline_s": baseline, "ratio": native / baseline}


def main():
    rows = []
    with server_process() as (host, port):
        loop = asyncio.new_event_loop()
        try:
            native, plain = ConnectionPool(host=host, port=port), PyPool(host=host, port=port)
            bare = Bare(host=host, port=port)
            for pool in (native, plain):  # one healthy idle connection each, warmed up
                loop.run_until_complete(pooled_requests(pool, 2000))
                assert pool.created_connections == 1
            loop.run_until_complete(bare.run(2000))

            cycle = alternate(
                loop, {"native": lambda n: cycles(native, n), "plain": lambda n: cycles(plain, n)}, n=20_000, rounds=9
            )
            rows.append(row("pool: get+release cycle, CPU vs plain-Python pool", cycle["native"][0], cycle["plain"][0]))
            rows.append(
                row("pool: get+release cycle, wall vs plain-Python pool", cycle["native"][1], cycle["plain"][1])
            )

            request = alternate(
                loop,
                {
                    "native": lambda n: pooled_requests(native, n),
                    "plain": lambda n: pooled_requests(plain, n),
                    "bare": bare.run,
                },
                n=5_000,
                rounds=9,
            )
            rows.append(
                row("pool: pooled request, CPU vs plain-Python pool", request["native"][0], request["plain"][0])
            )
            rows.append(row("pool: pooled request, CPU vs bare exchange", request["native"][0], request["bare"][0]))
            rows.append(row("pool: pooled request, wall vs bare exchange", request["native"][1], request["bare"][1]))
            for closing in (native, plain, bare):
                loop.run_until_complete(closing.disconnect())
        finally:
            loop.close()
    print_table("Connection pool (baselines: plain-Python pool; bare Connection exchange)", rows)
    return rows


if __name__ == "__main__":
    main()
