"""Small helpers shared by the benchmarks: best-of-N per-call times, the
event loops to measure on, and the printed table."""

import asyncio
import time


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
