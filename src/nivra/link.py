"""One multiplexed connection of a Client: an asyncio.Protocol.

Requests are queued as entries ``(future, convert, packet, safe, attempts)``
in first-in first-out order; their packets go into the output buffer. A
request on an idle connection is written at once; otherwise the first
request of a loop iteration schedules one flush, so everything issued in
that iteration leaves in one write. ``data_received`` feeds the native
reader and hands each complete reply to the oldest entry. A caller that
stopped waiting (its future is done) keeps its place: its reply is read and
dropped, so no reply can ever reach another caller.

A pipeline is one entry whose ``convert`` is a Batch: it takes as many
replies as it sent commands, possibly over several reads.

Beyond ``max_pending`` entries on the wire, further requests wait in the
backlog, unwritten, until replies make room. One timer per connection
watches the oldest unanswered request when ``command_timeout`` is set.
What happens to the entries of a connection that fails is the Client's
business (``Client._link_failed``).
"""

from __future__ import annotations

import asyncio
from collections import deque
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

from nivra.core.parser import ProtocolError, Reader

from .batch import Batch
from .errors import AuthenticationError, ConnectionError, TimeoutError
from .replies import OK_REPLY

if TYPE_CHECKING:
    from .client import Client

__all__ = ["Link", "LOST", "EXPIRED", "FATAL", "CONNECT"]

# How a failed connection's entries are treated (see Client._link_failed).
LOST = "lost"        # safe requests are resent, unwritten ones always
EXPIRED = "expired"  # written requests time out, unwritten ones are resent
FATAL = "fatal"      # every request fails with the error
CONNECT = "connect"  # the connection was never made

Entry = tuple[Any, Any, bytes, bool, int]

_TLS_HINT = "if the server expects TLS, connect with nivras:// or ssl="


def _looks_like_tls(data: bytes) -> bool:
    """A TLS record header: an alert or a handshake, version 3.x. A reply
    starts with a digit or a line feed, never with these bytes."""
    return len(data) >= 3 and data[0] in (0x15, 0x16) and data[1] == 0x03 and data[2] < 0x10


