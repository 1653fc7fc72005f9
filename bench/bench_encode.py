"""encode_command against a plain-Python encoder producing identical bytes.

Ratios are native time / baseline time (below 1 means the native code is faster).
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from nivra.core.encode import encode_command  # noqa: E402
from timing import per_call, print_table  # noqa: E402


def py_encode(command, args):
    if command == "delete":
        command = "del"
    parts = []
    for value in (command, *args):
        if isinstance(value, int):
            value = str(value)
        if isinstance(value, str):
            value = value.encode("utf-8")
        if type(value) is not bytes:
            raise TypeError(f"Expected bytes, got {type(value).__name__}")
        parts.append(b"%d\n%s\n" % (len(value), value))
    parts.append(b"\n")
    return b"".join(parts)


CASES = [
    ("get k", "get", ("k",)),
    ("set k <100-byte value>", "set", ("k", b"v" * 100)),
    ("set k <1 MiB value>", "set", ("k", b"v" * (1 << 20))),
    ("command with 100 arguments", "multi_set", tuple(f"a{i}" for i in range(100))),
]


def main():
    rows = []
    for name, command, args in CASES:
        assert encode_command(command, args) == py_encode(command, args)
        native = per_call(lambda command=command, args=args: encode_command(command, args))
        baseline = per_call(lambda command=command, args=args: py_encode(command, args))
        rows.append({"name": f"encode: {name}", "native_s": native, "baseline_s": baseline, "ratio": native / baseline})
    # One pass and one allocation: a 1 MiB value against a plain concatenation of that size.
    value = b"v" * (1 << 20)
    head = b"3\nset\n1\nk\n1048576\n"
    native = per_call(lambda: encode_command("set", ("k", value)))
    tail = b"\n\n"
    concat = per_call(lambda: b"".join((head, value, tail)))
    rows.append(
        {
            "name": "encode: 1 MiB vs bytes concatenation",
            "native_s": native,
            "baseline_s": concat,
            "ratio": native / concat,
        }
    )
    print_table("Request encoding (baseline: plain Python; last row: plain concatenation)", rows)
    return rows


if __name__ == "__main__":
    main()
