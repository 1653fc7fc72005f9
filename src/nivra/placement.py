"""Where a key lives among several nodes: rendezvous (highest random weight)
hashing, computed the same way by every process, platform and Python version.

- A key (str as UTF-8) is hashed with BLAKE2b, 8-byte digest, read as an
  unsigned 64-bit little-endian integer (``key_hash``). Its top 16 bits
  choose one of 65,536 buckets.
- A node's id is its name (``host:port``, ``[v6 address]:port`` or
  ``unix:/path``) as UTF-8; its seed is the BLAKE2b 8-byte digest of that,
  read the same way (``node_seed``).
- The score of bucket ``b`` on a node is the ``b + 1``-th output of the
  SplitMix64 generator started at the node's seed (``score``). The bucket goes
  to the node with the highest score, ties to the earlier node; its other
  nodes follow in falling score order (where its keys go while better nodes
  are down). With weights that are not all equal the score is
  ``weight / -ln(u)``, ``u`` being the top 53 bits of the integer score,
  plus one half, over 2**53.

Hashing buckets rather than keys keeps every property of rendezvous hashing
that placement needs (a new node takes about 1/(n+1) of the keys, a node
removed gives away only its own) while a key costs one digest and one table
lookup instead of one score per node: the bucket's node is computed once.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from hashlib import blake2b

__all__ = ["BUCKETS", "key_hash", "node_seed", "score", "Placement"]

BUCKET_BITS = 16
BUCKETS = 1 << BUCKET_BITS
_SHIFT = 64 - BUCKET_BITS
_MASK = (1 << 64) - 1
_GOLDEN = 0x9E3779B97F4A7C15  # the SplitMix64 increment


def key_hash(key: bytes) -> int:
    """The 64-bit hash of key (bytes): BLAKE2b with an 8-byte digest, read
    as an unsigned little-endian integer. Its top 16 bits are the key's bucket."""
    return int.from_bytes(blake2b(key, digest_size=8).digest(), "little")


def node_seed(node_id: str) -> int:
    """The 64-bit seed of a node: key_hash of node_id (its name) in UTF-8."""
    return key_hash(node_id.encode())


def score(seed: int, bucket: int) -> int:
    """The score of bucket on the node of seed: output number bucket + 1 of
    SplitMix64 started at seed."""
    z = (seed + (bucket + 1) * _GOLDEN) & _MASK
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & _MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & _MASK
    return z ^ (z >> 31)


def _weighted(integer_score: int, weight: float) -> float:
    u = ((integer_score >> 11) + 0.5) / 9007199254740992.0  # 2**53; 0 < u < 1
    return weight / -math.log(u)


class Placement:
    """The nodes of a sharded client and the order of nodes for every key.

    Attributes:
        names: The node names, in the order given.
        weights: One weight per node (1.0 each when none were given).
        seeds: One node_seed per node, in the same order."""

    __slots__ = ("names", "weights", "seeds", "_weighted", "_owners", "_ranked")

    def __init__(self, names: Sequence[str], weights: Sequence[float] | None = None) -> None:
        """Placement over names (at least one); weights, when given, one per
        name: with weights that differ, a bucket goes to the node with the
        highest weight / -ln(u), u being the score's top 53 bits (plus one
        half) over 2**53."""
        if not names:
            raise ValueError("at least one node is needed")
        self.names = tuple(names)
        self.weights = tuple(1.0 for _ in names) if weights is None else tuple(map(float, weights))
        if len(self.weights) != len(self.names):
            raise ValueError("one weight per node")
        self.seeds = tuple(node_seed(name) for name in self.names)
        self._weighted = len(set(self.weights)) > 1
        # bucket -> index of its first node, -1 until asked for.
        self._owners = [-1] * BUCKETS
        # bucket -> every node index, best first (kept for buckets asked for
        # while a node is down).
        self._ranked: dict[int, tuple[int, ...]] = {}

    def bucket(self, key: bytes) -> int:
        """The bucket of key: the top 16 bits of key_hash(key)."""
        return int.from_bytes(blake2b(key, digest_size=8).digest(), "little") >> _SHIFT

    def owner(self, key: bytes) -> int:
        """The index (in names) of the node key belongs to."""
        bucket = int.from_bytes(blake2b(key, digest_size=8).digest(), "little") >> _SHIFT
        index = self._owners[bucket]
        if index < 0:
            scores = self._scores(bucket)
            index = self._owners[bucket] = scores.index(max(scores))
        return index

    def split(self, keys: Sequence[bytes]) -> list[list[int]]:
        """The positions of keys (bytes each), grouped by the index of their node."""
        groups: list[list[int]] = [[] for _ in self.names]
        owners = self._owners
        from_bytes = int.from_bytes
        for position, key in enumerate(keys):
            index = owners[from_bytes(blake2b(key, digest_size=8).digest(), "little") >> _SHIFT]
            if index < 0:
                index = self.owner(key)
            groups[index].append(position)
        return groups

    def ranked(self, bucket: int) -> tuple[int, ...]:
        """Every node index for bucket, highest score first (ties: the
        earlier node first)."""
        order = self._ranked.get(bucket)
        if order is None:
            scores = self._scores(bucket)
            order = tuple(sorted(range(len(scores)), key=lambda i: (-scores[i], i)))
            self._ranked[bucket] = order
        return order

    def _scores(self, bucket: int) -> Sequence[float]:
        if self._weighted:
            return [_weighted(score(seed, bucket), weight) for seed, weight in zip(self.seeds, self.weights)]
        return [score(seed, bucket) for seed in self.seeds]

    def forget_ranks(self) -> None:
        """Drop the full orders kept by ranked."""
        self._ranked.clear()