class Link(asyncio.Protocol):
    def __init__(self, client: Client, slot: int, auth_packet: bytes | None) -> None:
        self.client = client
        self.slot = slot
        self.loop: asyncio.AbstractEventLoop = client._loop  # type: ignore[assignment]
        self.reader = Reader()
        self.pending: deque[Entry] = deque()  # written or in `out`, oldest first
        self.out: list[bytes] = []            # packets of the newest entries, not yet written
        self.backlog: deque[Entry] = deque()  # beyond max_pending, not yet in `out`
        self.batch: Entry | None = None       # a pipeline whose replies are coming in
        self.max_pending = client._max_pending
        self.transport: asyncio.Transport | None = None
        self.flushing = False
        self.closed = False
        self.heard = False  # any byte received yet
        # Counters, gathered by Client.stats().
        self.answered = 0  # entries answered (the password check included)
        self.extra_replies = 0  # replies - answered: a pipeline's are one entry, auth's none
        self.discarded = 0
        self.writes = 0
        self.bytes_in = 0
        self.bytes_out = 0
        self.timeout = client._command_timeout
        self.batches: deque[tuple[int, float]] = deque()  # (entries written so far, when)
        self.timer: asyncio.TimerHandle | None = None
        self.drained: asyncio.Future[None] | None = None
        self.authenticating = auth_packet is not None
        if auth_packet is not None:
            self.pending.append((None, None, auth_packet, True, 0))
            self.out.append(auth_packet)

    # ---- requests ---------------------------------------------------------------------------

    def load(self) -> int:
        return len(self.pending) + len(self.backlog) + (self.batch is not None)

    def submit(self, entry: Entry) -> None:
        pending = self.pending
        if len(pending) >= self.max_pending:
            self.backlog.append(entry)
            return
        pending.append(entry)
        transport = self.transport
        if self.flushing or transport is None:
            self.out.append(entry[2])
        elif len(pending) == 1 and self.batch is None and self.timeout is None:
            # Nothing in flight: a lone request goes out at once (a flush
            # scheduled for later would cost one more turn of the loop).
            packet = entry[2]
            transport.write(packet)
            self.writes += 1
            self.bytes_out += len(packet)
        else:
            self.out.append(entry[2])
            if len(pending) == 1 and self.batch is None:
                self.flush()
            else:
                self.flushing = True
                self.loop.call_soon(self.flush)

    def flush(self) -> None:
        self.flushing = False
        out = self.out
        transport = self.transport
        if not out or transport is None:
            return
        data = out[0] if len(out) == 1 else b"".join(out)
        out.clear()
        transport.write(data)
        self.writes += 1
        self.bytes_out += len(data)
        if self.timeout is not None:
            now = self.loop.time()
            self.batches.append((self.answered + len(self.pending) + (self.batch is not None), now))
            if self.timer is None:
                self.timer = self.loop.call_at(now + self.timeout, self.check_deadline)

    def _refill(self) -> None:
        backlog, pending, out = self.backlog, self.pending, self.out
        while backlog and len(pending) < self.max_pending:
            entry = backlog.popleft()
            if entry[0].done():
                continue  # cancelled while waiting for room: never sent
            pending.append(entry)
            out.append(entry[2])
        if out and not self.flushing and self.transport is not None:
            self.flushing = True
            self.loop.call_soon(self.flush)

    def wait_drained(self) -> asyncio.Future[None]:
        """A future done once nothing is pending (or the connection is gone)."""
        if self.drained is None:
            self.drained = self.loop.create_future()
            if self.closed or not self.load():
                self.drained.set_result(None)
        return self.drained

    # ---- protocol ---------------------------------------------------------------------------

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        if self.closed:
            transport.close()
            return
        self.transport = transport  # type: ignore[assignment]
        self.client._link_connected(self)
        self.flush()

    def data_received(self, data: bytes) -> None:
        if not self.heard:
            self.heard = True
            if _looks_like_tls(data) and self.client._ssl is None:
                # A TLS server's alert to the plain bytes it was sent.
                self.fail(self._error(f"the server answered with a TLS record; {_TLS_HINT}"), FATAL)
                return
        self.bytes_in += len(data)
        reader = self.reader
        reader.feed(data)
        pending = self.pending
        get = reader.get
        answered = 0
        try:
            if self.authenticating and not self._check_auth():
                return
            if self.batch is not None and not self._fill_batch(self.batch):
                return
            while (reply := get()) is not None:
                if not pending:
                    self.answered += answered  # counted before the counters are handed over
                    answered = 0
                    self.fail(self._error("the server sent a reply nobody asked for"), FATAL)
                    return
                entry = pending.popleft()
                future, convert, _, _, _ = entry
                if convert.__class__ is Batch:
                    self.batch = entry
                    if not self._fill_batch(entry, reply):
                        return
                    continue
                answered += 1
                if future.done():
                    self.discarded += 1
                    continue
                try:
                    future.set_result(convert(reply))
                except Exception as error:
                    future.set_exception(error)
        except ProtocolError as error:
            self.answered += answered
            answered = 0
            self.fail(self._error(f"the server sent a malformed reply ({error})"), LOST, error)
            return
        finally:
            self.answered += answered
        if self.backlog:
            self._refill()
        if self.drained is not None and not pending and self.batch is None:
            if not self.drained.done():
                self.drained.set_result(None)

    def _fill_batch(self, entry: Entry, first: list[bytes] | None = None) -> bool:
        """Take the rest of a pipeline's replies; False while some are missing."""
        batch: Batch = entry[1]
        if not batch.take(self.reader, first):
            return False
        self.batch = None
        self.answered += 1
        self.extra_replies += batch.taken - 1
        future = entry[0]
        if future.done():
            self.discarded += batch.taken
        else:
            batch.settle(future)
        return True

    def _check_auth(self) -> bool:
        reply = self.reader.get()
        if reply is None:
            return True  # the reply to auth is not complete yet
        self.pending.popleft()
        self.answered += 1
        self.extra_replies -= 1
        self.authenticating = False
        if reply != OK_REPLY:
            self.fail(lambda: AuthenticationError("Invalid password"), FATAL)
            return False
        return True

    def connection_lost(self, exc: Exception | None) -> None:
        if not self.closed:
            reason = "the server closed the connection" if exc is None else f"connection lost ({exc})"
            self.fail(self._error(reason), LOST, exc)

    # ---- failure ----------------------------------------------------------------------------

    def _error(self, reason: str) -> Callable[[], BaseException]:
        client = self.client
        message = f"{client._address}: {reason}"
        return lambda: ConnectionError(message, client._host, client._port)

    def check_deadline(self) -> None:
        self.timer = None
        if self.closed:
            return
        batches = self.batches
        while batches and batches[0][0] <= self.answered:
            batches.popleft()
        if not batches:
            return
        deadline = batches[0][1] + self.timeout
        if self.loop.time() < deadline:
            self.timer = self.loop.call_at(deadline, self.check_deadline)
            return
        message = f"{self.client._address}: no reply within command_timeout ({self.timeout:g} s)"
        self.fail(lambda: TimeoutError(message), EXPIRED)

    def fail(self, make_error: Callable[[], BaseException], mode: str,
             cause: BaseException | None = None) -> None:
        """Close this connection and hand its entries to the client."""
        if self.closed:
            return
        self.closed = True
        transport, self.transport = self.transport, None
        if transport is not None:
            transport.abort()
        if self.timer is not None:
            self.timer.cancel()
            self.timer = None
        entries = list(self.pending)
        if self.batch is not None:
            entries.insert(0, self.batch)
            self.batch = None
        for entry in entries:
            if entry[1].__class__ is Batch:
                entry[1].reset()  # a resent pipeline starts over
        written = len(entries) - len(self.out)
        entries += self.backlog
        self.pending.clear()
        self.out.clear()
        self.backlog.clear()
        self.batches.clear()
        self.reader.clear()
        if self.drained is not None and not self.drained.done():
            self.drained.set_result(None)
        self.client._link_failed(self, entries, written, make_error, mode, cause)

    def connect_failed(self, make_error: Callable[[], BaseException], cause: BaseException | None) -> None:
        self.fail(make_error, CONNECT, cause)

    def park(self) -> asyncio.Transport | None:
        """In a forked child: forget everything, hand back the transport untouched."""
        self.closed = True
        transport, self.transport = self.transport, None
        self.pending.clear()
        self.backlog.clear()
        self.out.clear()
        self.batch = None
        return transport
