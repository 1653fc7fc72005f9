"""One multiplexed connection of a Client: an asyncio.Protocol.

Requests are queued as entries ``(future, convert, packet, safe, attempts,
issued)`` in first-in first-out order; their packets go into the output
buffer. ``issued`` is the loop time the request was made, or 0.0 for a new
request, whose clock starts with its first write (in the loop turn that made
it, or once the connection is open). A request on an idle connection is
written at once, unless the last read woke several callers (their next
requests are coming in this turn); otherwise the first request of a loop
iteration schedules one flush, so everything issued in that iteration
leaves in one write. ``data_received`` feeds the native reader; each
complete reply goes to the oldest entry. The common case of both runs in
native code (``nivra._link.LinkCore``), which hands over to the methods of
Link where it ends. On asyncio's own loops, which allocate a new bytes object for
every read, the connection is a BufferedLink: the transport reads into one
buffer of the connection's, reused for every read. A caller that stopped
waiting (its future is done) keeps its place: its reply is read and
dropped, so no reply can ever reach another caller.

A request enters in one place, ``Client._call`` (a pipeline in
``Pipeline.execute``), where its future is made; whatever ends it (its
reply, an error, a timeout, the caller's cancellation) ends that future,
so one done-callback added there sees every outcome. A resend keeps the
request's future.

A pipeline is one entry whose ``convert`` is a Batch: it takes as many
replies as it sent commands, possibly over several reads.

Beyond ``max_pending`` entries on the wire, further requests wait in the
backlog, unwritten, until replies make room; beyond ``max_backlog`` a new
request is refused at once.

A connection of ours may head the queue with a request of its own (the
preamble): the password check, pipelined with the first requests, or the
health-check ping of a connection that was idle, which holds the requests
back until it is answered.

One timer per connection, armed lazily, watches everything that has a
deadline: the oldest unanswered write and the oldest backlog entry
(``command_timeout``, counted from when each request was issued), the
health-check ping, the connection's lifetime and its idle time.

A connection is given its settings (``LinkSettings``, made once by its
client) and reports to its owner (``LinkOwner``: opened, retired, closed,
failed) and reads nothing else of it. It reaches its owner only through a
weak reference, except while requests are in flight (``keep``): a client
nobody holds can be collected, and its finaliser closes the connections.
What happens to the entries of a connection that fails is the owner's
business (``LinkOwner._link_failed``).
"""

from __future__ import annotations

import asyncio
import math
import weakref
from collections import deque
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, Protocol

from nivra._link import LinkCore, configure
from nivra.core.encode import encode_command
from nivra.core.parser import ProtocolError

from .batch import Batch
from .errors import AuthenticationError, BackpressureError, ConnectionError, TimeoutError
from .wire import OK_REPLY

__all__ = [
    "COUNTERS",
    "Link",
    "BufferedLink",
    "LinkOwner",
    "LinkSettings",
    "link_class",
    "LOST",
    "EXPIRED",
    "FATAL",
    "CONNECT",
]

# What each connection counts; the Client adds them up in stats(). The
# native part of the connection keeps the first five.
NATIVE_COUNTERS = ("answered", "discarded", "writes", "bytes_in", "bytes_out")
COUNTERS = (
    "answered",  # entries answered (the preamble included)
    "extra_replies",  # replies - answered: a pipeline's are one entry, the preamble's none
    "discarded",
    "writes",
    "bytes_in",
    "bytes_out",
    "rejected",
    "idle_closed",
    "rotated",
    "idle_checks",
    "idle_check_failures",
)

# How a failed connection's entries are treated (see LinkOwner._link_failed).
LOST = "lost"  # safe requests are resent, unwritten ones always
EXPIRED = "expired"  # every request times out
FATAL = "fatal"  # every request fails with the error
CONNECT = "connect"  # the connection was never made (or its password check went unanswered)

Entry = tuple[Any, Any, bytes, bool, int, float]

_PING = encode_command("ping", ())
_NEVER = math.inf

_TLS_HINT = "if the server expects TLS, connect with nivras:// or ssl="


@dataclass(frozen=True, slots=True)
class LinkSettings:
    """What a connection needs of its client's settings, made once by the
    client: each connection copies them, so that it needs no client to run."""

    address: str  # for messages: host:port, or the unix socket
    host: str  # of a ConnectionError: the host, or the unix socket's path
    port: int | None  # None for a unix socket
    tls: bool
    max_pending: int
    max_backlog: int  # this connection's share of the client's
    command_timeout: float | None
    connect_timeout: float | None  # also bounds an idle connection's health check
    idle_timeout: float | None
    max_lifetime: float | None
    health_check_interval: float | None


