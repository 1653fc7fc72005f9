"""Ratio ranges over several benchmark runs: one row per case with the lowest
and highest ratio seen and the number of runs that measured it.

    python bench/ranges.py RUN.json...     prints the table (markdown)
"""

import json
import sys
from pathlib import Path


def ranges(runs):
    """runs: lists of result rows (dicts with "name" and "ratio"), one list
    per run. Returns (name, low, high, count) in the order cases first appear."""
    seen = {}
    for rows in runs:
        for row in rows:
            seen.setdefault(row["name"], []).append(row["ratio"])
    return [(name, min(ratios), max(ratios), len(ratios)) for name, ratios in seen.items()]


def markdown(table):
    lines = ["| case | lowest ratio | highest ratio | runs |", "|---|---|---|---|"]
    for name, low, high, count in table:
        lines.append(f"| {name} | {low:.3f} | {high:.3f} | {count} |")
    return "\n".join(lines) + "\n"


def load(paths):
    return [json.loads(Path(path).read_text()) for path in paths]


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: python bench/ranges.py RUN.json...")
    print(markdown(ranges(load(sys.argv[1:]))), end="")
