"""Runs every benchmark in one process and writes bench/results.json."""

import json
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import bench_connection  # noqa: E402
import bench_encode  # noqa: E402
import bench_parser  # noqa: E402

BENCHES = [bench_encode, bench_parser, bench_connection]


def main():
    results = []
    for bench in BENCHES:
        results.extend(bench.main())
    (HERE / "results.json").write_text(json.dumps(results, indent=2) + "\n")
    print(f"\nresults written to {HERE / 'results.json'}")


if __name__ == "__main__":
    main()
