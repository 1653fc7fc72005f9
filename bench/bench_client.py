"""Client CPU per request, side by side with the other ways to do the same work:

- one task, sequential `await client.get(k)`: against the raw-streams floor
  (a pre-encoded request on asyncio streams, the native reader), a bare
  Connection (send_command + read_response) and the peer's `await r.get(k)`;
- 100 tasks sharing one client: against the ConnectionPool path (a semaphore
  of the pool's size, get/send/read/release) and the peer at the same
  concurrency; throughput and writes per request are printed too;
- a pipeline of 1,000 sets: against a Connection sending 1,000 then reading
  1,000, and the peer's pipeline.

Client CPU is time.process_time in this process; the servers run in their
own processes. Each figure is the median over alternating rounds, so other
load on the machine hits every side alike. Ratios: Client / baseline.
"""

import asyncio
import statistics
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from bench_peer import peer_client, peer_server  # noqa: E402
from nivra import Client  # noqa: E402
from nivra.asyncio.connection import Connection, ConnectionPool  # noqa: E402
from nivra.core import encode_command  # noqa: E402
from server_process import server_process  # noqa: E402
from timing import on_each_loop, open_streams, print_table, raw_exchanges, row, timed  # noqa: E402

KEY = "bench-key"
VALUE = "v" * 32
SEQUENTIAL = 5_000
TASKS, PER_TASK = 100, 50
PIPELINE = 1000
POOL_SIZE = 10


# ---- one task, sequential gets --------------------------------------------------------------


@timed(SEQUENTIAL)
async def client_sequential(client):
    get = client.get
    for _ in range(SEQUENTIAL):
        await get(KEY)


@timed(SEQUENTIAL)
async def connection_sequential(connection):
    args = (KEY,)
    for _ in range(SEQUENTIAL):
        await connection.send_command("get", args)
        await connection.read_response()


class Floor:
    """A pre-encoded request on asyncio streams, replies through the native reader."""

    async def open(self, host, port):
        self.reader, self.writer = await open_streams(host, port)
        return self

    async def sequential(self):
        return await raw_exchanges(self.reader, self.writer, encode_command("get", (KEY,)), SEQUENTIAL)

    def close(self):
        self.writer.close()


@timed(SEQUENTIAL)
async def peer_sequential(peer):
    for _ in range(SEQUENTIAL):
        await peer.get(KEY)


# ---- 100 tasks ------------------------------------------------------------------------------


def concurrent(request):
    """Runs TASKS tasks of PER_TASK requests each through `request(i)`."""

    @timed(TASKS * PER_TASK)
    async def run():
        async def worker():
            for _ in range(PER_TASK):
                await request()

        await asyncio.gather(*(worker() for _ in range(TASKS)))

    return run


def pooled_request(pool):
    slots = asyncio.Semaphore(POOL_SIZE)
    args = (KEY,)

    async def request():
        async with slots:
            connection = await pool.get_connection()
            try:
                await connection.send_command("get", args)
                await connection.read_response()
            finally:
                await pool.release(connection)

    return request


# ---- a pipeline of 1,000 -------------------------------------------------------------------


@timed(PIPELINE)
async def client_pipeline(client):
    pipe = client.pipeline()
    for _ in range(PIPELINE):
        pipe.set(KEY, VALUE)
    await pipe.execute()


@timed(PIPELINE)
async def connection_pipeline(connection):
    args = (KEY, VALUE)
    for _ in range(PIPELINE):
        await connection.send_command("set", args)
    for _ in range(PIPELINE):
        await connection.read_response()


@timed(PIPELINE)
async def peer_pipeline(peer):
    pipe = peer.pipeline(transaction=False)
    for _ in range(PIPELINE):
        pipe.set(KEY, VALUE)
    await pipe.execute()


async def alternate(sides, rounds):
    samples = {name: [] for name in sides}
    for _ in range(rounds):
        for name, run in sides.items():
            samples[name].append(await run())
    return {
        name: (statistics.median(c for c, _ in s), statistics.median(w for _, w in s)) for name, s in samples.items()
    }


async def compare(label, host, port, peer_module, peer_port, rounds):
    rows = []
    client = Client(host, port)
    await client.set(KEY, VALUE)
    connection = Connection(host=host, port=port)
    await connection.connect()
    floor = await Floor().open(host, port)
    pool = ConnectionPool(max_connections=POOL_SIZE, host=host, port=port)
    peer = None
    if peer_module is not None and peer_port is not None:
        peer = peer_module.Redis(host="127.0.0.1", port=peer_port)
        await peer.set(KEY, VALUE)

    sides = {
        "client": lambda: client_sequential(client),
        "floor": floor.sequential,
        "connection": lambda: connection_sequential(connection),
    }
    if peer is not None:
        sides["peer"] = lambda: peer_sequential(peer)
    seq = await alternate(sides, rounds)
    rows.append(row(f"client: sequential get CPU vs raw streams ({label})", seq["client"][0], seq["floor"][0]))
    rows.append(row(f"client: sequential get CPU vs Connection ({label})", seq["client"][0], seq["connection"][0]))
    if peer is not None:
        rows.append(row(f"client: sequential get CPU vs peer ({label})", seq["client"][0], seq["peer"][0]))

    async def client_request():
        await client.get(KEY)

    async def peer_request():
        await peer.get(KEY)

    sides = {"client": concurrent(client_request), "pool": concurrent(pooled_request(pool))}
    if peer is not None:
        sides["peer"] = concurrent(peer_request)
    before = client.stats()
    conc = await alternate(sides, rounds)
    after = client.stats()
    writes = (after["writes"] - before["writes"]) / (after["requests"] - before["requests"])
    rows.append(row(f"client: 100 tasks CPU vs pool+semaphore ({label})", conc["client"][0], conc["pool"][0]))
    if peer is not None:
        rows.append(row(f"client: 100 tasks CPU vs peer ({label})", conc["client"][0], conc["peer"][0]))
    print(
        f"  {label}: 100 tasks: client {1 / conc['client'][1]:,.0f} req/s, pool "
        f"{1 / conc['pool'][1]:,.0f} req/s, {writes:.3f} writes per request"
    )

    sides = {"client": lambda: client_pipeline(client), "connection": lambda: connection_pipeline(connection)}
    if peer is not None:
        sides["peer"] = lambda: peer_pipeline(peer)
    pipe = await alternate(sides, rounds)
    rows.append(row(f"client: pipeline 1000 CPU vs Connection ({label})", pipe["client"][0], pipe["connection"][0]))
    if peer is not None:
        rows.append(row(f"client: pipeline 1000 CPU vs peer ({label})", pipe["client"][0], pipe["peer"][0]))

    await client.close()
    await connection.disconnect()
    await pool.disconnect()
    floor.close()
    if peer is not None:
        await peer.aclose()
    return rows


def main(rounds=9):
    peer_module = peer_client()
    with server_process() as (host, port), peer_server() as peer_port:
        rows = on_each_loop("the Client", lambda label: compare(label, host, port, peer_module, peer_port, rounds))
    print_table("Client (baselines: raw streams, Connection, ConnectionPool, the peer)", rows)
    return rows


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 9)
