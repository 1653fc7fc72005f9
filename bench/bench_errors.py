"""What an error costs on its way out of a native coroutine, and what the way
costs when nothing fails: a native coroutine that awaits an `async def`
against an `async def` doing the same (baseline), both driven by send().

Ratios are native time / baseline time (below 1 means the native code is faster).
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from nivra._testing import await_value  # noqa: E402
from timing import per_call, print_table  # noqa: E402


async def fails():
    raise ValueError("failed")


async def returns():
    return 1


async def py_await_value(awaitable):
    return await awaitable


def chain(make, innermost, depth, ending):
    """Runs innermost() wrapped `depth` times in make() to its ending exception."""

    def once():
        coroutine = innermost()
        for _ in range(depth):
            coroutine = make(coroutine)
        try:
            coroutine.send(None)
        except ending:
            pass

    return once


CASES = [
    ("error through 1 coroutine", fails, ValueError, 1),
    ("error through 3 nested coroutines", fails, ValueError, 3),
    ("return through 1 coroutine", returns, StopIteration, 1),
    ("return through 3 nested coroutines", returns, StopIteration, 3),
]


def main():
    rows = []
    for name, innermost, ending, depth in CASES:
        native = per_call(chain(await_value, innermost, depth, ending))
        baseline = per_call(chain(py_await_value, innermost, depth, ending))
        rows.append({"name": f"errors: {name}", "native_s": native, "baseline_s": baseline, "ratio": native / baseline})
    print_table("Error and success paths of native coroutines (baseline: async def)", rows)
    return rows


if __name__ == "__main__":
    main()
