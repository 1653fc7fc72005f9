"""The owner of every key bucket under rendezvous hashing (as nivra.placement
defines it), kept once known; a list of keys split by node in one pass."""

from collections.abc import Sequence
from typing import final

BUCKETS: int

def key_hash(key: bytes, /) -> int:
    """The 64-bit hash of key: BLAKE2b with an 8-byte digest, read as an
    unsigned little-endian integer (nivra.placement.key_hash)."""

@final
class OwnerTable:
    """The node of each of the 65,536 key buckets, computed on first use
    from the nodes' seeds and weights, as nivra.placement.Placement does."""

    @property
    def nodes(self) -> int:
        """The number of nodes."""
    def __new__(cls, seeds: Sequence[int], weights: Sequence[float]) -> OwnerTable:
        """A table over nodes given by their seeds (node_seed of each name,
        unsigned 64-bit) and weights (one per node, finite and above 0;
        weights not all equal make the placement weighted)."""
    def owner(self, key: bytes, /) -> int:
        """The index of the node key (bytes) belongs to."""
    def bucket(self, key: bytes, /) -> int:
        """The bucket of key (bytes): the top 16 bits of its hash."""
    def split(self, keys: object, /) -> list[tuple[int, list[bytes], list[int]]] | None:
        """keys (a list or tuple of bytes and str, str as UTF-8) by node: one
        (node index, the keys as bytes, their positions) per node that has
        any, in node order; None for anything else (keys of other types, or
        another iterable), which the caller checks and converts first."""
