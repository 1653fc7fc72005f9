"""Small helpers shared by the benchmarks: best-of-N per-call times, per-request
CPU and wall times, the raw-streams floor of a request/reply, the event loops
to measure on, and the printed table."""

import asyncio
import socket
import time

from nivra.core.parser import Reader


def per_call(fn, *, min_time=0.2, repeat=5):
    """Best per-call time of fn() in seconds over `repeat` rounds."""
    number = 1
    while True:
        start = time.perf_counter()
        for _ in range(number):
            fn()
        elapsed = time.perf_counter() - start
        if elapsed >= min_time / repeat:
            break
        number *= 2
    best = elapsed / number
    for _ in range(repeat - 1):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - start) / number)
    return best


def fmt_time(seconds):
    for unit, scale in (("s", 1), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if seconds >= scale:
            return f"{seconds / scale:8.2f} {unit}"
    return f"{seconds / 1e-9:8.2f} ns"


def print_table(title, rows):
    print(f"\n{title}")
    print(f"  {'case':<38} {'native':>12} {'baseline':>12} {'ratio':>8}")
    for row in rows:
        print(
            f"  {row['name']:<38} {fmt_time(row['native_s']):>12} {fmt_time(row['baseline_s']):>12}"
            f" {row['ratio']:>7.3f}x"
        )


def event_loops():
    """(label, loop factory) for plain asyncio and, when installed, uvloop."""
    yield "asyncio", asyncio.new_event_loop
    try:
        import uvloop
    except ImportError:
        print("uvloop is not installed: its rows are skipped")
        return
    yield "uvloop", uvloop.new_event_loop


def on_each_loop(what, measure):
    """The rows of `measure(label)` (a coroutine) run on each event loop in turn."""
    rows = []
    for label, new_loop in event_loops():
        print(f"  measuring {what} with {label} ...", flush=True)
        loop = new_loop()
        try:
            rows.extend(loop.run_until_complete(measure(label)))
        finally:
            loop.close()
    return rows


def row(name, native, baseline):
    """One line of a printed table: native / baseline is its ratio."""
    return {"name": name, "native_s": native, "baseline_s": baseline, "ratio": native / baseline}


def timed(n):
    """Decorator: runs an async body doing n requests, returns (cpu, wall) per request.
    CPU is this process's (time.process_time): a server in its own process does not count."""

    def wrap(body):
        async def run(*args):
            cpu, wall = time.process_time(), time.perf_counter()
            await body(*args)
            return (time.process_time() - cpu) / n, (time.perf_counter() - wall) / n

        return run

    return wrap


async def open_streams(host, port):
    """asyncio streams to a server, with Nagle's delay off as the clients have it."""
    reader, writer = await asyncio.open_connection(host, port)
    writer.transport.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return reader, writer


async def raw_exchanges(reader, writer, packet, n):
    """The floor of a request/reply: a pre-encoded packet written n times on
    raw streams, each reply read by the native reader before the next is sent.
    Returns (cpu, wall) per request."""
    parser = Reader()
    cpu, wall = time.process_time(), time.perf_counter()
    for _ in range(n):
        writer.write(packet)
        await writer.drain()
        reply = parser.get()
        while reply is None:
            parser.feed(await reader.read(65536))
            reply = parser.get()
    return (time.process_time() - cpu) / n, (time.perf_counter() - wall) / n
