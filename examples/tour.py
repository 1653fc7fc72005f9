"""The example session: the client at work against the reference server.

``python examples/tour.py`` (``make run``) starts the reference server in-process on a free
loopback port (or uses ``--host``/``--port`` when given), then shows the
Client (typed commands, a pipeline, many tasks sharing one connection), and
the low-level layer under it: single commands through a ConnectionPool, a
pipelined batch on one connection, and many concurrent tasks sharing a small
pool, each checking its own reply. Last, a ShardedClient spreads keys over
three more in-process servers, loses one and takes it back.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import time
from collections.abc import AsyncIterator, Sequence

import nivra
from nivra import Client, ShardedClient
from nivra.asyncio.connection import Connection, ConnectionPool
from nivra.core import encode_command
from nivra.core.response import wrap_response

Args = tuple[str | bytes | int, ...]


def show_packet(command: str, args: Args) -> None:
    packet = encode_command(command, args)
    print(f"  request {command} {args!r}: {len(packet)} bytes {packet!r}")


async def call(pool: ConnectionPool, command: str, args: Args) -> object:
    """One command through the pool; returns the reply's value."""
    connection = await pool.get_connection()
    try:
        await connection.send_command(command, args)
        reply = await connection.read_response()
    finally:
        await pool.release(connection)
    value = wrap_response(command, reply)
    shown = " ".join([command, *map(str, args)])
    print(f"  {shown} -> {value!r}")
    return value


async def client_session(host: str, port: int, tasks: int, rounds: int, batch: int) -> float:
    print("The Client: typed commands")
    async with Client(host, port, command_timeout=5.0) as client:
        await client.set("greeting", "h\u00e9llo")
        print(f"  get greeting -> {await client.get('greeting')!r}")
        await client.set("counter", 41)
        print(f"  incr counter -> {await client.incr('counter')!r}")
        await client.multi_set({"a": "1", "b": "2"})
        print(f"  multi_get a b missing -> {await client.multi_get(['a', 'b', 'missing'])!r}")
        print(f"  exists a -> {await client.exists('a')!r}, dbsize -> {await client.dbsize()!r}")
        try:
            await client.incr("greeting")
        except nivra.ResponseError as error:
            print(f"  incr greeting -> ResponseError({error.status!r}, {error.message!r})")

        print(f"\nThe Client: a pipeline of {batch} sets, one write")
        async with client.pipeline() as pipe:
            for i in range(batch):
                pipe.set(f"key:{i}", f"value:{i}")
        results = await pipe.execute()
        assert results == [None] * batch, "a set was refused"
        print(f"  {len(results)} results, all ok")

        print(f"\nThe Client: {tasks} tasks x {rounds} requests sharing one connection")
        before = client.stats()

        async def worker(task: int) -> None:
            for round_ in range(rounds):
                token = f"task-{task}-round-{round_}"
                if await client.echo(token) != token.encode():
                    raise AssertionError(f"task {task} got someone else's reply")

        start = time.perf_counter()
        await asyncio.gather(*(worker(task) for task in range(tasks)))
        elapsed = time.perf_counter() - start
        stats = client.stats()
        requests = stats["requests"] - before["requests"]
        writes = stats["writes"] - before["writes"]
        print(f"  {requests} requests, every task got its own replies, {stats['connects']} connection, {writes} writes")
    return requests / elapsed


async def single_commands(pool: ConnectionPool) -> None:
    print("Single commands through the pool")
    show_packet("set", ("greeting", "h\u00e9llo"))
    await call(pool, "set", ("greeting", "h\u00e9llo"))
    await call(pool, "get", ("greeting",))
    await call(pool, "set", ("counter", 41))
    await call(pool, "incr", ("counter",))
    await call(pool, "incr", ("counter", -10))
    await call(pool, "multi_set", ("a", "1", "b", "2", "c", b"\x00\n"))
    await call(pool, "multi_get", ("a", "b", "c", "missing"))
    await call(pool, "delete", ("greeting",))
    await call(pool, "get", ("greeting",))
    await call(pool, "dbsize", ())


async def pipelined(pool: ConnectionPool, count: int) -> float:
    print(f"\nPipelined: {count} sets written on one connection, then {count} replies read")
    connection = await pool.get_connection()
    try:
        start = time.perf_counter()
        for i in range(count):
            await connection.send_command("set", (f"key:{i}", f"value:{i}"))
        replies = [await connection.read_response() for _ in range(count)]
        elapsed = time.perf_counter() - start
    finally:
        await pool.release(connection)
    assert all(reply == [b"ok"] for reply in replies), "a set was refused"
    print(f"  {count} replies, all ok, in {elapsed * 1000:.1f} ms")
    return count / elapsed


