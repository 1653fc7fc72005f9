"""The Client against the floors asyncio allows, in both allocator states.

Floors (what the same work costs with nothing but the essentials):

- the ideal autobatching protocol: one asyncio.Protocol, every request of a
  loop turn in one write, the native encoder and reader, the reply handed
  over as read (no conversion), callers matched first in first out;
- raw streams (bench/timing.py): a pre-encoded request written on asyncio
  streams, its reply read by the native reader before the next is sent;
- the pre-encoded pipeline: 1,000 requests encoded beforehand and joined,
  one write, then the reply bytes awaited (readexactly), nothing parsed;
- four Clients by hand: a ShardedClient's multi_get of 100 keys over four
  nodes against the same four requests made with four Clients, gather and
  the values put back in the keys' order.

A 16 MiB get is compared with the peer client (when installed).

The allocator matters: asyncio's selector transport allocates a fresh
256 KiB bytes per read, which glibc serves with mmap/munmap in a new process
and from its heap once a large block has been freed (its mmap threshold
then rises). Both states are measured on purpose, each in a subprocess of
its own: a new process's (MALLOC_MMAP_THRESHOLD_=131072) and a warmed one's
(MALLOC_MMAP_THRESHOLD_=1048576 MALLOC_TRIM_THRESHOLD_=2097152).

Client CPU is time.process_time in the measuring process; the servers run in
processes of their own. Every figure is the median over interleaved rounds.

    python bench/bench_floors.py [ROUNDS]
"""

import asyncio
import contextlib
import importlib.util
import json
import os
import statistics
import subprocess
import sys
import time
from collections import deque
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from bench_peer import peer_client, peer_server  # noqa: E402
from nivra import Client, ShardedClient  # noqa: E402
from nivra.core import encode_command  # noqa: E402
from nivra.core.parser import Reader  # noqa: E402
from nivra.sharded import NODE_COMMAND_TIMEOUT  # noqa: E402
from server_process import server_process_info  # noqa: E402
from timing import event_loops, open_streams, print_table, raw_exchanges, row, timed  # noqa: E402

KEY = "floor-key"
VALUE = "v" * 32
SEQUENTIAL = 4000
PER_100, PER_1000 = 100, 10  # requests per task
PIPELINE, PIPELINES = 1000, 20  # 20 pipelines of 1,000 per sample
SHARD_KEYS = [f"user:{i}:profile" for i in range(100)]
SHARD_CALLS = 200
LARGE = 16 << 20
LARGE_GETS = 8
NODES = 4

STATES = {
    "new process": {"MALLOC_MMAP_THRESHOLD_": "131072"},
    "warmed": {"MALLOC_MMAP_THRESHOLD_": "1048576", "MALLOC_TRIM_THRESHOLD_": "2097152"},
}
_CHILD = "--child"


# ---- the floors ---------------------------------------------------------------------------------


class Autobatch(asyncio.Protocol):
    """The ideal autobatching protocol: nothing but queueing, one write per
    loop turn, the native reader and first-in first-out matching."""

    def __init__(self, loop):
        self.loop = loop
        self.reader = Reader()
        self.waiting = deque()
        self.out = []
        self.scheduled = False
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport

    def request(self, command, *args):
        future = self.loop.create_future()
        self.waiting.append(future)
        self.out.append(encode_command(command, args))
        if not self.scheduled:
            self.scheduled = True
            self.loop.call_soon(self.flush)
        return future

    def flush(self):
        self.scheduled = False
        out = self.out
        self.transport.write(out[0] if len(out) == 1 else b"".join(out))
        out.clear()

    def data_received(self, data):
        reader = self.reader
        reader.feed(data)
        get, take = reader.get, self.waiting.popleft
        while (reply := get()) is not None:
            future = take()
            if not future.done():
                future.set_result(reply)

    def close(self):
        self.transport.close()


async def open_autobatch(host, port):
    loop = asyncio.get_running_loop()
    _, protocol = await loop.create_connection(lambda: Autobatch(loop), host, port)
    return protocol