class LinkOwner(Protocol):
    """What a connection tells its owner (the client). A connection calls
    these and nothing else of its owner."""

    def _link_connected(self, link: Link) -> None:
        """The connection is open."""

    def _link_retired(self, link: Link) -> None:
        """Past max_lifetime: the connection takes no new requests."""

    def _link_closed(self, link: Link) -> None:
        """The connection closed with nothing pending."""

    def _link_failed(
        self,
        link: Link,
        entries: list[Entry],
        written: int,
        make_error: Callable[[], BaseException],
        mode: str,
        cause: BaseException | None,
    ) -> None:
        """The connection is gone; entries were its requests, the first
        ``written`` of them written; mode says how to treat them."""


def _looks_like_tls(data: bytes | memoryview) -> bool:
    """A TLS record header: an alert or a handshake, version 3.x. A reply
    starts with a digit or a line feed, never with these bytes."""
    return len(data) >= 3 and data[0] in (0x15, 0x16) and data[1] == 0x03 and data[2] < 0x10


# The pipeline's converter: its replies are taken here, not in the native loop.
configure(Batch)


class Link(LinkCore, asyncio.Protocol):
    """The connection; its hot path (data_received, submit, request, call)
    is LinkCore's, which calls the methods below where the common case
    ends. LinkCore holds owner (a weak reference), reader, pending,
    backlog, out, batch, preamble, keep, transport, loop, max_pending,
    heard, flushing, on_idle, timed, checks_health, loop_thread_id,
    future_class, last_read_replies and the counters requests, answered,
    discarded, writes, bytes_in and bytes_out."""

    # Slots: quick attribute access on the hot path, however many there are.
    __slots__ = (
        "slot",
        "clock",
        "address",
        "host",
        "port",
        "max_backlog",
        "timeout",
        "check_timeout",
        "idle_timeout",
        "max_lifetime",
        "health_interval",
        "tracks_idle",
        "closed",
        "retired",
        *(name for name in COUNTERS if name not in NATIVE_COUNTERS),
        "born",
        "idle_since",
        "oldest",
        "batches",
        "timer",
        "timer_at",
        "check_until",
        "drained",
        "ready",
        "tls",
        "held",
        "gone",
    )

    def __init__(
        self,
        owner: LinkOwner,
        settings: LinkSettings,
        loop: asyncio.AbstractEventLoop,
        slot: int,
        auth_packet: bytes | None,
    ) -> None:
        self.owner = weakref.ref(owner)
        # The owner, while requests are in flight (set by the client as it
        # queues them): a client in use is never collected.
        self.keep: LinkOwner | None = None
        self.slot = slot
        self.loop = loop
        self.clock = self.loop.time
        # Settings, copied: quick access on the hot path.
        self.address = settings.address
        self.host = settings.host
        self.port = settings.port
        self.tls = settings.tls
        self.max_pending = settings.max_pending
        self.max_backlog = settings.max_backlog
        self.timeout = settings.command_timeout
        self.check_timeout = settings.connect_timeout
        self.idle_timeout = settings.idle_timeout
        self.max_lifetime = settings.max_lifetime
        self.health_interval = settings.health_check_interval
        self.tracks_idle = self.idle_timeout is not None or self.health_interval is not None
        self.on_idle = self.tracks_idle  # _idle has more to do than dropping `keep`
        self.timed = self.timeout is not None  # a lone write is reported to _wrote_alone
        self.checks_health = self.health_interval is not None  # a first request asks _needs_check
        # asyncio's own loops record their thread: LinkCore.request checks the
        # caller's loop by it, without asking for the running loop.
        self.loop_thread_id = isinstance(loop, asyncio.BaseEventLoop)
        if type(loop).create_future is asyncio.BaseEventLoop.create_future:
            self.future_class = asyncio.Future  # what create_future makes, without its call

        # LinkCore made reader, pending (written or in `out`, oldest first),
        # out (packets of the newest entries, not yet written) and backlog
        # (beyond max_pending, not yet in `out`).
        self.held: set[asyncio.Future[Any]] = set()  # the futures of the backlog
        self.gone: set[asyncio.Future[Any]] = set()  # those of them cancelled: they wait for no one
        self.closed = False
        self.retired = False  # past max_lifetime: answers what it has, then closes
        # Counters, gathered by Client.stats() (and LinkCore's five).
        self.extra_replies = 0  # replies - answered: a pipeline's are one entry, the preamble's none
        self.rejected = 0
        self.idle_closed = 0
        self.rotated = 0
        self.idle_checks = 0
        self.idle_check_failures = 0

        now = self.loop.time()
        self.born = now
        self.idle_since = now
        self.oldest = now  # the issue time of the oldest request in `out`, if older than its write
        self.batches: deque[tuple[int, float]] = deque()  # (entries written so far, oldest issue time)
        self.timer: asyncio.TimerHandle | None = None
        self.timer_at = _NEVER
        self.check_until: float | None = None  # the health check's deadline
        self.drained: asyncio.Future[None] | None = None
        # Set once the password check is answered (or the connection is gone).
        self.ready: asyncio.Future[None] | None = None
        # preamble: "auth" or "ping" while our own request heads the queue.
        if auth_packet is not None:
            self.preamble = "auth"
            self.ready = self.loop.create_future()
            self.keep = owner
            self.pending.append((None, None, auth_packet, True, 0, 0.0))
            self.out.append(auth_packet)

    # ---- requests ---------------------------------------------------------------------------

    def load(self) -> int:
        return len(self.pending) + len(self.backlog) - len(self.gone) + (self.batch is not None)

    def _wrote_alone(self) -> None:
        """A lone request was written: its deadline starts now."""
        now = self.clock()
        batches = self.batches
        if batches:
            batches.clear()  # nothing was pending: every earlier write is answered
        batches.append((self.answered + 1, now))
        if now + self.timeout < self.timer_at:  # type: ignore[operator]
            self._arm(now + self.timeout)  # type: ignore[operator]

    def resubmit(self, entry: Entry) -> None:
        """Queue a request made earlier (a resend): never refused, but failed
        at once when its command_timeout has run out meanwhile."""
        issued = entry[5]
        if self.timeout is not None and issued and self.loop.time() >= issued + self.timeout:
            if not entry[0].done():
                entry[0].set_exception(self._timeout_error())
            return
        pending = self.pending
        if len(pending) >= self.max_pending:
            self._hold(entry, False)
            return
        pending.append(entry)
        self.out.append(entry[2])
        if issued and issued < self.oldest:
            self.oldest = issued  # the write's deadline counts from the oldest request in it
        if len(pending) == 1 and self.batch is None and self.health_interval is not None:
            if self._needs_check():
                return
        if not self.flushing and self.transport is not None:
            self.flushing = True
            self.loop.call_soon(self.flush)

    def _hold(self, entry: Entry, new: bool) -> None:
        """Put a request in the backlog, or refuse it when the backlog is full."""
        backlog = self.backlog
        waiting = len(backlog) - len(self.gone)
        if new and waiting >= self.max_backlog:
            self.rejected += 1
            entry[0].set_exception(
                BackpressureError(
                    f"{self.address}: {waiting} requests are already waiting for their turn "
                    f"(max_backlog); the request was not sent"
                )
            )
            return
        if not entry[5]:
            entry = entry[:5] + (self.loop.time(),)
        backlog.append(entry)
        self.held.add(entry[0])
        entry[0].add_done_callback(self._held_done)
        if self.timeout is not None and entry[5] + self.timeout < self.timer_at:
            self._arm(entry[5] + self.timeout)

    def _held_done(self, future: asyncio.Future[Any]) -> None:
        """A caller cancelled while its request waits for its turn: its place
        is free at once; its entry is skipped when it comes to the front, and
        the backlog is swept once such entries make up half of it."""
        if not future.cancelled() or future not in self.held:
            return
        gone = self.gone
        gone.add(future)
        backlog = self.backlog
        if len(gone) * 2 > len(backlog):
            live = [entry for entry in backlog if entry[0] not in gone]
            backlog.clear()
            backlog.extend(live)
            self.held -= gone
            gone.clear()

    def flush(self) -> None:
        if self.preamble == "ping":
            return  # requests wait for the health check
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
        timeout = self.timeout
        if timeout is not None:
            now = self.clock()
            start = min(now, self.oldest)
            self.oldest = _NEVER
            batches = self.batches
            answered = self.answered
            while batches and batches[0][0] <= answered:
                batches.popleft()  # kept short under load, not only when the timer fires
            batches.append((answered + len(self.pending) + (self.batch is not None), start))
            if start + timeout < self.timer_at:
                self._arm(start + timeout)
        else:
            self.oldest = _NEVER

    def _refill(self) -> None:
        backlog, pending, out = self.backlog, self.pending, self.out
        while backlog and len(pending) < self.max_pending:
            entry = backlog.popleft()
            self.held.discard(entry[0])
            if entry[0].done():
                self.gone.discard(entry[0])
                continue  # cancelled while waiting for room: never sent
            pending.append(entry)
            out.append(entry[2])
            if entry[5] < self.oldest:
                self.oldest = entry[5]
        if out and not self.flushing and self.transport is not None:
            self.flushing = True
            self.loop.call_soon(self.flush)

    def wait_drained(self) -> asyncio.Future[None]:
        """A future done once nothing is pending (or the connection is gone)."""
        if self.drained is None:
            self.on_idle = True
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
        if self.preamble != "auth":  # with a password, connected once it is accepted
            self._connected()
        self.flush()
        if self.max_lifetime is not None or self.idle_timeout is not None:
            self._arm(min(self.born + (self.max_lifetime or _NEVER), self.loop.time() + (self.idle_timeout or _NEVER)))

    def _connected(self) -> None:
        owner = self.owner()
        if owner is not None:
            owner._link_connected(self)

    def _received(self, data: bytes | memoryview) -> None:
        """Bytes read, off the native fast path: the first of a stream,
        or while our own request or a pipeline is being answered."""
        if not self.heard:
            self.heard = True
            if _looks_like_tls(data) and not self.tls:
                # A TLS server's alert to the plain bytes it was sent.
                self.fail(self._error(f"the server answered with a TLS record; {_TLS_HINT}"), FATAL)
                return
        self.bytes_in += len(data)
        self.reader.feed(data)
        self._drain()

    def _drain(self) -> None:
        """Hand the complete replies to their callers, pipelines included."""
        pending = self.pending
        get = self.reader.get
        answered = 0
        before = self.answered
        try:
            if self.preamble is not None and not self._check_preamble():
                return
            if self.batch is not None and not self._fill_batch(self.batch):
                return
            while (reply := get()) is not None:
                if not pending:
                    self.answered += answered  # counted before the counters are handed over
                    answered = 0
                    self._stray()
                    return
                entry = pending.popleft()
                future, convert = entry[0], entry[1]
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
            self._malformed(error)
            return
        finally:
            self.answered += answered
        self.last_read_replies = self.answered - before  # see LinkCore.submit
        if self.backlog:
            self._refill()
        if not pending and self.batch is None:
            self.keep = None
            if self.on_idle:
                self._idle()

    def _stray(self) -> None:
        self.fail(self._error("the server sent a reply nobody asked for"), FATAL)

    def _malformed(self, error: ProtocolError) -> None:
        self.fail(self._error(f"the server sent a malformed reply ({error})"), LOST, error)

    def _idle(self) -> None:
        """Nothing is pending any more."""
        self.keep = None
        if self.tracks_idle:
            self.idle_since = self.loop.time()
        if self.drained is not None and not self.drained.done():
            self.drained.set_result(None)
        if self.retired:
            self.close_quietly()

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

    def _check_preamble(self) -> bool:
        """Take the answer to our own request; False once the connection failed."""
        reply = self.reader.get()
        if reply is None:
            return True  # not complete yet
        kind, self.preamble = self.preamble, None
        self.pending.popleft()
        self.answered += 1
        self.extra_replies -= 1
        if kind == "auth":
            if reply != OK_REPLY:
                self.fail(lambda: AuthenticationError("Invalid password"), FATAL)
                return False
            if self.ready is not None and not self.ready.done():
                self.ready.set_result(None)
            self._connected()
            return True
        # The health check passed: the requests held back go out now.
        self.check_until = None
        if reply != OK_REPLY:
            self.idle_check_failures += 1
            self.fail(self._error("the health check got an unexpected answer"), LOST)
            return False
        self.flush()
        return True

    def _needs_check(self) -> bool:
        """Whether this connection, idle until now, is checked before use;
        if so the check is sent and the requests wait for its answer
        (LinkCore asks it before queueing a first request)."""
        now = self.loop.time()
        transport = self.transport
        if transport is None or self.flushing or now - self.idle_since < self.health_interval:  # type: ignore[operator]
            return False
        self.idle_checks += 1
        self.preamble = "ping"
        self.flushing = True  # hold the requests back (flush returns at once meanwhile)
        self.pending.appendleft((None, None, _PING, True, 0, 0.0))
        transport.write(_PING)
        self.writes += 1
        self.bytes_out += len(_PING)
        self.oldest = min(self.oldest, now)  # the requests held back were made now
        if self.timeout is not None:  # the ping is a request like any other
            self.batches.clear()
            self.batches.append((self.answered + 1, now))
            if now + self.timeout < self.timer_at:
                self._arm(now + self.timeout)
        if self.check_timeout is not None:
            self.check_until = now + self.check_timeout
            if self.check_until < self.timer_at:
                self._arm(self.check_until)
        return True

    def connection_lost(self, exc: Exception | None) -> None:
        if not self.closed:
            reason = "the server closed the connection" if exc is None else f"connection lost ({exc})"
            self.fail(self._error(reason), LOST, exc)

    # ---- deadlines --------------------------------------------------------------------------

    def _arm(self, when: float) -> None:
        """Make the timer fire at ``when`` (or earlier, if it already would)."""
        if self.timer is not None:
            if self.timer_at <= when:
                return
            self.timer.cancel()
        self.timer_at = when
        self.timer = self.loop.call_at(when, self.on_timer)

    def on_timer(self) -> None:
        self.timer = None
        self.timer_at = _NEVER
        if self.closed:
            return
        now = self.loop.time()
        wake = _NEVER
        if self.check_until is not None:
            if now >= self.check_until:
                self.fail(
                    self._error(f"no answer to the health check within connect_timeout ({self.check_timeout:g} s)"),
                    LOST,
                )
                return
            wake = self.check_until
        timeout = self.timeout
        if timeout is not None:
            batches = self.batches
            while batches and batches[0][0] <= self.answered:
                batches.popleft()
            if batches:
                deadline = min(start for _, start in batches) + timeout
                if now >= deadline:
                    self.fail(lambda: self._timeout_error(), EXPIRED)
                    return
                wake = min(wake, deadline)
            # A request still waiting for its turn fails alone: it was never
            # sent, and the connection is answering.
            backlog = self.backlog
            while backlog and backlog[0][5] + timeout <= now:
                future = backlog.popleft()[0]
                self.held.discard(future)
                self.gone.discard(future)
                if not future.done():
                    future.set_exception(
                        TimeoutError(
                            f"{self.address}: not sent within command_timeout ({timeout:g} s): "
                            f"max_pending requests were waiting for their replies"
                        )
                    )
            if backlog:
                wake = min(wake, backlog[0][5] + timeout)
        if self.max_lifetime is not None and not self.retired:
            end = self.born + self.max_lifetime
            if now >= end:
                self.retire()
                if self.closed:
                    return
            else:
                wake = min(wake, end)
        if self.idle_timeout is not None and not self.retired:
            if self.load() or self.preamble is not None:
                wake = min(wake, now + self.idle_timeout)
            elif now >= self.idle_since + self.idle_timeout:
                self.idle_closed += 1
                self.close_quietly()
                return
            else:
                wake = min(wake, self.idle_since + self.idle_timeout)
        if wake < _NEVER:
            self._arm(wake)

    def _timeout_error(self) -> TimeoutError:
        return TimeoutError(f"{self.address}: no reply within command_timeout ({self.timeout:g} s)")

    # ---- lifetime ---------------------------------------------------------------------------

    def retire(self) -> None:
        """Take no new requests; close once the pending ones are answered."""
        if self.retired or self.closed:
            return
        self.retired = True
        self.on_idle = True
        self.rotated += 1
        owner = self.owner()
        if owner is not None:
            owner._link_retired(self)
        if not self.load():
            self.close_quietly()

    def close_quietly(self) -> None:
        """Close an idle connection: nothing is pending, nothing fails."""
        if self.closed:
            return
        self.closed = True
        self.keep = None
        transport, self.transport = self.transport, None
        if transport is not None:
            transport.close()
        self._stop_timer()
        self.out.clear()
        self.batches.clear()
        owner = self.owner()
        if owner is not None:
            owner._link_closed(self)

    def _stop_timer(self) -> None:
        if self.timer is not None:
            self.timer.cancel()
            self.timer = None
        self.timer_at = _NEVER

    # ---- failure ----------------------------------------------------------------------------

    def _error(self, reason: str) -> Callable[[], BaseException]:
        message = f"{self.address}: {reason}"
        host, port = self.host, self.port
        return lambda: ConnectionError(message, host, port)

    def fail(self, make_error: Callable[[], BaseException], mode: str, cause: BaseException | None = None) -> None:
        """Close this connection and hand its entries to the client."""
        if self.closed:
            return
        self.closed = True
        keep, self.keep = self.keep, None
        transport, self.transport = self.transport, None
        if transport is not None:
            transport.abort()
        self._stop_timer()
        self.check_until = None
        if self.preamble == "ping":
            self.idle_check_failures += 1
        entries = list(self.pending)
        if self.batch is not None:
            entries.insert(0, self.batch)
            self.batch = None
        for entry in entries:
            if entry[1].__class__ is Batch:
                entry[1].reset()  # a resent pipeline starts over
        written = len(entries) - len(self.out)
        if self.timeout is not None and mode in (LOST, CONNECT):
            self._date(entries, written)
        entries += self.backlog
        self.pending.clear()
        self.out.clear()
        self.backlog.clear()
        self.held.clear()
        self.gone.clear()
        self.batches.clear()
        self.reader.clear()
        self.preamble = None
        if self.ready is not None and not self.ready.done():
            self.ready.set_result(None)
        if self.drained is not None and not self.drained.done():
            self.drained.set_result(None)
        owner = keep if keep is not None else self.owner()
        if owner is not None:
            owner._link_failed(self, entries, written, make_error, mode, cause)

    def _date(self, entries: list[Entry], written: int) -> None:
        """Give each entry its issue time (from its write), so that a resend
        keeps the command_timeout that started with the request."""
        now = self.loop.time()
        batches = self.batches
        number, index = self.answered, 0
        for position in range(len(entries)):
            entry = entries[position]
            if position < written:
                number += 1
                while index < len(batches) and batches[index][0] < number:
                    index += 1
                when = batches[index][1] if index < len(batches) else now
            else:
                when = min(now, self.oldest)
            if not entry[5] or entry[5] > when:
                entries[position] = entry[:5] + (when,)

    def connect_failed(self, make_error: Callable[[], BaseException], cause: BaseException | None) -> None:
        self.fail(make_error, CONNECT, cause)

    def park(self) -> asyncio.Transport | None:
        """In a forked child: forget everything, hand back the transport untouched."""
        self.closed = True
        self.keep = None
        transport, self.transport = self.transport, None
        self.timer = None  # the parent's loop owns it
        self.pending.clear()
        self.backlog.clear()
        self.held.clear()
        self.gone.clear()
        self.out.clear()
        self.batch = None
        return transport

    def abandon(self) -> None:
        """The client was collected without being closed: close the connection."""
        if self.closed:
            return
        self.closed = True
        self.keep = None
        self._stop_timer()
        transport, self.transport = self.transport, None
        if transport is not None:
            transport.abort()