async def concurrent(pool: ConnectionPool, tasks: int, rounds: int) -> float:
    print(f"\nConcurrent: {tasks} tasks x {rounds} requests through a pool of {pool.max_connections}")

    # The pool refuses ("Too many connections") rather than queueing callers
    # beyond its limit, so the tasks queue on a semaphore of the same size.
    slots = asyncio.Semaphore(pool.max_connections)

    async def worker(task: int) -> int:
        for round_ in range(rounds):
            token = f"task-{task}-round-{round_}"
            async with slots:
                connection = await pool.get_connection()
                try:
                    await connection.send_command("echo", (token,))
                    reply = await connection.read_response()
                finally:
                    await pool.release(connection)
            if reply != [b"ok", token.encode()]:
                raise AssertionError(f"task {task} got someone else's reply: {reply!r}")
        return rounds

    start = time.perf_counter()
    done = sum(await asyncio.gather(*(worker(task) for task in range(tasks))))
    elapsed = time.perf_counter() - start
    print(f"  {done} requests, every task got its own replies, {pool.created_connections} connections made")
    return done / elapsed


@contextlib.asynccontextmanager
async def server_address(host: str | None, port: int | None) -> AsyncIterator[tuple[str, int]]:
    if host is not None and port is not None:
        yield host, port
        return
    import nivra.server

    server = await nivra.server.start(host="127.0.0.1", port=0)
    print(f"Reference server started on {server.host}:{server.port}\n")
    try:
        yield server.host, server.port
    finally:
        await server.stop()
        print("Reference server stopped")


async def sharded_session(keys: int) -> None:
    import nivra.server

    servers = [await nivra.server.start(host="127.0.0.1", port=0) for _ in range(3)]
    print(f"\nThe ShardedClient: three servers ({', '.join(f'{s.host}:{s.port}' for s in servers)})")
    events: asyncio.Queue[str] = asyncio.Queue()
    try:
        async with ShardedClient(
            [(s.host, s.port) for s in servers],
            eject_unhealthy=True,
            retries=0,
            health_backoff=0.02,
            health_backoff_max=0.2,
            on_node_unhealthy=lambda name: events.put_nowait(f"{name} unhealthy"),
            on_node_healthy=lambda name: events.put_nowait(f"{name} healthy"),
        ) as client:
            names = [f"user:{i}" for i in range(keys)]
            await client.multi_set({name: f"profile of {name}" for name in names})
            print(f"  node_for('user:1') -> {client.node_for('user:1')}")
            values = await client.multi_get(names)
            assert values == [f"profile of {name}".encode() for name in names], "a value came back wrong"
            print(f"  multi_get of {keys} keys: one request per node, values in the caller's order")
            print(f"  dbsize -> {await client.dbsize()}")

            lost = servers[0]
            lost_name = f"{lost.host}:{lost.port}"
            moved = next(name for name in names if client.node_for(name) == lost_name)
            await lost.stop()
            print(f"  server {lost_name} stopped")
            async with asyncio.timeout(10):
                while events.empty():
                    with contextlib.suppress(nivra.ConnectionError):
                        await client.get(moved)  # failed connection attempts count
                print(f"  event: {await events.get()}")
            await client.set(moved, "written while its node is down")
            print(f"  {moved} now goes to {client.node_for(moved)}: {await client.get(moved)!r}")
            servers[0] = await nivra.server.start(host=lost.host, port=lost.port)
            async with asyncio.timeout(10):
                print(f"  server restarted; event: {await events.get()}")
            print(f"  {moved} is back on {client.node_for(moved)}")
    finally:
        for server in servers:
            await server.stop()


async def session(host: str | None, port: int | None, tasks: int, rounds: int, batch: int) -> None:
    async with server_address(host, port) as (server_host, server_port):
        client_rate = await client_session(server_host, server_port, tasks, rounds, batch)
        print("\nThe low-level layer: Connection and ConnectionPool\n")
        pool = ConnectionPool(max_connections=10, host=server_host, port=server_port)
        try:
            await single_commands(pool)
            pipelined_rate = await pipelined(pool, batch)
            concurrent_rate = await concurrent(pool, tasks, rounds)
        finally:
            await pool.disconnect()
        print(
            f"\nThroughput: Client concurrent {client_rate:,.0f} requests/s, "
            f"pipelined {pipelined_rate:,.0f} requests/s, "
            f"pooled concurrent {concurrent_rate:,.0f} requests/s"
        )
        await sharded_session(keys=30)
    probe = Connection(host=server_host, port=server_port)
    assert not probe.is_connected()


def main(argv: Sequence[str] | None = None) -> None:
    parser = argparse.ArgumentParser(prog="python examples/tour.py", description=__doc__.splitlines()[0])
    parser.add_argument("--host", help="use a running server instead of starting one")
    parser.add_argument("--port", type=int, help="port of the running server")
    parser.add_argument("--tasks", type=int, default=100, help="concurrent tasks (default 100)")
    parser.add_argument("--rounds", type=int, default=20, help="requests per task (default 20)")
    parser.add_argument("--batch", type=int, default=1000, help="pipelined sets (default 1000)")
    args = parser.parse_args(argv)
    if (args.host is None) != (args.port is None):
        parser.error("--host and --port go together")
    asyncio.run(session(args.host, args.port, args.tasks, args.rounds, args.batch))


if __name__ == "__main__":
    main()