class PipelineFloor:
    """1,000 pre-encoded sets in one write, the reply bytes awaited unparsed."""

    async def open(self, host, port):
        self.reader, self.writer = await open_streams(host, port)
        self.data = encode_command("set", (KEY, VALUE)) * PIPELINE
        # The length of the replies, learnt once.
        self.writer.write(self.data)
        parser, count, size = Reader(), 0, 0
        while count < PIPELINE:
            chunk = await self.reader.read(65536)
            size += len(chunk)
            parser.feed(chunk)
            while parser.get() is not None:
                count += 1
        self.size = size
        return self

    @timed(PIPELINE * PIPELINES)
    async def run(self):
        for _ in range(PIPELINES):
            self.writer.write(self.data)
            await self.reader.readexactly(self.size)

    def close(self):
        self.writer.close()


# ---- the measured bodies ------------------------------------------------------------------------


def tasks(get, count, each):
    """count tasks of `each` gets through get(KEY)."""

    @timed(count * each)
    async def run():
        async def worker():
            for _ in range(each):
                await get(KEY)

        await asyncio.gather(*(worker() for _ in range(count)))

    return run


@timed(SEQUENTIAL)
async def sequential(get):
    for _ in range(SEQUENTIAL):
        await get(KEY)


@timed(PIPELINE * PIPELINES)
async def client_pipeline(client):
    for _ in range(PIPELINES):
        pipe = client.pipeline()
        for _ in range(PIPELINE):
            pipe.set(KEY, VALUE)
        await pipe.execute()


@timed(SHARD_CALLS)
async def sharded_multi_get(sharded):
    for _ in range(SHARD_CALLS):
        await sharded.multi_get(SHARD_KEYS)


def by_hand(clients, groups):
    """The four requests of a sharded multi_get, made by hand."""

    @timed(SHARD_CALLS)
    async def run():
        for _ in range(SHARD_CALLS):
            parts = await asyncio.gather(*(client.multi_get(keys) for client, (keys, _) in zip(clients, groups)))
            values = [None] * len(SHARD_KEYS)
            for (_, positions), found in zip(groups, parts):
                for position, value in zip(positions, found):
                    values[position] = value

    return run


def large_gets(get):
    @timed(LARGE_GETS)
    async def run():
        for _ in range(LARGE_GETS):
            await get("large")

    return run


async def alternate(sides, rounds):
    """Median CPU per request of each side over interleaved rounds, in
    forward order one round and backward the next (no side always follows
    the same one)."""
    samples = {name: [] for name in sides}
    order = list(sides)
    for _ in range(rounds):
        for name in order:
            samples[name].append((await sides[name]())[0])
        order.reverse()
    return {name: statistics.median(values) for name, values in samples.items()}


@contextlib.contextmanager
def one_cpu(pid):
    """The server process pid and this one on one CPU, as before afterwards.

    A sequential request between two processes on different CPUs of a
    virtual machine spends most of its CPU time waking the other side
    across CPUs (the hypervisor's share swings by tens of percent from run
    to run); on one CPU what is left is the software's own cost. Yields
    whether it could pin them."""
    if not hasattr(os, "sched_setaffinity"):
        yield False
        return
    mine, theirs = os.sched_getaffinity(0), os.sched_getaffinity(pid)
    shared = mine & theirs
    if not shared:
        yield False
        return
    cpu = min(shared)
    os.sched_setaffinity(pid, {cpu})
    os.sched_setaffinity(0, {cpu})
    try:
        yield True
    finally:
        os.sched_setaffinity(0, mine)
        os.sched_setaffinity(pid, theirs)