# The size of a BufferedLink's read buffer (one read takes at most this much),
# and its size once a read has filled it: large replies then take a quarter
# of the reads, each of which costs a system call and a pass of the reader.
READ_SIZE = 1 << 16
LARGE_READ_SIZE = 1 << 18


class BufferedLink(Link, asyncio.BufferedProtocol):
    """A Link the transport reads into one reused buffer: asyncio's own
    loops otherwise allocate a new bytes object per read (of 256 KiB, which
    a new process's allocator serves with mmap/munmap each time)."""

    __slots__ = ("view",)

    def __init__(
        self,
        owner: LinkOwner,
        settings: LinkSettings,
        loop: asyncio.AbstractEventLoop,
        slot: int,
        auth_packet: bytes | None,
    ) -> None:
        super().__init__(owner, settings, loop, slot, auth_packet)
        # The reader copies what it is fed, so one buffer serves every read.
        self.view = memoryview(bytearray(READ_SIZE))

    def get_buffer(self, sizehint: int) -> memoryview:
        return self.view

    def buffer_updated(self, nbytes: int) -> None:
        view = self.view
        self._received_into(view, nbytes)
        if nbytes == len(view) and nbytes < LARGE_READ_SIZE:
            self.view = memoryview(bytearray(LARGE_READ_SIZE))


def link_class(loop: asyncio.AbstractEventLoop) -> type[Link]:
    """The connection class for loop: buffered on asyncio's own loops; other
    loops (uvloop) hand data_received a bytes of the exact size, read into
    a buffer of their own, where a buffered protocol only adds two calls."""
    return BufferedLink if isinstance(loop, asyncio.BaseEventLoop) else Link
