"""One node of a ShardedClient: its Client, its health and its counters.

A node is healthy until ``failure_threshold`` connection attempts in a row
fail. It is then retried in the background (a ping through its own Client,
after a jittered, doubling delay) and is healthy again as soon as a
connection to it is made, by that retry or otherwise. Every change of health
is announced to the ShardedClient, which delivers the events in order.
"""

from __future__ import annotations

import asyncio
import logging
import random
from collections.abc import Callable
from typing import Any

from .client import Client
from .errors import ConnectionError
from .link import CONNECT, Entry, Link

__all__ = ["Node", "NodeClient"]

log = logging.getLogger("nivra")

NODE_COUNTERS = ("times_unhealthy", "failed_fast", "health_checks")


class NodeClient(Client):
    """A Client that tells its node when a connection is made or cannot be."""

    node: Node

    def _link_connected(self, link: Link) -> None:
        super()._link_connected(link)
        self.node.connected()

    def _link_failed(self, link: Link, entries: list[Entry], written: int,
                     make_error: Callable[[], BaseException], mode: str,
                     cause: BaseException | None) -> None:
        super()._link_failed(link, entries, written, make_error, mode, cause)
        # A connect cut short by close() has no cause: it says nothing of the node.
        if mode == CONNECT and cause is not None:
            self.node.connect_failed()


class Node:
    """A server of the ShardedClient, known by its name (``host:port``)."""

    def __init__(self, name: str, client: NodeClient, weight: float, settings: Any) -> None:
        self.name = name
        self.client = client
        self.weight = weight
        client.node = self
        self.settings = settings  # the ShardedClient: thresholds, backoff, event delivery
        self.healthy = True
        self.failures = 0  # connection attempts failed in a row
        self.times_unhealthy = 0
        self.failed_fast = 0
        self.health_checks = 0
        self.checking: asyncio.Task[None] | None = None
        self.pinging = False  # the check's ping is in flight

    def connected(self) -> None:
        self.failures = 0
        if not self.healthy:
            self.healthy = True
            # A check whose ping made this connection ends by itself, and
            # takes its reply; a sleeping one is stopped.
            self._stop_checking(force=False)
            log.warning("node %s is healthy again", self.name)
            self.settings._node_changed(self)

    def connect_failed(self) -> None:
        self.failures += 1
        if self.healthy and self.failures >= self.settings._failure_threshold and not self.settings._closing:
            self.healthy = False
            self.times_unhealthy += 1
            log.warning("node %s is unhealthy: %d connection attempts failed in a row", self.name, self.failures)
            self.settings._node_changed(self)
            loop = self.client._loop
            if loop is not None and self.checking is None:
                self.checking = loop.create_task(self._check_until_healthy())

    def down_error(self) -> ConnectionError:
        """The error of a request refused because this node is down."""
        self.failed_fast += 1
        return ConnectionError(
            f"node {self.name} is unhealthy ({self.failures} connection attempts failed in a row); "
            f"it is retried in the background", self.client._host, self.client._port)

    async def _check_until_healthy(self) -> None:
        settings = self.settings
        delay = settings._health_backoff
        try:
            while not self.healthy:
                await asyncio.sleep(delay / 2 + random.random() * delay / 2)
                delay = min(delay * 2, settings._health_backoff_max)
                if self.healthy:
                    break
                self.health_checks += 1
                self.pinging = True
                try:
                    async with asyncio.timeout(settings._health_timeout):
                        await self.client.ping()
                except Exception:  # noqa: BLE001 - counted by the Client's hook; try again later
                    pass
                finally:
                    self.pinging = False
        finally:
            if self.checking is asyncio.current_task():
                self.checking = None

    def _stop_checking(self, force: bool = True) -> None:
        task = self.checking
        if task is None or task is asyncio.current_task() or (self.pinging and not force):
            return
        self.checking = None
        task.cancel()

    def reset(self) -> None:
        """Forget the health state (the ShardedClient was closed)."""
        self._stop_checking()
        self.healthy = True
        self.failures = 0

    def stats(self) -> dict[str, int]:
        stats = self.client.stats()
        stats["healthy"] = self.healthy
        stats["consecutive_failures"] = self.failures
        for name in NODE_COUNTERS:
            stats[name] = getattr(self, name)
        return stats
