"""Client: the high-level client. Many tasks, few connections, typed values.

Requests from any number of tasks share ``connections`` multiplexed
connections (nivra.link). Typed commands are plain methods returning a
future, so a request costs no coroutine of ours. Lost connections are
reopened on demand; requests never written, and written requests whose
repetition changes neither the state nor the answer, are resent with
jittered exponential backoff.

A Client that becomes unreachable without being closed is collected: its
finaliser closes its connections on their own loop and warns, as asyncio
does for a transport.
"""

from __future__ import annotations

import asyncio
import builtins
import logging
import math
import os
import random
import ssl as _ssl
import threading
import warnings
import weakref
from collections.abc import Callable
from types import GenericAlias
from typing import Any, Protocol

from nivra.core.encode import encode_command

from . import telemetry
from ._link import CommandQueue, FastCommand
from .batch import Batch
from .errors import ConnectionError, TimeoutError
from .link import CONNECT, COUNTERS, EXPIRED, FATAL, LOST, Entry, Link, LinkSettings, link_class
from .log_limit import LogLimit
from .password_file import read_password_file
from .queued_commands import QueuedCommands
from .redact import mask
from .replies import Converters
from .typed_commands import Commands
from .wire import DEFAULT_PORT, host_port  # DEFAULT_PORT stays nivra.client.DEFAULT_PORT

__all__ = ["Client", "Pipeline"]

log = logging.getLogger("nivra")
log.addHandler(logging.NullHandler())  # silent unless the application configures logging

# Upper bound of one backoff delay, seconds.
_BACKOFF_CAP = 2.0

_get_running_loop = asyncio.get_running_loop

# stats(): the client's own counters, then those its connections keep
# (past "discarded", whose place is kept for the order of the keys).
STAT_NAMES = ("requests", "replies", "discarded", "timeouts", "retries", "connects", "reconnects", *COUNTERS[3:])
_GATHERED = (*STAT_NAMES, "answered", "extra_replies")


def _number(
    name: str, value: Any, *, optional: bool = False, integer: bool = False, least: float = 0.0, above: bool = True
) -> Any:
    if value is None and optional:
        return None
    if not isinstance(value, int if integer else (int, float)) or isinstance(value, bool):
        expected = "an int" if integer else "a number"
        raise TypeError(f"{name} must be {expected}{' or None' if optional else ''}, not {type(value).__name__}")
    if isinstance(value, float) and not math.isfinite(value):
        raise ValueError(f"{name} must be a finite number{' or None' if optional else ''}, got {value!r}")
    if value < least or (above and value == least):
        raise ValueError(f"{name} must be {'greater than' if above else 'at least'} {least:g}, got {value!r}")
    return value


