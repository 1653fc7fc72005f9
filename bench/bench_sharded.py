"""ShardedClient CPU, side by side with a Client on one server:

- multi_get of 100 keys over 4 nodes against the same call on one node
  (goal: at most 1.5x): the call is split in four requests sent at once,
  so it costs four writes and four reads where one node needs one; and
  against those four requests made by hand (four Clients, the keys grouped
  beforehand, asyncio.gather): what the sharding itself costs;
- sequential `await sharded.get(k)` against `await client.get(k)`: the cost
  of routing a key;
- the placement of one key (its hash and bucket lookup) against the client
  CPU of one sequential get (goal: under 5%), and the first placement of a
  bucket (scores of every node, once per bucket).

Client CPU is time.process_time in this process; the four servers run in
processes of their own. Medians over alternating rounds.
"""

import asyncio
import contextlib
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from nivra import Client, ShardedClient  # noqa: E402
from nivra.placement import BUCKETS, Placement  # noqa: E402
from server_process import server_process  # noqa: E402
from timing import event_loops, per_call, print_table  # noqa: E402

NODES = 4
KEYS = [f"user:{i}:profile" for i in range(100)]
CALLS = 300
SEQUENTIAL = 3000


def row(name, native, baseline):
    return {"name": name, "native_s": native, "baseline_s": baseline, "ratio": native / baseline}


def cpu_per_call(n):
    def wrap(body):
        async def run(*args):
            start = time.process_time()
            await body(*args)
            return (time.process_time() - start) / n
        return run
    return wrap


@cpu_per_call(CALLS)
async def multi_get(client):
    for _ in range(CALLS):
        await client.multi_get(KEYS)


def by_hand(clients, groups):
    @cpu_per_call(CALLS)
    async def run():
        for _ in range(CALLS):
            await asyncio.gather(*(client.multi_get(keys) for client, keys in zip(clients, groups)))
    return run


@cpu_per_call(SEQUENTIAL)
async def sequential_get(client):
    get = client.get
    for i in range(SEQUENTIAL):
        await get(KEYS[i % 100])


async def alternate(sides, rounds):
    samples = {name: [] for name in sides}
    for _ in range(rounds):
        for name, run in sides.items():
            samples[name].append(await run())
    return {name: statistics.median(s) for name, s in samples.items()}


async def compare(label, addresses, rounds):
    sharded = ShardedClient(addresses)
    single = Client(*addresses[0])
    values = {key: f"value of {key}" for key in KEYS}
    await sharded.flushdb()
    await sharded.multi_set(values)
    spread = sorted((await sharded.dbsize()).values())
    await single.multi_set(values)
    assert await sharded.multi_get(KEYS) == await single.multi_get(KEYS)
    clients = [Client(*address) for address in addresses]
    groups = [[key for key in KEYS if sharded.node_for(key) == name] for name in sharded.nodes]
    multi = await alternate({"sharded": lambda: multi_get(sharded), "single": lambda: multi_get(single),
                             "by hand": by_hand(clients, groups)}, rounds)
    for client in clients:
        await client.close()
    seq = await alternate({"sharded": lambda: sequential_get(sharded),
                           "single": lambda: sequential_get(single)}, rounds)
    await sharded.close()
    await single.close()
    print(f"  {label}: 100 keys over {NODES} nodes as {spread}; multi_get CPU "
          f"{multi['sharded'] * 1e6:.1f} us sharded, {multi['single'] * 1e6:.1f} us on one node, "
          f"{multi['by hand'] * 1e6:.1f} us as four requests by hand")
    return [row(f"sharded: multi_get 100 keys, 4 nodes vs 1 ({label})", multi["sharded"], multi["single"]),
            row(f"sharded: multi_get 100 keys vs 4 Clients by hand ({label})", multi["sharded"],
                multi["by hand"]),
            row(f"sharded: sequential get CPU vs Client ({label})", seq["sharded"], seq["single"])], seq["single"]


def placement_costs(names):
    placement = Placement(names)
    keys = [key.encode() for key in KEYS]
    for key in keys:
        placement.owner(key)

    def place_all():
        owner = placement.owner
        for key in keys:
            owner(key)

    per_key = per_call(place_all) / len(keys)
    fresh = Placement(names)
    buckets = iter(range(BUCKETS))
    first_use = per_call(lambda: fresh._scores(next(buckets)), min_time=0.05, repeat=3)
    return per_key, first_use


def main(rounds=7):
    rows = []
    with contextlib.ExitStack() as stack:
        addresses = [stack.enter_context(server_process()) for _ in range(NODES)]
        request_cpu = None
        for label, new_loop in event_loops():
            print(f"  measuring the ShardedClient with {label} ...", flush=True)
            loop = new_loop()
            try:
                measured, single_get = loop.run_until_complete(compare(label, addresses, rounds))
            finally:
                loop.close()
            rows.extend(measured)
            if request_cpu is None:
                request_cpu = single_get
    per_key, first_use = placement_costs([f"{host}:{port}" for host, port in addresses])
    rows.append(row("sharded: placing a key vs a get's client CPU (asyncio)", per_key, request_cpu))
    print(f"  placing a key: {per_key * 1e9:.0f} ns ({per_key / request_cpu:.1%} of a sequential get's "
          f"client CPU, {request_cpu * 1e6:.1f} us); a bucket's first placement: {first_use * 1e6:.2f} us")
    print_table("ShardedClient (baseline: a Client on one server)", rows)
    return rows


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 7)
