"""ShardedClient: keys spread over several servers, one Client per server.

A key's node is chosen by rendezvous hashing (nivra.placement), so every
process that knows the same nodes puts a key in the same place. The typed
commands are those of Client: a command with one key goes to the key's
node; multi-key commands are split per node, sent at once and put back in
the caller's order; commands without a key go to every node and give a
dict of results by node name. Health and ejection: see nivra.shard_node.

Nodes may be added and removed while requests run: the node list, the
name index and the placement are replaced together, in one synchronous
step, so a request is placed either wholly before the change or wholly
after it; a request already sent finishes on the node it was sent to.
"""

from __future__ import annotations

import asyncio
import math
from collections.abc import Callable, Iterable, Mapping, Sequence
from types import GenericAlias
from typing import Any

from . import telemetry
from .client import Client
from .client_url import parse_url
from .core.rendezvous import OwnerTable
from .errors import ConnectionError
from .placement import Placement
from .redact import mask, masked_repr
from .shard_node import HealthPolicy, Node, NodeClient
from .typed_commands import Key, Value, key_bytes, key_list, value_field

__all__ = ["ShardedClient"]

from .wire import DEFAULT_PORT, host_port  # DEFAULT_PORT stays nivra.sharded.DEFAULT_PORT

# A node's command_timeout unless one is given: a node that stops answering
# is found after failure_threshold of these, not never.
NODE_COMMAND_TIMEOUT = 1.0
NodeSpec = str | tuple[str, int] | tuple[str, int, float]
Callback = Callable[[str], object]
# One node's share of a multi-key command: the node, its keys (bytes) and
# their positions in the caller's keys.
Part = tuple[Node, list[bytes], list[int]]

_get_running_loop = asyncio.get_running_loop
_NOT_PER_NODE = ("host", "port", "unix_socket")


def _hash_bytes(key: object, name: str = "key") -> bytes:
    """A key's bytes (str as UTF-8), after the same check as Client's."""
    cls = key.__class__
    if cls is bytes:
        return key  # type: ignore[return-value]
    if cls is str:
        return key.encode()  # type: ignore[attr-defined, no-any-return]
    checked = key_bytes(key, name)
    return checked.encode() if isinstance(checked, str) else checked


def _key_data(keys: object) -> list[bytes]:
    """Keys as bytes (str as UTF-8), after the same checks as Client's."""
    return [key.encode() if isinstance(key, str) else key for key in key_list(keys)]


def _nothing(_: object) -> None:
    return None


def _address_name(host: str, port: int) -> str:
    return host_port(host, port)


def _parse_address(text: str) -> tuple[str, int]:
    """``host:port``, ``[v6]:port`` or ``host`` (the default port)."""
    host, port = text, DEFAULT_PORT
    if text.startswith("["):
        end = text.find("]")
        if end < 0 or (text[end + 1 :] and not text[end + 1 :].startswith(":")):
            raise ValueError(f"node {masked_repr(text)}: expected [address]:port")
        host, rest = text[1:end], text[end + 2 :]
        if rest:
            port = _port(text, rest)
    elif text.count(":") == 1:
        host, rest = text.split(":")
        port = _port(text, rest)
    if not host:
        raise ValueError(f"node {masked_repr(text)} has no host")
    return host, port


def _port(text: str, port: str) -> int:
    if not port.isdigit() or not 0 < int(port) <= 65535:
        raise ValueError(f"node {masked_repr(text)}: the port must be a number from 1 to 65535")
    return int(port)


def _weight(spec: object, weight: object) -> float:
    if isinstance(weight, bool) or not isinstance(weight, (int, float)) or not math.isfinite(weight) or weight <= 0:
        raise ValueError(
            f"node {masked_repr(spec)}: a weight must be a finite number above 0, got {masked_repr(weight)}"
        )
    return float(weight)


def _node_options(spec: object, options: dict[str, Any]) -> tuple[str, dict[str, Any]]:
    """A node's name and its Client's keyword arguments."""
    if isinstance(spec, str):
        if "://" in spec:
            url_options = parse_url(spec)
            if "unix_socket" in url_options:
                name = mask(f"unix:{url_options['unix_socket']}")
            else:
                name = _address_name(url_options.get("host", "localhost"), url_options.get("port", DEFAULT_PORT))
            return name, {**url_options, **options}
        _not_a_mistyped_url(spec)
        host, port = _parse_address(spec)
    elif isinstance(spec, tuple) and len(spec) == 2 and isinstance(spec[0], str):
        host, port = spec
        _not_a_mistyped_url(host)
    else:
        raise TypeError(f"a node is 'host:port', a URL, (host, port) or (host, port, weight); got {masked_repr(spec)}")
    return _address_name(host, port), {**options, "host": host, "port": port}