class Client(Commands):
    """A client of one server, shared by any number of tasks on one event loop.

    The typed commands are plain methods returning a future of the value.
    Keys are bytes or str (UTF-8); values bytes, str or int.

    ``Client[bytes]`` and ``Client[str]`` name the client by the type of its
    values (str with ``decode_responses=True``), for annotations.

    Attributes:
        decode_responses: Whether values come back as str (UTF-8) rather
            than bytes.
    """

    @classmethod
    def __class_getitem__(cls, item: Any, /) -> GenericAlias:
        """The class named by item, the type of its values (bytes, or str with
        decode_responses=True), as annotations name it."""
        return GenericAlias(cls, item)

    # The common get and set make their packet natively and go to _call;
    # any other call of them is the typed method's.
    get = FastCommand(Commands.get, "get")
    set = FastCommand(Commands.set, "set")

    def __init__(
        self,
        host: str = "localhost",
        port: int = DEFAULT_PORT,
        *,
        password: str | bytes | None = None,
        password_file: str | os.PathLike[str] | None = None,
        unix_socket: str | os.PathLike[str] | None = None,
        ssl: _ssl.SSLContext | bool | None = None,
        connections: int = 1,
        connect_timeout: float | None = 5.0,
        command_timeout: float | None = 30.0,
        max_pending: int = 1000,
        max_backlog: int = 100_000,
        retries: int = 3,
        retry_backoff: float = 0.05,
        close_timeout: float = 5.0,
        idle_timeout: float | None = None,
        max_lifetime: float | None = None,
        health_check_interval: float | None = None,
        decode_responses: bool = False,
    ) -> None:
        """A client with bytes values; no connection is made until the first request.

        Args:
            host: The server's host name or address; with unix_socket and
                ssl, the name its certificate is checked against.
            port: The server's TCP port.
            password: Sent with ``auth`` ahead of the first request on each
                new connection, and checked; never shown.
            password_file: A file holding the password (a final line feed is
                not part of it); not together with password.
            unix_socket: The path of a unix socket to connect to instead of
                host and port.
            ssl: TLS: an SSLContext, or True for the default context (which
                verifies the server's certificate and name).
            connections: The connections the requests share.
            connect_timeout: Seconds a connection may take to open, its
                password check included; past it the waiting callers get
                TimeoutError. None: no bound.
            command_timeout: Seconds a request may wait for its reply,
                counted from when it was made, whatever it waits on (its
                turn, the wire, a resend). A request unanswered past it
                closes its connection and every caller on it gets
                TimeoutError at once; one still waiting for its turn
                fails alone. None: no bound (then a stalled server can keep
                a caller waiting forever).
            max_pending: Requests on the wire per connection; more wait
                their turn.
            max_backlog: Requests that may wait for their turn, for the
                whole client (shared equally by its connections); past it a
                new request fails at once with BackpressureError, unsent.
            retries: Resends after a lost connection of a request never
                written, or of one whose repetition leaves the same state
                and the same answer (not delete, multi_del, incr); 0: none.
            retry_backoff: The first resend's delay in seconds, doubled for
                each further one, jittered.
            close_timeout: Seconds `close` waits for the replies still due.
            idle_timeout: Seconds a connection with nothing pending stays
                open; it is then closed and reopened on demand. None: kept.
            max_lifetime: Seconds a connection serves: then it takes no new
                requests (a new connection does), answers those it has and
                closes; no request fails for it. None: no limit.
            health_check_interval: Seconds a connection may stay idle before
                it is checked with a ping (within connect_timeout) ahead of
                its next requests; one that fails the check is replaced and
                the requests go to the new one. None: no check.
            decode_responses: False here: values are bytes.
        """
        if not isinstance(host, str):
            raise TypeError(f"host must be str, not {type(host).__name__}")
        if "@" in host or "/" in host:
            # A URL, or a mistyped one ("nivra:/:password@host"): never a
            # host name, and never quoted, since it may hold a password.
            raise ValueError(
                "host must be a host name or an address; it holds '@' or '/', as a URL "
                "does: for a nivra:// URL use Client.from_url(url)"
            )
        _number("port", port, integer=True, least=0)
        if port > 65535:
            raise ValueError(f"port must be at most 65535, got {port}")
        if password is not None and password_file is not None:
            raise ValueError("give password or password_file, not both")
        if password_file is not None:
            password = read_password_file(os.fspath(password_file))
        if isinstance(password, str):
            password = password.encode()
        elif password is not None and not isinstance(password, bytes):
            raise TypeError(f"password must be str or bytes, not {type(password).__name__}")
        if ssl is not None and not isinstance(ssl, (bool, _ssl.SSLContext)):
            raise TypeError(f"ssl must be an SSLContext, a bool or None, not {type(ssl).__name__}")
        if not isinstance(decode_responses, bool):
            raise TypeError(f"decode_responses must be bool, not {type(decode_responses).__name__}")
        self._host = host
        self._port: int | None = port
        if unix_socket is not None and not isinstance(unix_socket, (str, bytes, os.PathLike)):
            raise TypeError(
                f"unix_socket must be a path (str or os.PathLike) or None, not {type(unix_socket).__name__}"
            )
        self._unix_socket = None if unix_socket is None else os.fspath(unix_socket)
        # Over TLS on a unix socket, the name the certificate is checked against.
        self._server_hostname = host if self._unix_socket is not None and ssl else None
        if self._unix_socket is not None:
            self._host, self._port = self._unix_socket, None
            self._address = f"unix socket {mask(str(self._unix_socket))}"
        else:
            self._address = host_port(host, port)
        self._ssl: _ssl.SSLContext | None = _ssl.create_default_context() if ssl is True else ssl or None
        self._auth_packet = None if password is None else encode_command("auth", (password,))
        self._connections = _number("connections", connections, integer=True, least=1, above=False)
        self._connect_timeout = _number("connect_timeout", connect_timeout, optional=True)
        self._command_timeout = _number("command_timeout", command_timeout, optional=True)
        self._max_pending = _number("max_pending", max_pending, integer=True, least=1, above=False)
        self._max_backlog = _number("max_backlog", max_backlog, integer=True, least=0, above=False)
        self._retries = _number("retries", retries, integer=True, least=0, above=False)
        self._retry_backoff: float = _number("retry_backoff", retry_backoff, least=0, above=False)
        self._close_timeout = _number("close_timeout", close_timeout, least=0, above=False)
        self._idle_timeout = _number("idle_timeout", idle_timeout, optional=True)
        self._max_lifetime = _number("max_lifetime", max_lifetime, optional=True)
        self._health_check_interval = _number("health_check_interval", health_check_interval, optional=True)
        self._link_settings = LinkSettings(
            address=self._address,
            host=self._host,
            port=self._port,
            tls=self._ssl is not None,
            max_pending=self._max_pending,
            max_backlog=-(-self._max_backlog // self._connections),
            command_timeout=self._command_timeout,
            connect_timeout=self._connect_timeout,
            idle_timeout=self._idle_timeout,
            max_lifetime=self._max_lifetime,
            health_check_interval=self._health_check_interval,
        )
        self._replies = Converters(decode_responses)
        self.decode_responses = decode_responses
        self._requests = 0
        self._stats = dict.fromkeys(_GATHERED, 0)  # the other counters, and those of closed links
        self._loop: asyncio.AbstractEventLoop | None = None
        self._loop_thread = ""
        self._loop_thread_id = 0
        self._links: list[Link | None] = [None] * self._connections
        self._retired: set[Link] = set()  # past max_lifetime, still answering
        self._opened = [False] * self._connections  # per slot: a connection was made before
        self._connecting: set[asyncio.Task[None]] = set()
        # Requests waiting to be resent: id(batch) -> (timer, batch).
        self._retrying: dict[int, tuple[asyncio.TimerHandle, list[Entry]]] = {}
        self._recovering_until = 0.0  # loop time: see _link_failed
        self._failure_log = LogLimit(log)  # a server that is down fails every request
        self._telemetry: telemetry.ClientState | None = None  # made by the first instrumented request
        self._observer: FailureObserver | None = None  # see observe_failures
        _clients.add(self)

    # ---- configuration ------------------------------------------------------------------------

    @classmethod
    def from_url(cls, url: str, **options: Any) -> Client:
        """A client (of cls) configured by url: ``nivra://[:password@]host[:port][?option=value&...]``,
        ``nivras://`` (TLS) or ``nivra+unix://[:password@]/path``; the URL's
        options are keyword arguments of the constructor, overridden by
        options (decode_responses included).

        Characters a URL reserves (``/ ? # @ :`` and ``%``) are
        percent-encoded in the password (``nivra://:p%2Fss@host`` for
        ``p/ss``). A URL is never the ``host`` of ``Client()``: a host
        holding ``@`` or ``/`` is refused with ValueError."""
        from .client_url import parse_url

        return cls(**{**parse_url(url), **options})

    def __repr__(self) -> str:
        tls = " tls" if self._ssl is not None else ""
        auth = " password=<hidden>" if self._auth_packet is not None else ""
        return f"<Client {self._address}{tls}{auth} connections={self._connections}>"

    # ---- requests -----------------------------------------------------------------------------

    def _call_checked(self, packet: bytes, convert: Any, safe: bool) -> asyncio.Future[Any]:
        loop = _get_running_loop()
        if loop is not self._loop:
            self._bind(loop)
        links = self._links
        link = links[0] if self._connections == 1 else self._choose()
        if link is None:
            link = self._open(0)
        if telemetry.active is None:
            future = link.request(packet, convert, safe, self)  # counted by the connection
            if future is not None:
                return future
        self._requests += 1
        future = loop.create_future()
        if telemetry.active is not None:
            convert = telemetry.active.command(self, future, packet, convert)
        link.submit((future, convert, packet, safe, 0, 0.0))
        link.keep = self
        return future

    # A client with one connection calls it directly: while it has one, the
    # instance's own _call is the connection's ``call``, which comes back to
    # _call_checked only where it cannot take the request itself (off the
    # client's loop, or with telemetry on).
    _call = _call_checked

    def _set_link(self, slot: int, link: Link | None) -> None:
        """Put a connection in its slot (None: empty it)."""
        self._links[slot] = link
        if self._connections == 1:
            if link is None:
                self.__dict__.pop("_call", None)
            else:
                self.__dict__["_call"] = link.call

    def _constant(self, value: object) -> asyncio.Future[Any]:
        loop = _get_running_loop()
        if loop is not self._loop:
            self._bind(loop)
        future = loop.create_future()
        future.set_result(value)
        return future

    def execute(self, command: str, *args: bytes | str | int) -> asyncio.Future[Any]:
        """Any command with its args; the reply as a list, the status word
        first. A failure status raises ResponseError."""
        return self.execute_command(command, *args)  # type: ignore[no-any-return]

    def pipeline(self, raise_on_error: bool = True) -> Pipeline:
        """A pipeline of this client; raise_on_error: see Pipeline."""
        return Pipeline(self, raise_on_error)

    def _choose(self) -> Link | None:
        """The least loaded connection; a new one when every open one is busy."""
        best: Link | None = None
        free_slot = -1
        for slot, link in enumerate(self._links):
            if link is None:
                if free_slot < 0:
                    free_slot = slot
            elif best is None or link.load() < best.load():
                best = link
        if free_slot >= 0 and (best is None or best.load() > 0):
            return self._open(free_slot)
        return best

    def _link(self) -> Link:
        """The connection a request goes to."""
        link = self._links[0] if self._connections == 1 else self._choose()
        return self._open(0) if link is None else link

    def _submit(self, entries: list[Entry]) -> None:
        """Queue entries to resend on one connection, in order."""
        link = self._link()
        for entry in entries:
            link.resubmit(entry)
        if link.load():
            link.keep = self

    # ---- connections --------------------------------------------------------------------------

    def _bind(self, loop: asyncio.AbstractEventLoop) -> None:
        if self._loop is None:
            self._loop = loop
            self._loop_thread = threading.current_thread().name
            self._loop_thread_id = threading.get_ident()
            return
        raise RuntimeError(
            f"this Client belongs to the event loop running in thread {self._loop_thread!r} "
            f"and was used from another event loop, in thread "
            f"{threading.current_thread().name!r}; use one Client per event loop "
            f"(or close() it on its own loop first, or anywhere once that loop is closed)"
        )

    def _open(self, slot: int) -> Link:
        assert self._loop is not None
        link = link_class(self._loop)(self, self._link_settings, self._loop, slot, self._auth_packet)
        self._set_link(slot, link)
        task = self._loop.create_task(self._connect(link))
        self._connecting.add(task)
        task.add_done_callback(self._connecting.discard)
        return link

    async def _connect(self, link: Link) -> None:
        """Open the connection and, with a password, wait for its check: all
        within connect_timeout."""
        loop = link.loop
        try:
            async with asyncio.timeout(self._connect_timeout):
                if self._unix_socket is not None:
                    await loop.create_unix_connection(
                        lambda: link, self._unix_socket, ssl=self._ssl, server_hostname=self._server_hostname
                    )
                else:
                    await loop.create_connection(lambda: link, self._host, self._port or 0, ssl=self._ssl)
                if link.ready is not None:
                    await link.ready
        except builtins.TimeoutError as error:
            if link.closed:
                return
            if link.transport is not None:
                message = (
                    f"cannot connect to {self._address}: no answer to the password check "
                    f"within connect_timeout ({self._connect_timeout:g} s)"
                )
            else:
                message = (
                    f"cannot connect to {self._address}: no connection within connect_timeout "
                    f"({self._connect_timeout:g} s)"
                )
            self._failure_log.warning(CONNECT, message)
            link.connect_failed(lambda: TimeoutError(message), error)
        except Exception as error:  # refused, unknown host, TLS refused, a bad host name ...
            message = f"cannot connect to {self._address}: {error}"
            self._failure_log.warning(CONNECT, message)
            link.connect_failed(lambda: ConnectionError(message, self._host, self._port), error)
        except asyncio.CancelledError:
            link.connect_failed(self._closed_error, None)
            raise

    def _link_connected(self, link: Link) -> None:
        self._stats["connects"] += 1
        if self._opened[link.slot]:
            self._stats["reconnects"] += 1
        self._opened[link.slot] = True
        log.info("connected to %s", self._address)

    def _link_retired(self, link: Link) -> None:
        """A connection past max_lifetime takes no new requests: a new one will."""
        if self._links[link.slot] is link:
            self._set_link(link.slot, None)
        self._retired.add(link)
        log.info("rotating a connection to %s (max_lifetime)", self._address)

    def _link_closed(self, link: Link) -> None:
        """A connection closed with nothing pending (idle, or retired and answered)."""
        if self._links[link.slot] is link:
            self._set_link(link.slot, None)
        self._retired.discard(link)
        self._keep_counters(link)

    def _link_failed(
        self,
        link: Link,
        entries: list[Entry],
        written: int,
        make_error: Callable[[], BaseException],
        mode: str,
        cause: BaseException | None,
    ) -> None:
        """A connection is gone: fail, resend now or resend later each of its requests.

        Once written, only a request whose repetition leaves the same state
        and the same answer (``safe``) is resent; one never written always is.
        When a connection expires (command_timeout), every caller on it gets
        TimeoutError at once, the unwritten ones too: their time is up as well."""
        if self._links[link.slot] is link:
            self._set_link(link.slot, None)
        self._retired.discard(link)
        self._keep_counters(link)
        assert self._loop is not None
        clock = self._loop.time()
        if mode in (LOST, EXPIRED):
            self._failure_log.warning(mode, str(make_error()))
            # For as long as the resends may take, new requests that cannot
            # connect wait for the server with them.
            self._recovering_until = clock + self._backoff_budget()
        if mode == EXPIRED:
            self._stats["timeouts"] += 1
        retries = self._retries
        recovering = clock < self._recovering_until
        now: list[Entry] = []
        later: dict[int, list[Entry]] = {}
        for index, entry in enumerate(entries):
            future, attempts = entry[0], entry[4]
            if future is None or future.done():
                continue
            if mode == CONNECT:
                # A server that is down fails new requests at once; resends,
                # and new requests made while a lost connection recovers,
                # keep trying. (Requests written behind an unanswered
                # password check may have been run.)
                resend = attempts < retries and (attempts > 0 or recovering) and (index >= written or entry[3])
            elif mode in (FATAL, EXPIRED):
                resend = False
            elif index >= written:
                now.append(entry)  # never written: always safe to send
                continue
            else:
                resend = entry[3] and attempts < retries
            if resend:
                later.setdefault(attempts + 1, []).append(entry[:4] + (attempts + 1, entry[5]))
            else:
                error = make_error()
                if cause is not None:
                    error.__cause__ = cause
                future.set_exception(error)
        if now:
            self._submit(now)
        for attempt, batch in later.items():
            self._stats["retries"] += len(batch)
            if telemetry.active is not None:
                telemetry.active.resent(self, batch)
            delay = self._retry_backoff * 2 ** (attempt - 1)
            delay = min(delay / 2 + random.random() * delay / 2, _BACKOFF_CAP)
            log.info(
                "resending %d request(s) to %s in %.3f s (attempt %d of %d)",
                len(batch),
                self._address,
                delay,
                attempt,
                retries,
            )
            assert self._loop is not None
            self._retrying[id(batch)] = (self._loop.call_later(delay, self._resend, batch), batch)
        if self._observer is not None:
            self._observer.connection_failed(mode, make_error, cause)

    def _backoff_budget(self) -> float:
        """The longest time all resends of one request may wait."""
        return sum(min(self._retry_backoff * 2.0**attempt, _BACKOFF_CAP) for attempt in range(self._retries))

    def _resend(self, batch: list[Entry]) -> None:
        del self._retrying[id(batch)]
        live = [entry for entry in batch if not entry[0].done()]
        if live:
            self._submit(live)

    def _keep_counters(self, link: Link) -> None:
        """Keep the counters of a connection that is gone."""
        for name in COUNTERS:
            self._stats[name] += getattr(link, name)
            setattr(link, name, 0)
        self._requests += link.requests
        link.requests = 0

    def _closed_error(self) -> ConnectionError:
        return ConnectionError(f"{self._address}: the client was closed", self._host, self._port)

    # ---- lifecycle ----------------------------------------------------------------------------

    async def __aenter__(self) -> Client:
        """The client itself."""
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        """Close the client (exc_info is not used)."""
        await self.close()

    async def close(self) -> None:
        """Wait up to close_timeout for the replies still due, then close
        every connection; requests left fail with ConnectionError."""
        if self._loop is None:
            return
        loop = _get_running_loop()
        if loop is not self._loop:
            if not self._loop.is_closed():
                self._bind(loop)
            self._forget()
            return
        try:
            waits = [link.wait_drained() for link in self._live() if link.load()]
            if self._retrying:
                waits += [
                    entry[0]
                    for _, batch in self._retrying.values()
                    for entry in batch
                    if isinstance(entry[0], asyncio.Future) and not entry[0].done()
                ]
            if waits and self._close_timeout > 0:
                await asyncio.wait(waits, timeout=self._close_timeout)
        finally:
            self._shut()

    def _shut(self) -> None:
        """Close everything now, in one synchronous step."""
        for handle, batch in list(self._retrying.values()):
            handle.cancel()
            for entry in batch:
                if not entry[0].done():
                    entry[0].set_exception(self._closed_error())
        self._retrying.clear()
        for task in list(self._connecting):
            task.cancel()
        links = self._live()
        self._links, self._retired = [None] * self._connections, set()
        self.__dict__.pop("_call", None)
        for link in links:
            link.fail(self._closed_error, FATAL)
        self._loop = None

    def _forked(self) -> None:
        """In a forked child: leave the parent's connections untouched, start afresh."""
        for link in self._live():
            transport = link.park()
            if transport is not None:
                _inherited.append(transport)
        self._forget()

    def _forget(self) -> None:
        """Drop every connection and request without touching the loop they belong to."""
        for link in self._live():
            self._keep_counters(link)
            link.park()
        self._links = [None] * self._connections
        self.__dict__.pop("_call", None)
        self._retired = set()
        self._connecting = set()
        self._retrying = {}
        self._telemetry = None  # with the records of requests that will never be answered here
        self._loop = None

    def _live(self) -> list[Link]:
        """Every connection of this client: in use, or retired and still answering."""
        return [link for link in self._links if link is not None] + list(self._retired)

    def __del__(self, _warn: Any = warnings.warn, _get_ident: Any = threading.get_ident) -> None:
        """An unreachable client never closed: its connections are closed
        on their own loop and a ResourceWarning is emitted."""
        links = [link for link in getattr(self, "_links", ()) if link is not None and not link.closed]
        links += [link for link in getattr(self, "_retired", ()) if not link.closed]
        if not links:
            return
        _warn(f"unclosed Client {self!r}", ResourceWarning, source=self)
        loop = self._loop
        if loop is None or loop.is_closed():
            return
        if _get_ident() == self._loop_thread_id:
            for link in links:
                link.abandon()
            return
        for link in links:
            try:
                loop.call_soon_threadsafe(link.abandon)
            except RuntimeError:  # the loop closed meanwhile
                return

    # ---- observability ------------------------------------------------------------------------

    def stats(self) -> dict[str, int]:
        """Counters: requests, replies, discarded, timeouts, retries,
        connects, reconnects, writes, bytes_in, bytes_out, rejected (refused
        by max_backlog), idle_closed, rotated (max_lifetime), idle_checks,
        idle_check_failures; and pending and connections_open now."""
        stats = dict(self._stats)
        live = self._live()
        stats["requests"] = self._requests + sum(link.requests for link in live)
        for link in live:
            for name in COUNTERS:
                stats[name] += getattr(link, name)
        stats["replies"] = stats.pop("answered") + stats.pop("extra_replies")
        stats["pending"] = sum(link.load() for link in live) + sum(len(batch) for _, batch in self._retrying.values())
        stats["connections_open"] = sum(link.transport is not None for link in live)
        return stats

    def _connection_states(self) -> tuple[int, int]:
        """The open connections now: (used: a request pending, idle). Read
        by the telemetry's connection counter, possibly from another thread."""
        used = idle = 0
        for link in [*self._links, *self._retired]:
            if link is not None and link.transport is not None:
                if link.load():
                    used += 1
                else:
                    idle += 1
        return used, idle


class Pipeline(QueuedCommands):
    """Commands queued by its typed methods (each returns the pipeline) and
    sent together by `execute`, in one write."""

    @classmethod
    def __class_getitem__(cls, item: Any, /) -> GenericAlias:
        """The class named by item, the type of its values (bytes, or str with
        decode_responses=True), as annotations name it."""
        return GenericAlias(cls, item)

    # The common get and set go straight into the queue; any other call of
    # them is the typed method's.
    get = FastCommand(QueuedCommands.get, "get", queued=True)
    set = FastCommand(QueuedCommands.set, "set", queued=True)

    def __init__(self, client: Client, raise_on_error: bool = True) -> None:
        """A pipeline of client; with raise_on_error a failure status raises
        its ResponseError, otherwise it is returned in place of the result."""
        self._client = client
        self._replies = client._replies
        self._raise_on_error = raise_on_error
        # The commands' packets go straight into one buffer, the write
        # execute() makes: the queue's add is the pipeline's own _call.
        self._queue = CommandQueue(self, self._replies.get, self._replies.set)
        self.__dict__["_call"] = self._queue.add
        self._constants: dict[int, Any] = {}  # index -> result known without asking

    def _call(self, packet: bytes, convert: Any, safe: bool) -> Pipeline:
        return self._queue.add(packet, convert, safe)  # type: ignore[no-any-return]

    def _constant(self, value: object) -> Pipeline:
        self._constants[len(self._queue) + len(self._constants)] = value
        return self

    def __len__(self) -> int:
        """The number of commands queued."""
        return len(self._queue) + len(self._constants)

    async def __aenter__(self) -> Pipeline:
        """The pipeline itself."""
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        """Nothing (exc_info is not used): `execute` sends the commands."""
        pass

    async def execute(self, raise_on_error: bool | None = None) -> list[Any]:
        """Send the queued commands in one write and return their results in
        order; raise_on_error, when not None, overrides the pipeline's."""
        data, converters, safe = self._queue.take()
        constants, self._constants = self._constants, {}
        size = len(converters) + len(constants)
        client = self._client
        loop = _get_running_loop()
        if loop is not client._loop:
            client._bind(loop)
        if raise_on_error is None:
            raise_on_error = self._raise_on_error
        if not converters:
            return [constants[index] for index in range(size)]
        future: asyncio.Future[list[Any]] = loop.create_future()
        batch = Batch(converters, constants, raise_on_error, self._replies.done_converters.issuperset(converters))
        link = client._link()
        if telemetry.active is not None:
            telemetry.active.pipeline(client, future, size)
        link.submit((future, batch, data, safe, 0, 0.0))
        link.keep = client
        client._requests += len(converters)
        return await future


_clients: weakref.WeakSet[Client] = weakref.WeakSet()
# Transports inherited from the parent process: kept alive and untouched, since
# closing one (or letting it be collected) would unregister the parent's socket
# from the event loop's selector, which parent and child share.
_inherited: list[Any] = []


def live_clients() -> list[Client]:
    """Every Client not yet collected (for the telemetry's connection counter)."""
    for _ in range(10):
        try:
            return list(_clients)
        except RuntimeError:  # the set changed meanwhile, on another thread
            continue
    return []


# ---- what the package's own modules use of a Client --------------------------------------------
# The sharded client, its nodes and the telemetry read a Client through these
# functions and its public methods, never through its attributes.


class FailureObserver(Protocol):
    """Told of each failed connection of a client, after the client has
    dealt with its requests (see observe_failures)."""

    def connection_failed(
        self, mode: str, make_error: Callable[[], BaseException], cause: BaseException | None
    ) -> None:
        """A connection failed: mode is LOST, EXPIRED, FATAL or CONNECT (nivra.link);
        make_error makes the error its requests got; cause is what
        failed underneath (None for a connect cut short by close())."""


def observe_failures(client: Client, observer: FailureObserver | None) -> None:
    """Tell observer of every failed connection of client (None: no one)."""
    client._observer = observer


def endpoint(client: Client) -> tuple[str, int | None]:
    """The client's server: (host, port), or (the unix socket's path, None)."""
    return client._host, client._port


def event_loop(client: Client) -> asyncio.AbstractEventLoop | None:
    """The event loop the client belongs to (since its first request), or None."""
    return client._loop


def connect_timeout(client: Client) -> float | None:
    """The client's connect_timeout."""
    timeout: float | None = client._connect_timeout
    return timeout


def converters(client: Client) -> Converters:
    """The reply converters of the client's typed commands."""
    return client._replies


def connection_states(client: Client) -> tuple[int, int]:
    """The client's open connections now: (used: a request pending, idle).
    Safe to call from another thread."""
    return client._connection_states()


def telemetry_state(client: Client) -> telemetry.ClientState | None:
    """What the telemetry keeps for the client (None until it makes it)."""
    return client._telemetry


def keep_telemetry_state(client: Client, state: telemetry.ClientState) -> None:
    """Keep state for the telemetry with the client."""
    client._telemetry = state


def _after_fork_in_child() -> None:
    for client in list(_clients):
        client._forked()


os.register_at_fork(after_in_child=_after_fork_in_child)