async def compare(label, state, main, shards, peer_module, peer_port, rounds):
    host, port, pid = main
    suffix = f"({label}, {state})"
    rows = []
    client = Client(host, port)
    await client.set(KEY, VALUE)
    await client.set("large", b"x" * LARGE)
    ideal = await open_autobatch(host, port)
    reader, writer = await open_streams(host, port)
    pipeline_floor = await PipelineFloor().open(host, port)
    packet = encode_command("get", (KEY,))

    async def floor_sequential():
        return await raw_exchanges(reader, writer, packet, SEQUENTIAL)

    result = await alternate(
        {
            "client 100": tasks(client.get, 100, PER_100),
            "ideal 100": tasks(lambda key: ideal.request("get", key), 100, PER_100),
            "client 1000": tasks(client.get, 1000, PER_1000),
            "ideal 1000": tasks(lambda key: ideal.request("get", key), 1000, PER_1000),
            "client seq": lambda: sequential(client.get),
            "floor seq": floor_sequential,
            "client pipeline": lambda: client_pipeline(client),
            "floor pipeline": pipeline_floor.run,
        },
        rounds,
    )
    rows.append(
        row(f"floors: 100 tasks get CPU vs ideal autobatching {suffix}", result["client 100"], result["ideal 100"])
    )
    rows.append(
        row(f"floors: 1,000 tasks get CPU vs ideal autobatching {suffix}", result["client 1000"], result["ideal 1000"])
    )
    rows.append(row(f"floors: sequential get CPU vs raw streams {suffix}", result["client seq"], result["floor seq"]))
    with one_cpu(pid) as pinned:
        if pinned:
            result.update(
                await alternate({"client seq": lambda: sequential(client.get), "floor seq": floor_sequential}, rounds)
            )
            rows.append(
                row(
                    f"floors: sequential get CPU vs raw streams, client and server on one CPU {suffix}",
                    result["client seq"],
                    result["floor seq"],
                )
            )
    rows.append(
        row(
            f"floors: pipeline 1000 sets CPU vs pre-encoded write {suffix}",
            result["client pipeline"],
            result["floor pipeline"],
        )
    )
    ideal.close()
    writer.close()
    pipeline_floor.close()

    addresses = [f"{h}:{p}" for h, p in shards]
    sharded = ShardedClient(addresses)
    await sharded.multi_set({key: f"value of {key}" for key in SHARD_KEYS})
    clients = {
        name: Client(*address, command_timeout=NODE_COMMAND_TIMEOUT) for name, address in zip(sharded.nodes, shards)
    }
    groups = {}
    for position, key in enumerate(SHARD_KEYS):
        keys, positions = groups.setdefault(sharded.node_for(key), ([], []))
        keys.append(key)
        positions.append(position)
    names = list(groups)
    result = await alternate(
        {
            "sharded": lambda: sharded_multi_get(sharded),
            "by hand": by_hand([clients[n] for n in names], [groups[n] for n in names]),
        },
        rounds,
    )
    rows.append(
        row(
            f"floors: sharded multi_get 100 keys over 4 nodes vs 4 Clients by hand {suffix}",
            result["sharded"],
            result["by hand"],
        )
    )
    for other in clients.values():
        await other.close()
    await sharded.close()

    if peer_module is not None and peer_port is not None:
        peer = peer_module.Redis(host="127.0.0.1", port=peer_port)
        await peer.set("large", b"x" * LARGE)
        result = await alternate({"client": large_gets(client.get), "peer": large_gets(peer.get)}, rounds)
        rows.append(row(f"floors: 16 MiB get CPU vs peer {suffix}", result["client"], result["peer"]))
        await peer.aclose()
    await client.close()
    return rows


def child(rounds):
    """One allocator state: every row on every loop, printed as JSON on the last line."""
    state = os.environ["NIVRA_BENCH_STATE"]
    uvloop = ("--uvloop",) if importlib.util.find_spec("uvloop") is not None else ()
    peer_module = peer_client()
    rows = []
    with contextlib.ExitStack() as stack:
        servers = [stack.enter_context(server_process_info(*uvloop)) for _ in range(NODES)]
        peer_port = stack.enter_context(peer_server())
        shards = [(host, port) for host, port, _ in servers]
        for label, new_loop in event_loops():
            print(f"  measuring the floors with {label} ({state}) ...", file=sys.stderr, flush=True)
            loop = new_loop()
            try:
                rows.extend(
                    loop.run_until_complete(compare(label, state, servers[0], shards, peer_module, peer_port, rounds))
                )
            finally:
                loop.close()
    print(json.dumps(rows))


def main(rounds=7):
    rows = []
    for state, settings in STATES.items():
        env = {name: value for name, value in os.environ.items() if not name.startswith("MALLOC_")}
        env.update(settings, NIVRA_BENCH_STATE=state)
        started = time.monotonic()
        process = subprocess.run(
            [sys.executable, __file__, _CHILD, str(rounds)], env=env, stdout=subprocess.PIPE, text=True
        )
        if process.returncode != 0:
            print(f"  the {state} state failed (exit status {process.returncode}): its rows are skipped")
            continue
        rows.extend(json.loads(process.stdout.strip().splitlines()[-1]))
        print(f"  {state}: {time.monotonic() - started:.0f} s", flush=True)
    print_table(
        "Floors (baselines: ideal autobatching, raw streams, pre-encoded pipeline, four Clients, the peer)", rows
    )
    return rows


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == _CHILD:
        child(int(sys.argv[2]))
    else:
        main(int(sys.argv[1]) if len(sys.argv) > 1 else 7)
