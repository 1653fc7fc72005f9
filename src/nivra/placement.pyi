"""Where a key lives among several nodes: rendezvous (highest random weight)
hashing of 65,536 key buckets, the same in every process, on every platform
and Python version. The hash is BLAKE2b with an 8-byte digest read as a
little-endian unsigned integer; a bucket's score on a node is a SplitMix64
output seeded by the hash of the node's name."""

from collections.abc import Sequence

__all__ = ["BUCKETS", "key_hash", "node_seed", "score", "Placement"]

BUCKET_BITS: int
BUCKETS: int

def key_hash(key: bytes) -> int:
    """The 64-bit hash of key (bytes): BLAKE2b with an 8-byte digest, read
    as an unsigned little-endian integer. Its top 16 bits are the key's bucket."""

def node_seed(node_id: str) -> int:
    """The 64-bit seed of a node: key_hash of node_id (its name) in UTF-8."""

def score(seed: int, bucket: int) -> int:
    """The score of bucket on the node of seed: output number bucket + 1 of
    SplitMix64 started at seed."""

class Placement:
    """The nodes of a sharded client and the order of nodes for every key.

    Attributes:
        names: The node names, in the order given.
        weights: One weight per node (1.0 each when none were given).
        seeds: One node_seed per node, in the same order.
    """

    names: tuple[str, ...]
    weights: tuple[float, ...]
    seeds: tuple[int, ...]
    def __init__(self, names: Sequence[str], weights: Sequence[float] | None = None) -> None:
        """Placement over names (at least one); weights, when given, one per
        name: with weights that differ, a bucket goes to the node with the
        highest weight / -ln(u), u being the score's top 53 bits (plus one
        half) over 2**53."""
    def bucket(self, key: bytes) -> int:
        """The bucket of key: the top 16 bits of key_hash(key)."""
    def owner(self, key: bytes) -> int:
        """The index (in names) of the node key belongs to."""
    def split(self, keys: Sequence[bytes]) -> list[list[int]]:
        """The positions of keys (bytes each), grouped by the index of their node."""
    def ranked(self, bucket: int) -> tuple[int, ...]:
        """Every node index for bucket, highest score first (ties: the
        earlier node first)."""
    def forget_ranks(self) -> None:
        """Drop the full orders kept by ranked."""
