"""Several servers used as one with a ShardedClient.

Writes a few hundred keys over the nodes given (three reference servers on
the default ports 7036, 7037 and 7038 when none are), reads them back in one
``multi_get`` (one request per node, sent together), shows how many keys
each node holds and where a few keys live, and prints each node's health.

Start three servers first, each in a terminal of its own::

    python -m nivra.server --port 7036
    python -m nivra.server --port 7037
    python -m nivra.server --port 7038

then::

    python examples/sharded.py 127.0.0.1:7036 127.0.0.1:7037 127.0.0.1:7038
"""

from __future__ import annotations

import argparse
import asyncio
from collections.abc import Sequence

from nivra import ShardedClient

DEFAULT_NODES = ["127.0.0.1:7036", "127.0.0.1:7037", "127.0.0.1:7038"]


async def run(nodes: Sequence[str], keys: int) -> None:
    events: list[str] = []
    async with ShardedClient(
        list(nodes),
        command_timeout=5.0,
        on_node_unhealthy=lambda name: events.append(f"{name} unhealthy"),
        on_node_healthy=lambda name: events.append(f"{name} healthy"),
    ) as client:
        names = [f"user:{number}" for number in range(keys)]
        await client.multi_set({name: f"value of {name}" for name in names})
        values = await client.multi_get(names)
        assert values == [f"value of {name}".encode() for name in names]
        print(f"{keys} keys written and read back over {len(nodes)} nodes")
        for node, count in (await client.dbsize()).items():
            print(f"  {node}: {count} keys")
        for name in names[:3]:
            print(f"  {name} lives on {client.node_for(name)}")
        for node, stats in client.stats().items():
            print(f"  {node}: healthy={stats['healthy']} requests={stats['requests']}")
        removed = await client.multi_del(names)
        print(f"{removed} keys removed")
    for event in events:
        print(f"event: {event}")


def main(argv: Sequence[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description="Keys spread over several nivra servers.")
    parser.add_argument(
        "nodes", nargs="*", default=DEFAULT_NODES, help="host:port of each server (default: %(default)s)"
    )
    parser.add_argument("--keys", type=int, default=300, help="keys to write (default %(default)s)")
    options = parser.parse_args(argv)
    asyncio.run(run(options.nodes, options.keys))


if __name__ == "__main__":
    main()
