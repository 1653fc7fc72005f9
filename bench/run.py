"""Runs every benchmark in one process and writes bench/results.json and a
chart of the ratios, bench/results.png (matplotlib, when installed)."""

import importlib
import json
import platform
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from timing import fmt_time  # noqa: E402

BENCHES = ["bench_encode", "bench_parser", "bench_connection", "bench_pool", "bench_peer", "bench_server"]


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
        lines.append(f"| {r['name']} | {fmt_time(r['native_s']).strip()} | "
                     f"{fmt_time(r['baseline_s']).strip()} | {r['ratio']:.3f} |")
    return "\n".join(lines) + "\n"


def main():
    results = []
    for index, name in enumerate(BENCHES, 1):
        print(f"[{index}/{len(BENCHES)}] {name}", flush=True)
        try:
            module = importlib.import_module(name)
        except ImportError as error:
            print(f"  skipped: {error}")
            continue
        results.extend(module.main())
    (HERE / "results.json").write_text(json.dumps(results, indent=2) + "\n")
    (HERE / "results.md").write_text(markdown(results))
    print(f"\nresults written to {HERE / 'results.json'} and {HERE / 'results.md'}")
    chart(results, HERE / "results.png")


if __name__ == "__main__":
    main()
