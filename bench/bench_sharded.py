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
processes of their own. Medians over alternating rounds. The Clients of the
baselines have the nodes' default command_timeout, as the nodes do.

Tail latency under a black-holed node: 100 tasks get keys spread over the
four nodes (eject_unhealthy=True, the nodes' default command_timeout of 1 s,
failure_threshold 3) when one server is stopped with SIGSTOP: its kernel
still accepts connections and takes their bytes, and nothing answers. Per
round: the p99 latency of gets started before the fault, the time until the
node is unhealthy, and the p99 of gets started after that event (goal: at
most 2x the first; no get started after the event fails or sees another
key's value, and nothing is pending or open after close()). The stopped
node changes from round to round; the figures are medians over the rounds,
each of which measures before and after, so the two sides interleave.
"""

import asyncio
import contextlib
import importlib.util
import os
import random
import signal
import statistics
import sys
import time
from array import array
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from nivra import Client, ShardedClient  # noqa: E402
from nivra.placement import BUCKETS, Placement  # noqa: E402
from nivra.sharded import NODE_COMMAND_TIMEOUT  # noqa: E402
from server_process import server_process_info  # noqa: E402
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
    single = Client(*addresses[0], command_timeout=NODE_COMMAND_TIMEOUT)
    values = {key: f"value of {key}" for key in KEYS}
    await sharded.flushdb()
    await sharded.multi_set(values)
    spread = sorted((await sharded.dbsize()).values())
    await single.multi_set(values)
    assert await sharded.multi_get(KEYS) == await single.multi_get(KEYS)
    clients = [Client(*address, command_timeout=NODE_COMMAND_TIMEOUT) for address in addresses]
    groups = [[key for key in KEYS if sharded.node_for(key) == name] for name in sharded.nodes]
    multi = await alternate(
        {
            "sharded": lambda: multi_get(sharded),
            "single": lambda: multi_get(single),
            "by hand": by_hand(clients, groups),
        },
        rounds,
    )
    for client in clients:
        await client.close()
    seq = await alternate(
        {"sharded": lambda: sequential_get(sharded), "single": lambda: sequential_get(single)}, rounds
    )
    await sharded.close()
    await single.close()
    print(
        f"  {label}: 100 keys over {NODES} nodes as {spread}; multi_get CPU "
        f"{multi['sharded'] * 1e6:.1f} us sharded, {multi['single'] * 1e6:.1f} us on one node, "
        f"{multi['by hand'] * 1e6:.1f} us as four requests by hand"
    )
    return [
        row(f"sharded: multi_get 100 keys, 4 nodes vs 1 ({label})", multi["sharded"], multi["single"]),
        row(f"sharded: multi_get 100 keys vs 4 Clients by hand ({label})", multi["sharded"], multi["by hand"]),
        row(f"sharded: sequential get CPU vs Client ({label})", seq["sharded"], seq["single"]),
    ], seq["single"]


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


TAIL_TASKS = 100
TAIL_KEYS = [f"tail:{i}" for i in range(2000)]
TAIL_PHASE = 1.0  # seconds of load before the fault, and after the node is found unhealthy
TAIL_ROUNDS = 7


def p99(latencies):
    return statistics.quantiles(latencies, n=100)[98]


async def tail_round(addresses, pids, victim):
    """One round: load, the victim stopped, its detection, load again."""
    loop = asyncio.get_running_loop()
    found = loop.create_future()
    client = ShardedClient(
        [f"{host}:{port}" for host, port in addresses],
        eject_unhealthy=True,
        on_node_unhealthy=lambda name: found.done() or found.set_result(time.perf_counter()),
    )
    victim_name = client.nodes[victim]
    expected = {key: f"value of {key}".encode() for key in TAIL_KEYS}
    # Samples in flat arrays of floats: a growing list of tuples would make
    # the collector's full passes longer and longer, and show up in the p99.
    starts, latencies = array("d"), array("d")
    failed_at = array("d")  # when each failed get started
    wrong = 0
    running = True

    async def worker(seed):
        nonlocal wrong
        pick = random.Random(seed).choice
        get, now = client.get, time.perf_counter  # uvloop's loop.time() counts whole milliseconds
        while running:
            key = pick(TAIL_KEYS)
            started = now()
            try:
                value = await get(key)
            except Exception:  # noqa: BLE001 - counted: none may fail after the event
                failed_at.append(started)
                continue
            starts.append(started)
            latencies.append(now() - started)
            if value is not None and value != expected[key]:
                wrong += 1

    try:
        await client.multi_set(expected)
        workers = [asyncio.create_task(worker(n)) for n in range(TAIL_TASKS)]
        await asyncio.sleep(TAIL_PHASE)
        fault = time.perf_counter()
        os.kill(pids[victim], signal.SIGSTOP)
        try:
            detected = await asyncio.wait_for(found, 30)
            await asyncio.sleep(TAIL_PHASE)
            running = False
            await asyncio.gather(*workers)
        finally:
            os.kill(pids[victim], signal.SIGCONT)
        await client.close()
        left = {
            name: (s["pending"], s["connections_open"])
            for name, s in client.stats().items()
            if s["pending"] or s["connections_open"]
        }
    finally:
        running = False
        await client.close()
    first = starts[0] + 0.1  # past the connections' opening
    # Before: gets answered before the fault (one started just before it may wait for the fault).
    before = [latency for started, latency in zip(starts, latencies) if first <= started and started + latency < fault]
    after = [latency for started, latency in zip(starts, latencies) if started >= detected]
    return {
        "node": victim_name,
        "before": p99(before),
        "after": p99(after),
        "detection": detected - fault,
        "failed": sum(started >= detected for started in failed_at),
        "wrong": wrong,
        "gets": len(starts) + len(failed_at),
        "left": left,
    }


async def tail_latency(label, addresses, pids, rounds):
    results = []
    for number in range(rounds):
        result = await tail_round(addresses, pids, number % len(addresses))
        results.append(result)
        print(
            f"    round {number + 1}: node {result['node']} unhealthy after {result['detection']:.2f} s; "
            f"p99 {result['before'] * 1e3:.2f} ms before, {result['after'] * 1e3:.2f} ms after "
            f"({result['after'] / result['before']:.2f}x); {result['failed']} failed after, "
            f"{result['wrong']} wrong values, {result['gets']} gets; left open/pending: {result['left'] or 'none'}",
            flush=True,
        )
    before = statistics.median(r["before"] for r in results)
    after = statistics.median(r["after"] for r in results)
    ratio = statistics.median(r["after"] / r["before"] for r in results)
    detection = statistics.median(r["detection"] for r in results)
    print(
        f"  {label}: black-holed node, medians of {rounds} rounds: unhealthy after {detection:.2f} s, "
        f"p99 {before * 1e3:.2f} ms before the fault, {after * 1e3:.2f} ms after detection, ratio {ratio:.2f}; "
        f"{sum(r['failed'] for r in results)} gets failed after detection, "
        f"{sum(r['wrong'] for r in results)} wrong values",
        flush=True,
    )
    return {
        "name": f"sharded: p99 get after a black-holed node is ejected vs before the fault ({label})",
        "native_s": after,
        "baseline_s": before,
        "ratio": ratio,
    }


def main(rounds=7, tail_rounds=TAIL_ROUNDS):
    rows = []
    # The servers on uvloop when it is installed (see server_process).
    uvloop = ("--uvloop",) if importlib.util.find_spec("uvloop") is not None else ()
    with contextlib.ExitStack() as stack:
        servers = [stack.enter_context(server_process_info(*uvloop)) for _ in range(NODES)]
        addresses = [(host, port) for host, port, _ in servers]
        pids = [pid for _, _, pid in servers]
        request_cpu = None
        for label, new_loop in event_loops():
            print(f"  measuring the ShardedClient with {label} ...", flush=True)
            loop = new_loop()
            try:
                measured, single_get = loop.run_until_complete(compare(label, addresses, rounds))
                print(f"  tail latency under a black-holed node with {label} ...", flush=True)
                measured.append(loop.run_until_complete(tail_latency(label, addresses, pids, tail_rounds)))
            finally:
                loop.close()
            rows.extend(measured)
            if request_cpu is None:
                request_cpu = single_get
    per_key, first_use = placement_costs([f"{host}:{port}" for host, port in addresses])
    rows.append(row("sharded: placing a key vs a get's client CPU (asyncio)", per_key, request_cpu))
    print(
        f"  placing a key: {per_key * 1e9:.0f} ns ({per_key / request_cpu:.1%} of a sequential get's "
        f"client CPU, {request_cpu * 1e6:.1f} us); a bucket's first placement: {first_use * 1e6:.2f} us"
    )
    print_table("ShardedClient (baseline: a Client on one server)", rows)
    return rows


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 7)
