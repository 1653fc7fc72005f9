"""The native Reader against the plain-Python reader (py_reader) of the same framing.

Both run side by side in this process on the same streams, after a check that
they decode them to the same replies. Ratios are native time / baseline time
(below 1 means the native code is faster), as in the other benchmarks; the
speedup column is the inverse.
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import py_reader  # noqa: E402
from nivra.core.parser import Reader  # noqa: E402
from timing import fmt_time, per_call, print_table  # noqa: E402

CHUNK = 64 * 1024


def frame(*blocks):
    return b"".join(b"%d\n%s\n" % (len(b), b) for b in blocks) + b"\n"


def small_replies(count=10_000):
    """Replies of two or three short fields, as for get/set/exists."""
    parts = []
    for i in range(count):
        key = b"key:%d" % i
        parts.append(frame(b"ok", key, b"%d" % (i * 7)) if i % 2 else frame(b"ok", key))
    return b"".join(parts)


def chunked(stream, size=CHUNK):
    return [stream[i : i + size] for i in range(0, len(stream), size)]


# Each reading function returns the replies when `keep` is set; otherwise each
# reply is dropped as soon as it is read, as by a caller that takes it and
# goes on. Keeping 10,000 lists alive costs both readers the same cyclic-GC
# work, which is reported in a row of its own.


def drain_one_chunk(reader_type, stream, keep=False):
    """Feeds the whole stream at once, then reads every reply."""

    def run():
        reader = reader_type()
        reader.feed(stream)
        get = reader.get
        if keep:
            replies = []
            while (reply := get()) is not None:
                replies.append(reply)
            return replies
        while get() is not None:
            pass

    return run


def read_each_chunk(reader_type, chunks, keep=False):
    """Feeds the stream chunk by chunk, reading after each, as a connection does."""

    def run():
        reader = reader_type()
        get = reader.get
        replies = []
        for chunk in chunks:
            reader.feed(chunk)
            while (reply := get()) is not None:
                if keep:
                    replies.append(reply)
        return replies

    return run


def measure(name, make_run, data, size=None, keep=False):
    assert make_run(Reader, data, keep=True)() == make_run(py_reader.Reader, data, keep=True)(), name
    native_run = make_run(Reader, data, keep=keep)
    baseline_run = make_run(py_reader.Reader, data, keep=keep)
    native = per_call(native_run)
    baseline = per_call(baseline_run)
    row = {
        "name": f"parser: {name}",
        "native_s": native,
        "baseline_s": baseline,
        "ratio": native / baseline,
        "speedup": baseline / native,
    }
    if size is not None:
        row["native_gb_s"] = size / native / 1e9
        row["baseline_gb_s"] = size / baseline / 1e9
    return row


def main():
    small = small_replies()
    large = frame(b"ok", bytes(range(256)) * 4096)  # a 1 MiB block
    huge = frame(b"ok", b"h" * (100 << 20))
    rows = [
        measure("10,000 small replies, one chunk", drain_one_chunk, small),
        measure("the same, all 10,000 replies kept", drain_one_chunk, small, keep=True),
        measure("1 MiB reply, 64 KiB chunks", read_each_chunk, chunked(large), len(large)),
        measure("100 MiB reply, 64 KiB chunks", read_each_chunk, chunked(huge), len(huge)),
    ]
    print_table("Reply reading (baseline: plain-Python reader)", rows)
    print(f"  {'case':<38} {'speedup':>8} {'native':>12} {'baseline':>12}")
    for row in rows:
        line = f"  {row['name']:<38} {row['speedup']:>7.1f}x"
        if "native_gb_s" in row:
            line += f" {row['native_gb_s']:>7.2f} GB/s {row['baseline_gb_s']:>7.2f} GB/s"
        print(line)
    print(
        f"  per small reply: {fmt_time(rows[0]['native_s'] / 10_000).strip()} native, "
        f"{fmt_time(rows[0]['baseline_s'] / 10_000).strip()} baseline"
    )
    return rows


if __name__ == "__main__":
    main()
