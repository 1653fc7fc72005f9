"""Runs every benchmark in one process.

    python bench/run.py [OUT]      (OUT: build/bench by default, ignored by git)

writes OUT/results.json, OUT/results.md (the table), OUT/results.png (a chart
of the ratios, when matplotlib is installed), keeps a copy of the results in
OUT/runs/ and writes OUT/ranges.md: each ratio's lowest and highest value
over the last RANGE_RUNS runs on this Python version. The committed snapshot in
bench/ changes only through `make bench-snapshot`.
"""

import importlib
import json
import platform
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import ranges  # noqa: E402
from timing import fmt_time  # noqa: E402

DEFAULT_OUT = HERE.parent / "build" / "bench"
# Runs the ranges span: enough to show the spread, few enough that runs of
# older code drop out.
RANGE_RUNS = 5

BENCHES = [
    "bench_encode",
    "bench_parser",
    "bench_connection",
    "bench_pool",
    "bench_errors",
    "bench_peer",
    "bench_client",
    "bench_floors",
    "bench_sharded",
    "bench_server",
    "bench_telemetry",
]


def chart(results, path):
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: no chart")
        return
    names = [r["name"] for r in results]
    ratios = [r["ratio"] for r in results]
    fig, ax = plt.subplots(figsize=(10, 0.32 * len(names) + 1.2))
    colors = ["#2a7ab0" if r <= 1 else "#c0504d" for r in ratios]
    ax.barh(range(len(names)), ratios, color=colors)
    ax.axvline(1.0, color="black", linewidth=0.8)
    ax.set_yticks(range(len(names)), names, fontsize=7)
    ax.invert_yaxis()
    ax.set_xscale("log")
    ax.set_xlabel("time ratio, nivra / baseline (log scale; below 1 is faster)")
    ax.set_title(f"nivra benchmarks (Python {platform.python_version()})")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    print(f"chart written to {path}")


def markdown(results):
    lines = ["| case | nivra | baseline | ratio |", "|---|---|---|---|"]
    for r in results:
        lines.append(
            f"| {r['name']} | {fmt_time(r['native_s']).strip()} | "
            f"{fmt_time(r['baseline_s']).strip()} | {r['ratio']:.3f} |"
        )
    return "\n".join(lines) + "\n"


def main(argv):
    out = Path(argv[0]) if argv else DEFAULT_OUT
    out.mkdir(parents=True, exist_ok=True)
    results = []
    for index, name in enumerate(BENCHES, 1):
        print(f"[{index}/{len(BENCHES)}] {name}", flush=True)
        try:
            module = importlib.import_module(name)
        except ImportError as error:
            print(f"  skipped: {error}")
            continue
        results.extend(module.main())
    text = json.dumps(results, indent=2) + "\n"
    (out / "results.json").write_text(text)
    (out / "results.md").write_text(markdown(results))
    print(f"\nresults written to {out / 'results.json'} and {out / 'results.md'}")
    chart(results, out / "results.png")
    python = "py" + platform.python_version()
    runs = out / "runs"
    runs.mkdir(exist_ok=True)
    (runs / f"{python}-{time.strftime('%Y%m%dT%H%M%S')}.json").write_text(text)
    kept = sorted(runs.glob(f"{python}-*.json"))[-RANGE_RUNS:]
    (out / "ranges.md").write_text(ranges.markdown(ranges.ranges(ranges.load(kept))))
    print(f"ratio ranges over {len(kept)} run(s) on Python {platform.python_version()} written to {out / 'ranges.md'}")


if __name__ == "__main__":
    main(sys.argv[1:])