def _not_a_mistyped_url(text: str) -> None:
    """Refuse a host holding '@' or '/': a URL whose scheme is mistyped
    ("nivra:/:password@host"), which must not become a node's name."""
    if "@" in text or "/" in text:
        raise ValueError(
            "a node's host holds '@' or '/', as a URL does: give a URL as the node, "
            "starting with nivra://, nivras:// or nivra+unix://"
        )


def _nodes_and_weights(nodes: object) -> list[tuple[object, float | None]]:
    if isinstance(nodes, Mapping):
        return [(spec, _weight(spec, weight)) for spec, weight in nodes.items()]
    if isinstance(nodes, (str, bytes)) or not isinstance(nodes, Iterable):
        raise TypeError(f"nodes must be a list of nodes or a mapping of nodes to weights, not {type(nodes).__name__}")
    out: list[tuple[object, float | None]] = []
    for spec in nodes:
        if isinstance(spec, tuple) and len(spec) == 3:
            out.append((spec[:2], _weight(spec, spec[2])))
        else:
            out.append((spec, None))
    return out


class ShardedClient:
    """Several servers used as one: each key lives on one node, chosen by
    rendezvous hashing (see nivra.placement); the typed commands of Client.

    Attributes:
        decode_responses: Whether values come back as str rather than bytes."""

    @classmethod
    def __class_getitem__(cls, item: Any, /) -> GenericAlias:
        """The class named by item, the type of its values (bytes, or str with
        decode_responses=True), as annotations name it."""
        return GenericAlias(cls, item)

    def __init__(
        self,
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
                command_timeout is 1 s unless given (None: no bound)."""
        for name in _NOT_PER_NODE:
            if name in client_options:
                raise TypeError(f"{name} is given per node, in nodes, not as a ShardedClient option")
        if isinstance(failure_threshold, bool) or not isinstance(failure_threshold, int) or failure_threshold < 1:
            raise ValueError(f"failure_threshold must be an int of at least 1, got {masked_repr(failure_threshold)}")
        if not isinstance(eject_unhealthy, bool):
            raise TypeError(f"eject_unhealthy must be bool, not {type(eject_unhealthy).__name__}")
        for option, value in (
            ("health_backoff", health_backoff),
            ("health_backoff_max", health_backoff_max),
            ("health_timeout", health_timeout),
        ):
            if value is None and option == "health_timeout":
                continue
            if isinstance(value, bool) or not isinstance(value, (int, float)) or not 0 < value < math.inf:
                raise ValueError(f"{option} must be a finite number above 0, got {masked_repr(value)}")
        for option, callback in (
            ("on_node_unhealthy", on_node_unhealthy),
            ("on_node_healthy", on_node_healthy),
            ("on_node_added", on_node_added),
            ("on_node_removed", on_node_removed),
        ):
            if callback is not None and not callable(callback):
                raise TypeError(f"{option} must be callable or None, not {type(callback).__name__}")
        self._eject = eject_unhealthy
        self._on_unhealthy = on_node_unhealthy
        self._on_healthy = on_node_healthy
        self._on_added = on_node_added
        self._on_removed = on_node_removed
        self._client_options = client_options
        self._closing = False
        self._health_policy = HealthPolicy(
            failure_threshold=failure_threshold,
            backoff=float(health_backoff),
            backoff_max=float(max(health_backoff_max, health_backoff)),
            timeout=None if health_timeout is None else float(health_timeout),
            closing=lambda: self._closing,
            changed=self._node_changed,
        )
        self._removing: set[Node] = set()  # removed nodes whose Client is still closing
        nodes_made: list[Node] = []
        names: set[str] = set()
        for spec, weight in _nodes_and_weights(nodes):
            node = self._new_node(spec, weight)
            if node.name in names:
                raise ValueError(f"node {node.name} is given twice")
            names.add(node.name)
            nodes_made.append(node)
        self._nodes: list[Node] = []
        self._by_name: dict[str, Node] = {}
        self._set_nodes(nodes_made)
        self.decode_responses = self._nodes[0].client.decode_responses

    def __repr__(self) -> str:
        eject = " eject_unhealthy" if self._eject else ""
        return f"<ShardedClient nodes=[{', '.join(self.nodes)}]{eject}>"

    # ---- nodes and placement ------------------------------------------------------------------

    def _new_node(self, spec: object, weight: float | None) -> Node:
        name, options = _node_options(spec, self._client_options)
        options.setdefault("command_timeout", NODE_COMMAND_TIMEOUT)
        return Node(name, NodeClient(**options), 1.0 if weight is None else weight, self._health_policy)

    def _set_nodes(self, nodes: list[Node]) -> None:
        """Replace the nodes and their placement in one step."""
        placement = Placement([node.name for node in nodes], [node.weight for node in nodes])
        # The bucket owners the requests read: the same placement, computed natively.
        owners = OwnerTable(placement.seeds, placement.weights)
        self._nodes = nodes
        self._by_name = {node.name: node for node in nodes}
        self._placement = placement
        self._owners = owners

    @property
    def nodes(self) -> tuple[str, ...]:
        """The nodes' names: those given, in their order, then those added."""
        return self._placement.names

    @property
    def weights(self) -> dict[str, float]:
        """Each node's weight, by name."""
        return {node.name: node.weight for node in self._nodes}

    async def add_node(self, node: NodeSpec, weight: float | None = None) -> str:
        """Add node (any form the constructor takes; weight overrides a
        weight in it) and return its name; the node is not contacted first.
        From the call on, the keys rendezvous hashing gives it (about
        1/(n+1) of them) go there. ValueError if a node of that name is
        already there."""
        ((spec, spec_weight),) = _nodes_and_weights([node])
        added = self._new_node(spec, spec_weight)
        name = added.name
        if weight is not None:
            added.weight = _weight(name, weight)  # the name: a URL may hold a password
        if name in self._by_name:
            raise ValueError(f"node {name} is already a node of this client")
        self._set_nodes([*self._nodes, added])
        self._emit(self._on_added, name)
        return name

    async def remove_node(self, name: str) -> None:
        """Take out the node called name (as nodes lists it): from the call
        on its keys go to their next node, and requests already sent to it
        finish there. Returns once its Client is closed, after the replies
        still due (up to its close_timeout). KeyError for an unknown name,
        ValueError for the last node."""
        if not isinstance(name, str):
            raise TypeError(f"name must be str, not {type(name).__name__}")
        node = self._by_name.get(name)
        if node is None:
            raise self._unknown_node(name)
        if len(self._nodes) == 1:
            raise ValueError(f"node {name} is the last node; a ShardedClient needs at least one")
        node.removed = True
        node.stop_health_checks()
        self._set_nodes([other for other in self._nodes if other is not node])
        self._emit(self._on_removed, name)
        self._removing.add(node)
        try:
            await node.client.close()
        finally:
            self._removing.discard(node)

    def node_for(self, key: Key) -> str:
        """The name of the node key's requests go to now: its own node, or,
        with eject_unhealthy while that one is down, the next healthy one."""
        owners, nodes = self._owners, self._nodes
        data = _hash_bytes(key)
        node = nodes[owners.owner(data)]
        if node.healthy or not self._eject:
            return node.name
        for index in self._placement.ranked(owners.bucket(data)):
            if nodes[index].healthy:
                return nodes[index].name
        return node.name

    def node_client(self, name: str) -> Client:
        """The Client of the node called name (KeyError if there is none)."""
        try:
            return self._by_name[name].client
        except KeyError:
            raise self._unknown_node(name) from None

    def _unknown_node(self, name: str) -> KeyError:
        # The name is the caller's text: a URL given by mistake may hold a password.
        return KeyError(f"no node named {masked_repr(name)} (nodes: {', '.join(self.nodes)})")

    def _route(self, key: bytes) -> Node | ConnectionError:
        node = self._nodes[self._owners.owner(key)]
        if node.healthy:
            return node
        if not self._eject:
            return node.down_error()
        for index in self._placement.ranked(self._owners.bucket(key)):
            if self._nodes[index].healthy:
                return self._nodes[index]
        return self._all_down()

    def _all_down(self) -> ConnectionError:
        for node in self._nodes:
            node.failed_fast += 1
        return ConnectionError(f"every node is unhealthy ({', '.join(self.nodes)}); they are retried in the background")

    def _node_changed(self, node: Node) -> None:
        """Deliver a change of health, in the order changes happen."""
        if all(other.healthy for other in self._nodes):
            self._placement.forget_ranks()
        self._emit(self._on_healthy if node.healthy else self._on_unhealthy, node.name)

    @staticmethod
    def _emit(callback: Callback | None, name: str) -> None:
        """Every event goes through the loop's queue: delivered in order."""
        if callback is None:
            return
        try:
            loop = _get_running_loop()
        except RuntimeError:
            callback(name)
        else:
            loop.call_soon(callback, name)

    # ---- requests -----------------------------------------------------------------------------

    @staticmethod
    def _failed(error: BaseException) -> asyncio.Future[Any]:
        future = _get_running_loop().create_future()
        future.set_exception(error)
        return future

    @staticmethod
    def _done(value: object) -> asyncio.Future[Any]:
        future = _get_running_loop().create_future()
        future.set_result(value)
        return future

    def _keyed(self, key: Key) -> Client | ConnectionError:
        node = self._route(_hash_bytes(key))
        return node.client if isinstance(node, Node) else node

    def get(self, key: Key) -> Any:
        """The value of key, or None when it does not exist."""
        node = self._route(_hash_bytes(key))
        if isinstance(node, Node):
            return node.client.get(key)
        return self._failed(node)

    def set(self, key: Key, value: Value) -> Any:
        """Store value under key."""
        node = self._route(_hash_bytes(key))
        if isinstance(node, Node):
            return node.client.set(key, value)
        value_field(value)
        return self._failed(node)

    def delete(self, key: Key) -> Any:
        """Remove key; True if it existed."""
        client = self._keyed(key)
        return client.delete(key) if isinstance(client, Client) else self._failed(client)

    def exists(self, key: Key) -> Any:
        """Whether key exists."""
        client = self._keyed(key)
        return client.exists(key) if isinstance(client, Client) else self._failed(client)

    def incr(self, key: Key, amount: int = 1) -> Any:
        """Add amount to the integer under key; the new value."""
        if isinstance(amount, bool) or not isinstance(amount, int):
            raise TypeError(f"amount must be int, not {type(amount).__name__}")
        client = self._keyed(key)
        return client.incr(key, amount) if isinstance(client, Client) else self._failed(client)

    def execute(self, command: str, *args: Value) -> Any:
        """Any command with its args, sent to the node of its first
        argument (its reply as a list), or, without args, to every node (a
        dict of replies by node name)."""
        if not isinstance(command, str):
            raise TypeError(f"command must be str, not {type(command).__name__}")
        if not args:
            return self._everywhere(lambda client: client.execute(command), command.upper())
        fields = [value_field(arg, f"args[{i}]") for i, arg in enumerate(args)]
        first = fields[0]
        client = self._keyed(str(first) if isinstance(first, int) else first)
        return client.execute(command, *fields) if isinstance(client, Client) else self._failed(client)

    execute_command = execute

    # ---- several keys -------------------------------------------------------------------------

    def _split(self, keys: object) -> tuple[int, list[Part]] | ConnectionError:
        """keys (checked here) by node: how many, and per node its keys (as
        bytes) and their positions; an error when one cannot be placed."""
        owners = self._owners
        groups = owners.split(keys)  # one native pass for a list or tuple of bytes and str
        if groups is None:
            keys = _key_data(keys)
            groups = owners.split(keys)
        assert groups is not None
        nodes = self._nodes
        parts: list[Part] = []
        down: list[tuple[list[bytes], list[int]]] = []
        for index, fields, positions in groups:
            node = nodes[index]
            if node.healthy:
                parts.append((node, fields, positions))
            else:
                down.append((fields, positions))
        count = len(keys)  # type: ignore[arg-type]
        if not down:
            return count, parts
        return self._reroute(count, parts, down)

    def _reroute(
        self, count: int, parts: list[Part], down: list[tuple[list[bytes], list[int]]]
    ) -> tuple[int, list[Part]] | ConnectionError:
        """parts, with the keys of nodes that are down sent where _route
        sends them; each node's keys in the callers' order."""
        by_node: dict[Node, list[tuple[int, bytes]]] = {
            node: list(zip(positions, fields)) for node, fields, positions in parts
        }
        for fields, positions in down:
            for key, position in zip(fields, positions):
                target = self._route(key)
                if not isinstance(target, Node):
                    return target
                by_node.setdefault(target, []).append((position, key))
        moved: list[Part] = []
        for node, pairs in by_node.items():
            pairs.sort()
            moved.append((node, [key for _, key in pairs], [position for position, _ in pairs]))
        return count, moved

    def multi_get(self, keys: Iterable[Key]) -> Any:
        """The values of keys, in their order, None where missing (one
        request per node, sent at once)."""
        split = self._split(keys)
        if not isinstance(split, tuple):
            return self._failed(split)
        count, parts = split
        if not parts:
            return self._done([])
        if telemetry.active is not None:
            return telemetry.active.spanning("MULTI_GET", count, _send_multi_get, count, parts)
        return _send_multi_get(count, parts)

    def multi_set(self, mapping: Mapping[Key, Value]) -> Any:
        """Store every key and value of mapping, one request per node."""
        if not isinstance(mapping, Mapping):
            raise TypeError(f"mapping must be a mapping of keys to values, not {type(mapping).__name__}")
        data: list[bytes] = []
        values: list[bytes | str | int] = []
        for key, value in mapping.items():
            data.append(_hash_bytes(key, "mapping key"))
            values.append(value_field(value, f"mapping[{key!r}]"))
        split = self._split(data)
        if not isinstance(split, tuple):
            return self._failed(split)
        count, parts = split
        if not parts:
            return self._done(None)
        if telemetry.active is not None:
            return telemetry.active.spanning("MULTI_SET", count, self._send_multi_set, values, parts)
        return self._send_multi_set(values, parts)

    @staticmethod
    def _send_multi_set(values: list[bytes | str | int], parts: list[Part]) -> asyncio.Future[Any]:
        futures = [
            node.client.multi_set_checked([field for key, p in zip(fields, positions) for field in (key, values[p])])
            for node, fields, positions in parts
        ]
        return _join(futures, _nothing) if len(futures) > 1 else futures[0]

    def multi_del(self, keys: Iterable[Key]) -> Any:
        """Remove keys; how many existed on their nodes."""
        split = self._split(keys)
        if not isinstance(split, tuple):
            return self._failed(split)
        count, parts = split
        if not parts:
            return self._done(0)
        if telemetry.active is not None:
            return telemetry.active.spanning("MULTI_DEL", count, self._send_multi_del, parts)
        return self._send_multi_del(parts)

    @staticmethod
    def _send_multi_del(parts: list[Part]) -> asyncio.Future[Any]:
        futures = [node.client.multi_del_checked(fields) for node, fields, _ in parts]
        return _join(futures, sum) if len(futures) > 1 else futures[0]

    # ---- every node ---------------------------------------------------------------------------

    def _everywhere(self, call: Callable[[Client], asyncio.Future[Any]], name: str) -> asyncio.Future[Any]:
        """call on every node's Client (name: the command, for telemetry)."""
        if telemetry.active is not None:
            return telemetry.active.spanning(name, 0, self._send_everywhere, call)
        return self._send_everywhere(call)

    def _send_everywhere(self, call: Callable[[Client], asyncio.Future[Any]]) -> asyncio.Future[Any]:
        names = self.nodes
        parts = [call(node.client) if node.healthy else self._failed(node.down_error()) for node in self._nodes]
        return _join(parts, lambda results: dict(zip(names, results)))

    def dbsize(self) -> asyncio.Future[Any]:
        """The number of keys of every node, by node name."""
        return self._everywhere(Client.dbsize, "DBSIZE")

    def ping(self) -> asyncio.Future[Any]:
        """True for every node, by node name, once all answer."""
        return self._everywhere(Client.ping, "PING")

    def info(self) -> asyncio.Future[Any]:
        """The information fields of every node, by node name."""
        return self._everywhere(Client.info, "INFO")

    def flushdb(self) -> asyncio.Future[Any]:
        """Remove every key of every node."""
        return self._everywhere(Client.flushdb, "FLUSHDB")

    def echo(self, message: Value) -> asyncio.Future[Any]:
        """The message, sent back by every node, by node name."""
        value_field(message, "message")
        return self._everywhere(lambda client: client.echo(message), "ECHO")

    # ---- lifecycle and observation ------------------------------------------------------------

    async def __aenter__(self) -> ShardedClient:
        """The client itself."""
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        """Close the client (exc_info is not used)."""
        await self.close()

    async def close(self) -> None:
        """Stop the background checks and close every node's Client; health
        is forgotten, and the client may be used again."""
        self._closing = True
        try:
            for node in self._nodes:
                node.reset()
            # Nodes being removed are closing already: their close is waited for too.
            await asyncio.gather(*(node.client.close() for node in [*self._nodes, *self._removing]))
        finally:
            for node in self._nodes:
                node.reset()
            self._placement.forget_ranks()
            self._closing = False

    def stats(self) -> dict[str, dict[str, Any]]:
        """Per node name: its Client's counters, and healthy,
        consecutive_failures, timeouts_in_a_row (of those failures, the
        expired connections), times_unhealthy, failed_fast, health_checks
        and weight."""
        return {node.name: node.stats() for node in self._nodes}


def _send_multi_get(count: int, parts: list[Part]) -> asyncio.Future[Any]:
    if len(parts) == 1:  # every key on one node, in the caller's order
        return parts[0][0].client.multi_get_checked(parts[0][1])
    return _MultiGet(count, parts).outer


class _MultiGet:
    """One multi_get over several nodes. Each node's reply puts its values in
    their places as it is converted, so there is nothing to assemble, and
    only the last part to arrive completes the call: a part answered before
    it takes back its done callback, which the loop would otherwise run once
    per part. A failed or cancelled part keeps its callback: its error fails
    the call at once and the other parts are cancelled. Cancelling the call
    cancels the parts."""

    __slots__ = ("values", "left", "futures", "outer", "part_done")

    def __init__(self, count: int, parts: list[Part]) -> None:
        self.values: list[Any] = [None] * count
        self.left = len(parts)
        self.part_done = self._part_done  # one bound method, added and removed by identity
        futures: list[asyncio.Future[Any]] = []
        self.futures = futures
        values, placed = self.values, self._placed
        for index, (node, fields, positions) in enumerate(parts):
            futures.append(node.client.multi_get_into(fields, positions, values, placed, index))
        self.outer: asyncio.Future[Any] = futures[0].get_loop().create_future()
        for future in futures:
            future.add_done_callback(self.part_done)
        self.outer.add_done_callback(self._outer_done)

    def _placed(self, index: int) -> None:
        """Part index's values are in place (its future is set right after)."""
        self.left -= 1
        if self.left:
            self.futures[index].remove_done_callback(self.part_done)

    def _part_done(self, part: asyncio.Future[Any]) -> None:
        outer = self.outer
        if outer.done():
            return
        if part.cancelled():
            outer.cancel()
            return
        error = part.exception()
        if error is not None:
            outer.set_exception(error)
            for other in self.futures:
                other.cancel()
        elif not self.left:
            outer.set_result(self.values)

    def _outer_done(self, outer: asyncio.Future[Any]) -> None:
        if outer.cancelled():
            for part in self.futures:
                part.cancel()


def _join(parts: list[asyncio.Future[Any]], assemble: Callable[[list[Any]], Any]) -> asyncio.Future[Any]:
    """One future for several: the assembled results once all are in, the
    first error as soon as one fails (the others are then cancelled).
    Cancelling it cancels the parts."""
    outer: asyncio.Future[Any] = parts[0].get_loop().create_future()
    left = len(parts)

    def part_done(part: asyncio.Future[Any]) -> None:
        nonlocal left
        left -= 1
        if part.cancelled():
            outer.cancel()
            return
        error = part.exception()
        if outer.done():
            return
        if error is not None:
            outer.set_exception(error)
            for other in parts:
                other.cancel()
        elif not left:
            outer.set_result(assemble([p.result() for p in parts]))

    def outer_done(_: asyncio.Future[Any]) -> None:
        if outer.cancelled():
            for part in parts:
                part.cancel()

    for part in parts:
        part.add_done_callback(part_done)
    outer.add_done_callback(outer_done)
    return outer
