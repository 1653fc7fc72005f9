"""One node of a ShardedClient: its Client, its health and its counters.

A node fails when one of its connections expires (``command_timeout``
passed with requests pending: one failure, however many callers were
waiting) or when a connection attempt fails (refused, or the handshake not
done within ``connect_timeout``). ``failure_threshold`` failures in a row
make it unhealthy. An answered request ends the row; a connection made does
not, since a server that accepts but never answers makes connections too.

Whether a request was answered between two failures is found at the second
failure, by comparing the Client's reply count with its value at the first:
the request path itself counts nothing more.

An unhealthy node is checked in the background (a ping through its own
Client, bounded by its ``connect_timeout``, after a jittered, doubling
delay) and is healthy again only once that ping is answered. Every change of
health is announced to the ShardedClient, which delivers the events in order.
"""

from __future__ import annotations

import asyncio
import logging
import random
from collections import deque
from collections.abc import Callable
from typing import Any

from .client import Client
from .errors import ConnectionError
from .link import CONNECT, EXPIRED, Entry, Link

__all__ = ["Node", "NodeClient"]

log = logging.getLogger("nivra")

NODE_COUNTERS = ("times_unhealthy", "failed_fast", "health_checks")
# The bound of a health check when neither health_timeout nor the node's
# connect_timeout gives one.
_CHECK_TIMEOUT = 5.0


class NodeClient(Client[Any]):  # type: ignore[type-arg, unused-ignore]
    """A Client that tells its node when a connection expires or cannot be made."""

    node: Node

    def _link_failed(self, link: Link, entries: list[Entry], written: int,
                     make_error: Callable[[], BaseException], mode: str,
                     cause: BaseException | None) -> None:
        super()._link_failed(link, entries, written, make_error, mode, cause)
        # A connect cut short by close() has no cause: it says nothing of the node.
        if mode == EXPIRED or (mode == CONNECT and cause is not None):
            self.node.failed(mode == EXPIRED, make_error)

    def replies_so_far(self) -> int:
        """Replies received since the client was made (the password check's
        excepted); read on failure paths only."""
        return int(Client.stats(self)["replies"])


class Node:
    """A server of the ShardedClient, known by its name (``host:port``)."""

    def __init__(self, name: str, client: NodeClient, weight: float, settings: Any) -> None:
        self.name = name
        self.client = client
        self.weight = weight
        client.node = self
        self.settings = settings  # the ShardedClient: thresholds, backoff, event delivery
        self.healthy = True
        self.removed = False  # taken out of the ShardedClient: its health no longer changes
        self.failures = 0  # failures in a row: expired connections and failed connects
        self.timeouts = 0  # of which expired connections
        self.replies_seen = 0  # the client's replies at the last failure
        # What the last failures were, for the error of a request refused.
        self.reasons: deque[str] = deque(maxlen=settings._failure_threshold)
        self.down_reason = ""
        self.times_unhealthy = 0
        self.failed_fast = 0
        self.health_checks = 0
        self.checking: asyncio.Task[None] | None = None

    def failed(self, expired: bool, make_error: Callable[[], BaseException]) -> None:
        """One failure: a connection expired, or a connection attempt failed."""
        replies = self.client.replies_so_far()
        if replies != self.replies_seen:  # a request was answered since the last failure
            self.replies_seen = replies
            self.failures = self.timeouts = 0
            self.reasons.clear()
        self.failures += 1
        self.timeouts += expired
        self.reasons.append(str(make_error()))
        settings = self.settings
        if (self.healthy and self.failures >= settings._failure_threshold and not settings._closing
                and not self.removed):
            self.healthy = False
            self.times_unhealthy += 1
            self.down_reason = _summary(self.failures, self.reasons)
            log.warning("node %s is unhealthy: %s", self.name, self.down_reason)
            settings._node_changed(self)
            loop = self.client._loop
            if loop is not None and self.checking is None:
                self.checking = loop.create_task(self._check_until_healthy())

    def down_error(self) -> ConnectionError:
        """The error of a request refused because this node is down."""
        self.failed_fast += 1
        return ConnectionError(
            f"node {self.name} is unhealthy ({self.down_reason}); it is retried in the background",
            self.client._host, self.client._port)

    def check_timeout(self) -> float:
        """The bound of one health check: health_timeout, or else the node's connect_timeout."""
        timeout = self.settings._health_timeout
        if timeout is None:
            timeout = self.client._connect_timeout
        return _CHECK_TIMEOUT if timeout is None else float(timeout)

    async def _check_until_healthy(self) -> None:
        settings = self.settings
        delay = settings._health_backoff
        try:
            while not self.healthy and not self.removed:
                await asyncio.sleep(delay / 2 + random.random() * delay / 2)
                delay = min(delay * 2, settings._health_backoff_max)
                self.health_checks += 1
                try:
                    async with asyncio.timeout(self.check_timeout()):
                        await self.client.ping()
                except Exception:  # noqa: BLE001 - a failure is counted by the Client's hook; try again later
                    continue
                if self.healthy or self.removed or settings._closing:
                    break
                self.readmit()
        finally:
            if self.checking is asyncio.current_task():
                self.checking = None

    def readmit(self) -> None:
        """The node answered its check: healthy again, with a clean record."""
        self._forget_failures()
        self.healthy = True
        log.warning("node %s is healthy again", self.name)
        self.settings._node_changed(self)

    def _forget_failures(self) -> None:
        self.failures = self.timeouts = 0
        self.reasons.clear()
        self.down_reason = ""
        self.replies_seen = self.client.replies_so_far()

    def stop_checking(self) -> None:
        task, self.checking = self.checking, None
        if task is not None and task is not asyncio.current_task():
            task.cancel()

    def reset(self) -> None:
        """Forget the health state (the ShardedClient was closed)."""
        self.stop_checking()
        self.healthy = True
        self._forget_failures()

    def stats(self) -> dict[str, Any]:
        stats: dict[str, Any] = self.client.stats()
        answered = stats["replies"] != self.replies_seen  # the row of failures has ended
        stats["healthy"] = self.healthy
        stats["consecutive_failures"] = 0 if answered else self.failures
        stats["timeouts_in_a_row"] = 0 if answered else self.timeouts
        for name in NODE_COUNTERS:
            stats[name] = getattr(self, name)
        stats["weight"] = self.weight
        return stats


def _summary(failures: int, reasons: deque[str]) -> str:
    """``3 failures in a row: <reason> (x2); <reason>``: the last reasons, each once."""
    counts: dict[str, int] = {}
    for reason in reasons:
        counts[reason] = counts.get(reason, 0) + 1
    text = "; ".join(reason if count == 1 else f"{reason} (x{count})" for reason, count in counts.items())
    return f"{failures} failure{'s' if failures != 1 else ''} in a row: {text}"
