"""The high-level client (`Client`) and its pipelines (`Pipeline`): many
tasks sharing a few multiplexed connections, typed values, bounded waits,
resends after a lost connection."""

import asyncio
import os
import ssl as _ssl
from collections.abc import Callable, Iterable, Mapping
from types import GenericAlias
from typing import Any, Generic, Literal, Protocol, Self, TypeVar, overload

from .replies import Converters
from .telemetry import ClientState
from .typed_commands import Commands
from .typed_commands import Key as _Key
from .typed_commands import Value as _Value

__all__ = ["Client", "Pipeline"]

# The type of values: bytes, or str with decode_responses=True.
_T = TypeVar("_T", bytes, str)

DEFAULT_PORT: int
STAT_NAMES: tuple[str, ...]

class Client(Commands, Generic[_T]):
    """A client of one server, shared by any number of tasks on one event loop.

    The typed commands are plain methods returning a future of the value.
    Keys are bytes or str (UTF-8); values bytes, str or int.

    ``Client[bytes]`` and ``Client[str]`` name the client by the type of its
    values (str with ``decode_responses=True``), for annotations.

    Attributes:
        decode_responses: Whether values come back as str (UTF-8) rather
            than bytes.
    """

    decode_responses: bool
    def __class_getitem__(cls, item: Any, /) -> GenericAlias:
        """The class named by item, the type of its values (bytes, or str with
        decode_responses=True), as annotations name it."""
    @overload
    def __init__(
        self: Client[bytes],
        host: str = "localhost",
        port: int = 7036,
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
        decode_responses: Literal[False] = False,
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
    @overload
    def __init__(
        self: Client[str],
        host: str = "localhost",
        port: int = 7036,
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
        decode_responses: Literal[True],
    ) -> None:
        """A client with str values (decode_responses=True); host, port,
        password, password_file, unix_socket, ssl, connections,
        connect_timeout, command_timeout, max_pending, max_backlog, retries,
        retry_backoff, close_timeout, idle_timeout, max_lifetime and
        health_check_interval as for bytes values."""
    @overload
    @classmethod
    def from_url(cls, url: str, *, decode_responses: Literal[False] = False, **options: Any) -> Client[bytes]:
        """A client (of cls) configured by url: ``nivra://[:password@]host[:port][?option=value&...]``,
        ``nivras://`` (TLS) or ``nivra+unix://[:password@]/path``; the URL's
        options are keyword arguments of the constructor, overridden by
        options (decode_responses included).

        Characters a URL reserves (``/ ? # @ :`` and ``%``) are
        percent-encoded in the password (``nivra://:p%2Fss@host`` for
        ``p/ss``). A URL is never the ``host`` of ``Client()``: a host
        holding ``@`` or ``/`` is refused with ValueError."""
    @overload
    @classmethod
    def from_url(cls, url: str, *, decode_responses: Literal[True], **options: Any) -> Client[str]:
        """As above (cls, url and options), with decode_responses=True."""
    def get(self, key: _Key) -> asyncio.Future[_T | None]:
        """The value of key, or None when it does not exist."""
    def set(self, key: _Key, value: _Value) -> asyncio.Future[None]:
        """Store value under key."""
    def delete(self, key: _Key) -> asyncio.Future[bool]:
        """Remove key; True if it existed. Not resent once written: its
        answer would change."""
    def exists(self, key: _Key) -> asyncio.Future[bool]:
        """Whether key exists."""
    def incr(self, key: _Key, amount: int = 1) -> asyncio.Future[int]:
        """Add amount to the integer stored under key (0 when missing); the
        new value. Never resent after a lost connection."""
    def multi_get(self, keys: Iterable[_Key]) -> asyncio.Future[list[_T | None]]:
        """The values of keys, in their order, None where missing."""
    def multi_set(self, mapping: Mapping[_Key, _Value]) -> asyncio.Future[None]:
        """Store every key and value of mapping."""
    def multi_del(self, keys: Iterable[_Key]) -> asyncio.Future[int]:
        """Remove keys; how many existed. Not resent once written."""
    def dbsize(self) -> asyncio.Future[int]:
        """The number of keys."""
    def ping(self) -> asyncio.Future[bool]:
        """True once the server answers."""
    def echo(self, message: _Value) -> asyncio.Future[_T]:
        """The message, sent back by the server."""
    def info(self) -> asyncio.Future[dict[str, str]]:
        """The server's information fields."""
    def flushdb(self) -> asyncio.Future[None]:
        """Remove every key."""
    def execute(self, command: str, *args: _Value) -> asyncio.Future[list[_T]]:
        """Any command with its args; the reply as a list, the status word
        first. A failure status raises ResponseError."""
    def execute_command(self, command: str, *args: _Value) -> asyncio.Future[list[_T]]:
        """The same as execute (command, args)."""
    def pipeline(self, raise_on_error: bool = True) -> Pipeline[_T]:
        """A pipeline of this client; raise_on_error: see Pipeline."""
    async def close(self) -> None:
        """Wait up to close_timeout for the replies still due, then close
        every connection; requests left fail with ConnectionError."""
    async def __aenter__(self) -> Self:
        """The client itself."""
    async def __aexit__(self, *exc_info: object) -> None:
        """Close the client (exc_info is not used)."""
    def __del__(self) -> None:
        """An unreachable client never closed: its connections are closed
        on their own loop and a ResourceWarning is emitted."""
    def stats(self) -> dict[str, int]:
        """Counters: requests, replies, discarded, timeouts, retries,
        connects, reconnects, writes, bytes_in, bytes_out, rejected (refused
        by max_backlog), idle_closed, rotated (max_lifetime), idle_checks,
        idle_check_failures; and pending and connections_open now."""

def live_clients() -> list[Client[Any]]:
    """Every Client not yet collected (for the telemetry's connection counter)."""

# What the package's own modules (the sharded client, its nodes, the
# telemetry) use of a Client.

class FailureObserver(Protocol):
    """Told of each failed connection of a client, after the client has
    dealt with its requests (see observe_failures)."""

    def connection_failed(
        self, mode: str, make_error: Callable[[], BaseException], cause: BaseException | None
    ) -> None:
        """A connection failed: mode is LOST, EXPIRED, FATAL or CONNECT (nivra.link);
        make_error makes the error its requests got; cause is what
        failed underneath (None for a connect cut short by close())."""

def observe_failures(client: Client[Any], observer: FailureObserver | None) -> None:
    """Tell observer of every failed connection of client (None: no one)."""

def endpoint(client: Client[Any]) -> tuple[str, int | None]:
    """The client's server: (host, port), or (the unix socket's path, None)."""

def event_loop(client: Client[Any]) -> asyncio.AbstractEventLoop | None:
    """The event loop the client belongs to (since its first request), or None."""

def connect_timeout(client: Client[Any]) -> float | None:
    """The client's connect_timeout."""

def converters(client: Client[Any]) -> Converters:
    """The reply converters of the client's typed commands."""

def connection_states(client: Client[Any]) -> tuple[int, int]:
    """The client's open connections now: (used: a request pending, idle).
    Safe to call from another thread."""

def telemetry_state(client: Client[Any]) -> ClientState | None:
    """What the telemetry keeps for the client (None until it makes it)."""

def keep_telemetry_state(client: Client[Any], state: ClientState) -> None:
    """Keep state for the telemetry with the client."""

class Pipeline(Commands, Generic[_T]):
    """Commands queued by its typed methods (each returns the pipeline) and
    sent together by `execute`, in one write."""

    def __class_getitem__(cls, item: Any, /) -> GenericAlias:
        """The class named by item, the type of its values (bytes, or str with
        decode_responses=True), as annotations name it."""

    def __init__(self, client: Client[_T], raise_on_error: bool = True) -> None:
        """A pipeline of client; with raise_on_error a failure status raises
        its ResponseError, otherwise it is returned in place of the result."""
    def get(self, key: _Key) -> Self:
        """Queue a get of key."""
    def set(self, key: _Key, value: _Value) -> Self:
        """Queue a set of key to value."""
    def delete(self, key: _Key) -> Self:
        """Queue a delete of key."""
    def exists(self, key: _Key) -> Self:
        """Queue an exists of key."""
    def incr(self, key: _Key, amount: int = 1) -> Self:
        """Queue an incr of key by amount (a pipeline holding one is never resent)."""
    def multi_get(self, keys: Iterable[_Key]) -> Self:
        """Queue a multi_get of keys."""
    def multi_set(self, mapping: Mapping[_Key, _Value]) -> Self:
        """Queue a multi_set of mapping."""
    def multi_del(self, keys: Iterable[_Key]) -> Self:
        """Queue a multi_del of keys."""
    def dbsize(self) -> Self:
        """Queue a dbsize."""
    def ping(self) -> Self:
        """Queue a ping."""
    def echo(self, message: _Value) -> Self:
        """Queue an echo of message."""
    def info(self) -> Self:
        """Queue an info."""
    def flushdb(self) -> Self:
        """Queue a flushdb."""
    def execute_command(self, command: str, *args: _Value) -> Self:
        """Queue any command with its args."""
    def __len__(self) -> int:
        """The number of commands queued."""
    async def __aenter__(self) -> Self:
        """The pipeline itself."""
    async def __aexit__(self, *exc_info: object) -> None:
        """Nothing (exc_info is not used): `execute` sends the commands."""
    async def execute(self, raise_on_error: bool | None = None) -> list[Any]:
        """Send the queued commands in one write and return their results in
        order; raise_on_error, when not None, overrides the pipeline's."""
