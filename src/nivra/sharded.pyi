"""The sharded client (`ShardedClient`): keys spread over several servers by
rendezvous hashing, one Client per server, per-node health with background
checks and optional ejection, nodes added and removed at run time."""

import asyncio
from collections.abc import Callable, Iterable, Mapping, Sequence
from types import GenericAlias
from typing import Any, Generic, Literal, Self, TypeVar, overload

from .client import Client
from .typed_commands import Key as _Key
from .typed_commands import Value as _Value

__all__ = ["ShardedClient"]

_T = TypeVar("_T", bytes, str)

DEFAULT_PORT: int
NODE_COMMAND_TIMEOUT: float
NodeSpec = str | tuple[str, int] | tuple[str, int, float]
Callback = Callable[[str], object]

class ShardedClient(Generic[_T]):
    """Several servers used as one: each key lives on one node, chosen by
    rendezvous hashing (see nivra.placement); the typed commands of Client.

    Attributes:
        decode_responses: Whether values come back as str rather than bytes.
    """

    decode_responses: bool
    def __class_getitem__(cls, item: Any, /) -> GenericAlias:
        """The class named by item, the type of its values (bytes, or str with
        decode_responses=True), as annotations name it."""
    @overload
    def __init__(
        self: ShardedClient[bytes],
        nodes: Sequence[NodeSpec] | Mapping[str | tuple[str, int], float],
        *,
        failure_threshold: int = 3,
        eject_unhealthy: bool = False,
        health_backoff: float = 0.1,
        health_backoff_max: float = 5.0,
        health_timeout: float | None = None,
        on_node_unhealthy: Callback | None = None,
        on_node_healthy: Callback | None = None,
        on_node_added: Callback | None = None,
        on_node_removed: Callback | None = None,
        decode_responses: Literal[False] = False,
        **client_options: Any,
    ) -> None:
        """A client of nodes; no connection is made until the first request.

        Args:
            nodes: The servers: ``"host:port"`` strings, URLs as Client.from_url
                takes them, (host, port) pairs or (host, port, weight)
                triples; or a mapping of such nodes to weights. A node's name
                (``host:port``, ``[v6]:port``, ``unix:/path``) is its id in
                the placement.
            failure_threshold: Failures in a row that make a node unhealthy:
                a connection that expires (its command_timeout passed with
                requests pending; one failure however many callers wait on
                it) or a connection attempt that fails (including a
                handshake not done within connect_timeout). An answered
                request ends the row; a connection made does not.
            eject_unhealthy: While a node is unhealthy, send its keys to the
                next node in their rendezvous order (True), or fail its
                requests at once with ConnectionError naming it (False).
            health_backoff: Seconds before the first background check of an
                unhealthy node, doubled for each further one, jittered.
            health_backoff_max: The longest delay between two checks.
            health_timeout: Seconds one check (a ping) may take; None: the
                node's connect_timeout (5 s when that is None too). The
                node is healthy again only once a check is answered.
            on_node_unhealthy: Called with the node's name when a node
                becomes unhealthy, on the event loop, in order with the others.
            on_node_healthy: Called with the node's name when a node is
                healthy again.
            on_node_added: Called with the node's name when add_node adds it.
            on_node_removed: Called with the node's name when remove_node
                takes it out.
            decode_responses: False here: values are bytes.
            client_options: Keyword arguments of every node's Client
                (password, connections, timeouts, retries, ...), overriding
                a URL's options; not host, port or unix_socket. A node's
                command_timeout is 1 s unless given (None: no bound).
        """
    @overload
    def __init__(
        self: ShardedClient[str],
        nodes: Sequence[NodeSpec] | Mapping[str | tuple[str, int], float],
        *,
        failure_threshold: int = 3,
        eject_unhealthy: bool = False,
        health_backoff: float = 0.1,
        health_backoff_max: float = 5.0,
        health_timeout: float | None = None,
        on_node_unhealthy: Callback | None = None,
        on_node_healthy: Callback | None = None,
        on_node_added: Callback | None = None,
        on_node_removed: Callback | None = None,
        decode_responses: Literal[True],
        **client_options: Any,
    ) -> None:
        """A client with str values (decode_responses=True); nodes,
        failure_threshold, eject_unhealthy, health_backoff,
        health_backoff_max, health_timeout, on_node_unhealthy,
        on_node_healthy, on_node_added, on_node_removed and client_options
        as for bytes values."""
    @property
    def nodes(self) -> tuple[str, ...]:
        """The nodes' names: those given, in their order, then those added."""
    @property
    def weights(self) -> dict[str, float]:
        """Each node's weight, by name."""
    async def add_node(self, node: NodeSpec, weight: float | None = None) -> str:
        """Add node (any form the constructor takes; weight overrides a
        weight in it) and return its name; the node is not contacted first.
        From the call on, the keys rendezvous hashing gives it (about
        1/(n+1) of them) go there. ValueError if a node of that name is
        already there."""
    async def remove_node(self, name: str) -> None:
        """Take out the node called name (as nodes lists it): from the call
        on its keys go to their next node, and requests already sent to it
        finish there. Returns once its Client is closed, after the replies
        still due (up to its close_timeout). KeyError for an unknown name,
        ValueError for the last node."""
    def node_for(self, key: _Key) -> str:
        """The name of the node key's requests go to now: its own node, or,
        with eject_unhealthy while that one is down, the next healthy one."""
    def node_client(self, name: str) -> Client[_T]:
        """The Client of the node called name (KeyError if there is none)."""
    def get(self, key: _Key) -> asyncio.Future[_T | None]:
        """The value of key, or None when it does not exist."""
    def set(self, key: _Key, value: _Value) -> asyncio.Future[None]:
        """Store value under key."""
    def delete(self, key: _Key) -> asyncio.Future[bool]:
        """Remove key; True if it existed."""
    def exists(self, key: _Key) -> asyncio.Future[bool]:
        """Whether key exists."""
    def incr(self, key: _Key, amount: int = 1) -> asyncio.Future[int]:
        """Add amount to the integer under key; the new value."""
    def multi_get(self, keys: Iterable[_Key]) -> asyncio.Future[list[_T | None]]:
        """The values of keys, in their order, None where missing (one
        request per node, sent at once)."""
    def multi_set(self, mapping: Mapping[_Key, _Value]) -> asyncio.Future[None]:
        """Store every key and value of mapping, one request per node."""
    def multi_del(self, keys: Iterable[_Key]) -> asyncio.Future[int]:
        """Remove keys; how many existed on their nodes."""
    def dbsize(self) -> asyncio.Future[dict[str, int]]:
        """The number of keys of every node, by node name."""
    def ping(self) -> asyncio.Future[dict[str, bool]]:
        """True for every node, by node name, once all answer."""
    def echo(self, message: _Value) -> asyncio.Future[dict[str, _T]]:
        """The message, sent back by every node, by node name."""
    def info(self) -> asyncio.Future[dict[str, dict[str, str]]]:
        """The information fields of every node, by node name."""
    def flushdb(self) -> asyncio.Future[dict[str, None]]:
        """Remove every key of every node."""
    def execute(self, command: str, *args: _Value) -> asyncio.Future[Any]:
        """Any command with its args, sent to the node of its first
        argument (its reply as a list), or, without args, to every node (a
        dict of replies by node name)."""
    def execute_command(self, command: str, *args: _Value) -> asyncio.Future[Any]:
        """Any command with its args, sent to the node of its first
        argument (its reply as a list), or, without args, to every node (a
        dict of replies by node name)."""
    async def close(self) -> None:
        """Stop the background checks and close every node's Client; health
        is forgotten, and the client may be used again."""
    async def __aenter__(self) -> Self:
        """The client itself."""
    async def __aexit__(self, *exc_info: object) -> None:
        """Close the client (exc_info is not used)."""
    def stats(self) -> dict[str, dict[str, Any]]:
        """Per node name: its Client's counters, and healthy,
        consecutive_failures, timeouts_in_a_row (of those failures, the
        expired connections), times_unhealthy, failed_fast, health_checks
        and weight."""
