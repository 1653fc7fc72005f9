"""Memory under a long run: pooled requests against the reference server (in
another process), with resident memory and the interpreter's allocated
blocks sampled after a warm-up. Fails when memory grows.

python bench/soak.py [requests]   (default 1,000,000)
"""

import asyncio
import gc
import resource
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from nivra.asyncio.connection import ConnectionPool  # noqa: E402
from server_process import server_process  # noqa: E402

RSS_LIMIT = 2 * 1024 * 1024
BLOCKS_LIMIT = 1000


def rss_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * resource.getpagesize()


async def requests(pool, count, tasks=8):
    per_task = count // tasks

    async def worker(number):
        for i in range(per_task):
            connection = await pool.get_connection()
            try:
                token = b"%d-%d" % (number, i)
                await connection.send_command("echo", (token,))
                reply = await connection.read_response()
            finally:
                await pool.release(connection)
            if reply != [b"ok", token]:
                raise AssertionError(f"wrong reply {reply!r}")

    await asyncio.gather(*(worker(n) for n in range(tasks)))


async def soak(host, port, total):
    pool = ConnectionPool(max_connections=8, host=host, port=port)
    warmup = min(100_000, total // 10)
    await requests(pool, warmup)
    gc.collect()
    rss0, blocks0 = rss_bytes(), sys.getallocatedblocks()
    done, step = 0, max(total // 10, 1)
    while done < total:
        await requests(pool, step)
        done += step
        gc.collect()
        print(
            f"  {done:>9,} requests  rss {+(rss_bytes() - rss0) / 1024:8.1f} KiB  "
            f"blocks {sys.getallocatedblocks() - blocks0:+6d}",
            flush=True,
        )
    await pool.disconnect()
    return rss_bytes() - rss0, sys.getallocatedblocks() - blocks0


def main():
    total = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    print(f"soak: {total:,} pooled requests after warm-up")
    with server_process() as (host, port):
        rss_growth, block_growth = asyncio.run(soak(host, port, total))
    print(
        f"resident memory growth {rss_growth / 1024:.1f} KiB (limit {RSS_LIMIT // 1024} KiB), "
        f"allocated blocks {block_growth:+d} (limit {BLOCKS_LIMIT})"
    )
    if rss_growth > RSS_LIMIT or block_growth > BLOCKS_LIMIT:
        sys.exit("soak: memory grew")


if __name__ == "__main__":
    main()
