"""Our client against the peer users would otherwise pick: the leading asyncio
client of its ecosystem (with its native reply parser) talking to its own
server, both started here on loopback, doing the same SET/GET mix. Also the
pipelined throughput (1,000 commands written, then 1,000 replies read)
against the raw-streams floor and against the peer's pipeline.

Client CPU per operation is measured in the client process
(time.process_time); each server runs in its own process, so its speed
does not enter the figure. Wall time is reported beside it.
"""

import contextlib
import shutil
import socket
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from nivra.asyncio.connection import Connection, ConnectionPool  # noqa: E402
from nivra.core import encode_command  # noqa: E402
from nivra.core.parser import Reader  # noqa: E402
from server_process import server_process  # noqa: E402
from timing import on_each_loop, open_streams, print_table, row, timed  # noqa: E402

KEYS = [f"key:{i}" for i in range(100)]
VALUE = "v" * 32


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def peer_server():
    """Yields the port of a peer server, or None (with the reason printed)."""
    binary = shutil.which("redis-server")
    if binary is None:
        print("peer server not installed (redis-server): peer rows are skipped")
        yield None
        return
    port = free_port()
    process = subprocess.Popen(
        [binary, "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no"],
        stdout=subprocess.DEVNULL,
    )
    try:
        for _ in range(200):
            with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", port), 0.1):
                break
            time.sleep(0.025)
        yield port
    finally:
        process.terminate()
        process.wait(30)


def peer_client():
    try:
        import redis.asyncio as peer
        from redis.utils import HIREDIS_AVAILABLE
    except ImportError:
        print("peer client not installed (redis): peer rows are skipped")
        return None
    if not HIREDIS_AVAILABLE:
        print("note: the peer client runs without its native parser (hiredis not installed)")
    return peer


N = 10_000


@timed(N)
async def ours_pooled(pool):
    for i in range(N // 2):
        key = KEYS[i % 100]
        connection = await pool.get_connection()
        await connection.send_command("set", (key, VALUE))
        await connection.read_response()
        await pool.release(connection)
        connection = await pool.get_connection()
        await connection.send_command("get", (key,))
        await connection.read_response()
        await pool.release(connection)


@timed(N)
async def ours_bare(connection):
    for i in range(N // 2):
        key = KEYS[i % 100]
        await connection.send_command("set", (key, VALUE))
        await connection.read_response()
        await connection.send_command("get", (key,))
        await connection.read_response()


@timed(N)
async def theirs(client):
    for i in range(N // 2):
        key = KEYS[i % 100]
        await client.set(key, VALUE)
        await client.get(key)


PIPELINE = 1000


@timed(PIPELINE)
async def ours_pipelined(connection):
    for i in range(PIPELINE):
        await connection.send_command("set", (KEYS[i % 100], VALUE))
    for _ in range(PIPELINE):
        await connection.read_response()


async def floor_pipelined_factory(host, port):
    reader, writer = await open_streams(host, port)
    packets = [encode_command("set", (KEYS[i % 100], VALUE)) for i in range(PIPELINE)]
    parser = Reader()

    @timed(PIPELINE)
    async def floor():
        for packet in packets:
            writer.write(packet)
            await writer.drain()
        for _ in range(PIPELINE):
            reply = parser.get()
            while reply is None:
                parser.feed(await reader.read(65536))
                reply = parser.get()

    return floor, writer


@timed(PIPELINE)
async def theirs_pipelined(client):
    pipe = client.pipeline(transaction=False)
    for i in range(PIPELINE):
        pipe.set(KEYS[i % 100], VALUE)
    await pipe.execute()


def median_pair(samples):
    return statistics.median(s[0] for s in samples), statistics.median(s[1] for s in samples)


async def compare(label, host, port, peer, peer_port, rounds=5):
    rows = []
    pool = ConnectionPool(max_connections=4, host=host, port=port)
    bare = Connection(host=host, port=port)
    await bare.connect()
    floor, floor_writer = await floor_pipelined_factory(host, port)
    client = peer.Redis(host="127.0.0.1", port=peer_port) if peer and peer_port else None
    samples = {k: [] for k in ("pooled", "bare", "theirs", "pipe", "floor", "theirs_pipe")}
    await ours_pooled(pool)  # warm-up
    if client is not None:
        await theirs(client)
    for _ in range(rounds):
        samples["pooled"].append(await ours_pooled(pool))
        samples["bare"].append(await ours_bare(bare))
        samples["pipe"].append(await ours_pipelined(bare))
        samples["floor"].append(await floor())
        if client is not None:
            samples["theirs"].append(await theirs(client))
            samples["theirs_pipe"].append(await theirs_pipelined(client))
    pooled, bare_ = median_pair(samples["pooled"]), median_pair(samples["bare"])
    pipe, floor_ = median_pair(samples["pipe"]), median_pair(samples["floor"])
    rows.append(row(f"pooled vs bare connection, CPU ({label})", pooled[0], bare_[0]))
    rows.append(row(f"pipelined 1000 vs raw streams, CPU ({label})", pipe[0], floor_[0]))
    if client is not None:
        them, them_pipe = median_pair(samples["theirs"]), median_pair(samples["theirs_pipe"])
        rows.append(row(f"peer: pooled request CPU ({label})", pooled[0], them[0]))
        rows.append(row(f"peer: pooled request wall ({label})", pooled[1], them[1]))
        rows.append(row(f"peer: pipelined 1000 CPU ({label})", pipe[0], them_pipe[0]))
        await client.aclose()
    await pool.disconnect()
    await bare.disconnect()
    floor_writer.close()
    return rows


def main():
    peer = peer_client()
    with server_process() as (host, port), peer_server() as peer_port:
        rows = on_each_loop("against the peer", lambda label: compare(label, host, port, peer, peer_port))
    print_table("Peer and pipelining (baselines: bare connection, raw streams, the peer client)", rows)
    return rows


if __name__ == "__main__":
    main()
