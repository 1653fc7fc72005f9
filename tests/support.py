"""Helpers shared by the test modules (``from support import ...``).

``TIMEOUT``                  how long a test waits on the network before failing rather than hanging.
``LOOP``                     the event loop the suite runs on: "asyncio", or "uvloop" with
                             NIVRA_TEST_LOOP=uvloop (conftest installs its policy).
``run(coroutine)``           runs it on a new event loop of the suite, bounded by ``timeout``.
``wait_until(predicate)``    waits, on the running loop, until ``predicate()`` is true; past
                             ``timeout`` the test fails instead of hanging.
``client_for(server)``       a ``nivra.Client`` of a test server, with options.
``frame(*fields)``           one message in the wire framing.
``drain(reader)``            every complete reply a Reader holds now.
``allocation_growth(...)``   the blocks a workload leaves allocated.
``is_coroutine_function(f)`` the standard library's verdict on f.
"""

from __future__ import annotations

import asyncio
import gc
import inspect
import os
import sys
from collections.abc import Awaitable, Callable
from typing import Any

TIMEOUT = 30.0

LOOP = os.environ.get("NIVRA_TEST_LOOP", "asyncio") or "asyncio"


def run(coroutine: Awaitable[Any], timeout: float = TIMEOUT) -> Any:
    """asyncio.run with a bound, so that a hang fails the test instead."""

    async def bounded() -> Any:
        return await asyncio.wait_for(coroutine, timeout)

    return asyncio.run(bounded())


async def wait_until(predicate: Callable[[], object], timeout: float = TIMEOUT,
                     interval: float = 0.005) -> bool:
    """Return True once ``predicate()`` is true, checking every ``interval``
    seconds; raise TimeoutError (failing the test) past ``timeout``."""
    async with asyncio.timeout(timeout):
        while not predicate():
            await asyncio.sleep(interval)
    return True


def client_for(server: Any, **options: Any) -> Any:
    """A nivra.Client of ``server`` (anything with ``host`` and ``port``)."""
    from nivra import Client

    return Client(server.host, server.port, **options)


def frame(*fields: bytes | str | int) -> bytes:
    """One message in the wire framing (str as UTF-8, int as decimal text)."""
    out = bytearray()
    for field in fields:
        if isinstance(field, int):
            field = str(field)
        if isinstance(field, str):
            field = field.encode()
        out += b"%d\n%s\n" % (len(field), field)
    return bytes(out + b"\n")


def drain(reader: Any) -> list[list[bytes]]:
    """Every complete reply a Reader holds now."""
    replies = []
    while (reply := reader.get()) is not None:
        replies.append(reply)
    return replies


async def allocation_growth(cycles: Callable[[int], Awaitable[object]], warm_up: int,
                            rounds: int) -> int:
    """Blocks left allocated by ``await cycles(rounds)``, after ``await
    cycles(warm_up)`` has filled the interpreter's free lists and caches."""
    await cycles(warm_up)
    gc.collect()
    before = sys.getallocatedblocks()
    await cycles(rounds)
    gc.collect()
    return sys.getallocatedblocks() - before


def is_coroutine_function(function: Any) -> bool:
    """Whether the standard library takes function for a coroutine function:
    inspect's answer where it knows marked functions (3.12 on), else asyncio's."""
    if sys.version_info >= (3, 12):
        return inspect.iscoroutinefunction(function)
    return asyncio.iscoroutinefunction(function)
