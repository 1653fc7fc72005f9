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
from dataclasses import dataclass
from typing import Any

from nivra.core.encode import encode_command

from .client import Client, connect_timeout, endpoint, event_loop, observe_failures
from .errors import ConnectionError
from .link import CONNECT, EXPIRED

__all__ = ["HealthPolicy", "Node", "NodeClient"]

log = logging.getLogger("nivra")

NODE_COUNTERS = ("times_unhealthy", "failed_fast", "health_checks")
# The bound of a health check when neither health_timeout nor the node's
# connect_timeout gives one.
_CHECK_TIMEOUT = 5.0


@dataclass(frozen=True, slots=True)
class HealthPolicy:
    """How the nodes of one ShardedClient judge and recheck their health, and
    whom they tell of a change."""

    failure_threshold: int  # failures in a row that make a node unhealthy
    backoff: float  # the first delay before a health check, doubled after each
    backoff_max: float
    timeout: float | None  # of one health check; None: the node's connect_timeout
    closing: Callable[[], bool]  # while the ShardedClient closes, health does not change
    changed: Callable[[Node], None]  # a node became unhealthy or healthy again


class NodeClient(Client[Any]):  # type: ignore[type-arg, unused-ignore]
    """The Client of a node: the ShardedClient's multi-key commands come to
    it with their keys checked and split by node already."""

    def multi_get_checked(self, fields: list[bytes]) -> asyncio.Future[Any]:
        """multi_get of checked keys, as bytes (at least one)."""
        return self._call(encode_command("multi_get", tuple(fields)), self._replies.multi_get(fields), True)  # type: ignore[no-any-return, unused-ignore]

    def multi_get_into(
        self, fields: list[bytes], positions: list[int], values: list[Any], placed: Callable[[int], None], index: int
    ) -> asyncio.Future[Any]:
        """multi_get of checked keys, as bytes (at least one), whose values
        go into values at positions as the reply is converted; then
        placed(index) is called. The future's result is None."""
        convert = self._replies.multi_get_into(fields, positions, values, placed, index)
        return self._call(encode_command("multi_get", tuple(fields)), convert, True)  # type: ignore[no-any-return, unused-ignore]

    def multi_set_checked(self, fields: list[bytes | str | int]) -> asyncio.Future[Any]:
        """multi_set of checked keys and values, flattened (at least one pair)."""
        return self._multi_set(fields)  # type: ignore[no-any-return, unused-ignore]

    def multi_del_checked(self, fields: list[bytes]) -> asyncio.Future[Any]:
        """multi_del of checked keys (at least one)."""
        return self._multi_del(fields)  # type: ignore[no-any-return, unused-ignore]

    def replies_so_far(self) -> int:
        """Replies received since the client was made (the password check's
        excepted); read on failure paths only."""
        return int(Client.stats(self)["replies"])


class Node:
    """A server of the ShardedClient, known by its name (``host:port``)."""

    def __init__(self, name: str, client: NodeClient, weight: float, policy: HealthPolicy) -> None:
        self.name = name
        self.client = client
        self.weight = weight
        self.policy = policy
        observe_failures(client, self)
        self.healthy = True
        self.removed = False  # taken out of the ShardedClient: its health no longer changes
        self.failures = 0  # failures in a row: expired connections and failed connects
        self.timeouts = 0  # of which expired connections
        self.replies_seen = 0  # the client's replies at the last failure
        # What the last failures were, for the error of a request refused.
        self.reasons: deque[str] = deque(maxlen=policy.failure_threshold)
        self.down_reason = ""
        self.times_unhealthy = 0
        self.failed_fast = 0
        self.health_checks = 0
        self.health_task: asyncio.Task[None] | None = None

    def connection_failed(
        self, mode: str, make_error: Callable[[], BaseException], cause: BaseException | None
    ) -> None:
        """A connection of the node's Client failed: an expired one or a
        failed connect counts (a connect cut short by close() has no cause:
        it says nothing of the node)."""
        if mode == EXPIRED or (mode == CONNECT and cause is not None):
            self.failed(mode == EXPIRED, make_error)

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
        policy = self.policy
        if self.healthy and self.failures >= policy.failure_threshold and not policy.closing() and not self.removed:
            self.healthy = False
            self.times_unhealthy += 1
            self.down_reason = _summary(self.failures, self.reasons)
            log.warning("node %s is unhealthy: %s", self.name, self.down_reason)
            policy.changed(self)
            loop = event_loop(self.client)
            if loop is not None and self.health_task is None:
                self.health_task = loop.create_task(self._check_until_healthy())

    def down_error(self) -> ConnectionError:
        """The error of a request refused because this node is down."""
        self.failed_fast += 1
        return ConnectionError(
            f"node {self.name} is unhealthy ({self.down_reason}); it is retried in the background",
            *endpoint(self.client),
        )

    def check_timeout(self) -> float:
        """The bound of one health check: health_timeout, or else the node's connect_timeout."""
        timeout = self.policy.timeout
        if timeout is None:
            timeout = connect_timeout(self.client)
        return _CHECK_TIMEOUT if timeout is None else float(timeout)

    async def _check_until_healthy(self) -> None:
        policy = self.policy
        delay = policy.backoff
        try:
            while not self.healthy and not self.removed:
                await asyncio.sleep(delay / 2 + random.random() * delay / 2)
                delay = min(delay * 2, policy.backoff_max)
                self.health_checks += 1
                try:
                    async with asyncio.timeout(self.check_timeout()):
                        await self.client.ping()
                except Exception:  # noqa: BLE001 - a failure is counted by connection_failed; try again later
                    continue
                if self.healthy or self.removed or policy.closing():
                    break
                self.readmit()
        finally:
            if self.health_task is asyncio.current_task():
                self.health_task = None

    def readmit(self) -> None:
        """The node answered its check: healthy again, with a clean record."""
        self._forget_failures()
        self.healthy = True
        log.warning("node %s is healthy again", self.name)
        self.policy.changed(self)

    def _forget_failures(self) -> None:
        self.failures = self.timeouts = 0
        self.reasons.clear()
        self.down_reason = ""
        self.replies_seen = self.client.replies_so_far()

    def stop_health_checks(self) -> None:
        task, self.health_task = self.health_task, None
        if task is not None and task is not asyncio.current_task():
            task.cancel()

    def reset(self) -> None:
        """Forget the health state (the ShardedClient was closed)."""
        self.stop_health_checks()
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
