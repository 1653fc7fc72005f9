"""The native owner table (nivra.core.rendezvous) against the readable
placement it speeds up (nivra.placement): the same hash for keys of every
length, the same owner for every bucket, plain and weighted, the same split
of a list of keys; what it refuses, and no memory left behind."""

from __future__ import annotations

import gc
import random
import sys

import pytest
from hypothesis import given
from hypothesis import strategies as st

from nivra.core.rendezvous import BUCKETS, OwnerTable, key_hash
from nivra.placement import BUCKETS as PLACEMENT_BUCKETS
from nivra.placement import Placement
from nivra.placement import key_hash as reference_hash

NAMES = [f"127.0.0.1:{7001 + i}" for i in range(9)]


# Around the 128-byte block: the last block, full or not, is the one flagged final.
@pytest.mark.parametrize("size", [0, 1, 7, 8, 9, 111, 127, 128, 129, 255, 256, 257, 1000])
def test_the_hash_is_blake2b_at_every_block_boundary(size):
    data = bytes(random.Random(size).randbytes(size))
    assert key_hash(data) == reference_hash(data)


@given(st.binary(max_size=600))
def test_the_hash_is_blake2b_of_any_bytes(data):
    assert key_hash(data) == reference_hash(data)


def table_of(placement: Placement) -> OwnerTable:
    return OwnerTable(placement.seeds, placement.weights)


PLACEMENTS = {
    "one node": Placement(NAMES[:1]),
    "three": Placement(NAMES[:3]),
    "nine": Placement(NAMES),
    "weighted": Placement(NAMES[:3], [1, 2, 0.5]),
    "equal weights are plain": Placement(NAMES[:4], [3, 3, 3, 3]),
    "tiny and huge weights": Placement(NAMES[:4], [1e-9, 1, 1e9, 7]),
}


@pytest.mark.parametrize("placement", PLACEMENTS.values(), ids=PLACEMENTS.keys())
def test_every_key_has_the_owner_and_bucket_of_the_reference(placement):
    table = table_of(placement)
    keys = [b"key:%d" % i for i in range(30_000)] + [b"", b"\x00\xff", "\u00e9t\u00e9".encode()]
    assert BUCKETS == PLACEMENT_BUCKETS and table.nodes == len(placement.names)
    assert [table.owner(k) for k in keys] == [placement.owner(k) for k in keys]
    assert [table.bucket(k) for k in keys[:1000]] == [placement.bucket(k) for k in keys[:1000]]
    # Asked again, each bucket's kept owner is the same.
    assert [table.owner(k) for k in keys] == [placement.owner(k) for k in keys]


def reference_split(placement: Placement, keys: list[bytes | str]) -> list[tuple[int, list[bytes], list[int]]]:
    data = [k.encode() if isinstance(k, str) else k for k in keys]
    return [(node, [data[p] for p in group], group) for node, group in enumerate(placement.split(data)) if group]


SPLITS = {
    "str": [f"user:{i}" for i in range(200)],
    "bytes": [b"user:%d" % i for i in range(200)],
    "mixed, non-ASCII and repeated": ["a", b"a", "\u00e9t\u00e9", b"", "", "a", "\U0001f600"] * 5,
    "one key": ["k"],
    "none": [],
}


@pytest.mark.parametrize("keys", SPLITS.values(), ids=SPLITS.keys())
@pytest.mark.parametrize("container", [list, tuple])
def test_split_groups_keys_by_node_in_the_callers_order(keys, container):
    placement = PLACEMENTS["nine"]
    assert table_of(placement).split(container(keys)) == reference_split(placement, keys)


class Text(str):
    pass


@pytest.mark.parametrize(
    "keys",
    [
        iter(["a"]),
        {"a": 1},
        "ab",
        b"ab",
        ["a", bytearray(b"b")],
        ["a", memoryview(b"b")],
        [Text("a")],
        ["a", 1],
        ["a", None, "\ud800"],  # a type the caller must refuse comes before the encoding error
    ],
    ids=["iterator", "dict", "str", "bytes", "bytearray", "memoryview", "str subclass", "int", "None"],
)
def test_split_leaves_anything_but_a_list_or_tuple_of_bytes_and_str_to_the_caller(keys):
    assert table_of(PLACEMENTS["three"]).split(keys) is None


def test_split_refuses_a_key_that_is_not_utf8_as_str_encode_does():
    with pytest.raises(UnicodeEncodeError):
        table_of(PLACEMENTS["three"]).split(["a", "\ud800"])


@pytest.mark.parametrize(
    "seeds, weights, error, match",
    [
        ((), (), ValueError, "at least one node"),
        ((1, 2), (1.0,), ValueError, "one weight per node"),
        ((1,), (0.0,), ValueError, "finite number above 0"),
        ((1,), (float("nan"),), ValueError, "finite number above 0"),
        ((1,), (float("inf"),), ValueError, "finite number above 0"),
        ((-1,), (1.0,), OverflowError, None),
        ((1 << 64,), (1.0,), OverflowError, None),
        (("1",), (1.0,), TypeError, "a seed must be an int"),
        ((1,), ("1",), TypeError, "must be real number"),
        (5, (1.0,), TypeError, "not iterable"),
    ],
)
def test_a_table_refuses_bad_seeds_and_weights(seeds, weights, error, match):
    with pytest.raises(error, match=match):
        OwnerTable(seeds, weights)


@pytest.mark.parametrize("key", ["a", bytearray(b"a"), None])
def test_owner_and_bucket_take_bytes_only(key):
    table = table_of(PLACEMENTS["three"])
    for method in (table.owner, table.bucket, key_hash):
        with pytest.raises(TypeError, match="key must be bytes"):
            method(key)


def test_splitting_owning_and_refusing_leave_no_memory_behind():
    table = table_of(PLACEMENTS["weighted"])
    str_keys = [f"user:{i}:profile" for i in range(100)]
    byte_keys = [k.encode() for k in str_keys]

    def cycles(n):
        for _ in range(n):
            table.split(str_keys)
            table.split(tuple(byte_keys))
            table.split(["a", 1])
            table.owner(byte_keys[0])
            table.bucket(byte_keys[1])
            try:
                table.split(["a", "\ud800"])
            except UnicodeEncodeError:
                pass
            OwnerTable((1, 2), (1.0, 2.0))

    cycles(2000)  # fills the interpreter's free lists
    gc.collect()
    before = sys.getallocatedblocks()
    cycles(5000)
    gc.collect()
    assert sys.getallocatedblocks() - before < 50
