"""One TCP connection to a nivra server (`Connection`) and a bounded,
fork-aware pool of them (`ConnectionPool`), for asyncio."""

import asyncio
import threading
from typing import Any, TypedDict, Unpack

from nivra.core.parser import Reader

# What a command argument may be: bytes as they are, str as UTF-8, int as its
# decimal text.
_Argument = bytes | str | int

class Connection:
    """One TCP connection to the server, used by one caller at a time.

    Made unconnected; `connect` opens it. Commands go out with
    `send_command` and their replies come back, in order, from
    `read_response`; several commands may be sent before their replies are
    read (pipelining).

    Every attribute is a plain instance attribute that callers may read:

    Attributes:
        pid: The id of the process that made the connection. In any other
            process (a forked child) `disconnect` and the finaliser leave the
            inherited streams open and untouched, for the parent's sake.
        host: The server's host name or address.
        port: The server's TCP port.
        password: Sent with ``auth`` by `connect` when not None.
        socket_keepalive: Whether `connect` sets the keep-alive options.
        socket_keepalive_options: TCP-level socket options set by `connect`
            when `socket_keepalive` is true (option number to value).
        socket_recv_size: The most bytes one read from the stream asks for.
        parser: The reply reader the received bytes are fed to.
        reader: The stream reader while connected, else None.
        writer: The stream writer while connected, else None.
        next_response: A reply the probe (`in_use`) read ahead and holds for
            the next `read_response`, or None.
        replies_owed: Replies still owed to the caller: one more per request
            handed to the writer, one fewer per reply returned. While any are
            owed `in_use` reports the connection busy.
        opened_on: The event loop the streams were opened on and the id of
            the thread that ran it, set by `connect` (None when no loop was
            running): the finaliser closes the connection there.
    """

    pid: int
    host: str | None
    port: int
    password: str | None
    socket_keepalive: bool
    socket_keepalive_options: dict[int, int | bytes]
    socket_recv_size: int
    parser: Reader
    reader: asyncio.StreamReader | None
    writer: asyncio.StreamWriter | None
    next_response: list[bytes] | None
    replies_owed: int
    opened_on: tuple[asyncio.AbstractEventLoop, int] | None

    def __init__(
        self,
        host: str | None = "localhost",
        port: int = 7036,
        password: str | None = None,
        socket_keepalive: bool = False,
        socket_keepalive_options: dict[int, int | bytes] | None = None,
        socket_recv_size: int = 65536,
    ) -> None:
        """Makes an unconnected connection; nothing touches the network.

        Args:
            host: The server's host name or address (exactly a str, or None).
            port: The server's TCP port: an int (or an object with
                ``__index__``) in the 32-bit range; a float is refused, never
                truncated.
            password: Sent with ``auth`` on every `connect` (exactly a str),
                or None for no authentication.
            socket_keepalive: When true, `connect` also sets ``SO_REUSEADDR``,
                ``SO_KEEPALIVE`` and each option of `socket_keepalive_options`.
            socket_keepalive_options: TCP-level options (option number to
                value) for `socket_keepalive`; exactly a dict, or None for none.
            socket_recv_size: The most bytes one read asks for, greater than
                0; converted like `port`.

        Raises:
            TypeError: "Argument 'host' has incorrect type (expected str, got
                bytes)" and the like for `host`, `password` and
                `socket_keepalive_options`; "an integer is required" for a
                `port` or `socket_recv_size` that is not an integer (a float
                included).
            OverflowError: `port` or `socket_recv_size` outside 32 bits.
            ValueError: "Argument 'socket_recv_size' must be greater than 0
                (got 0)": a size that could never read.
        """
    def __del__(self) -> None:
        """Closes a connection dropped while open, on the loop it was opened
        on (`opened_on`): on that loop's thread as a task (or to the end when
        the loop is not running), from another thread by handing the close to
        the loop thread-safely, not at all once that loop is closed. No loop
        is ever made. In a forked child the inherited streams are kept alive
        and untouched instead. Ordinary errors are swallowed."""
    def is_connected(self) -> bool:
        """True while both streams are set (`reader` and `writer` not None).
        It does not look at the network: a stream the server closed still
        counts until a read finds the end."""
    async def connect(self) -> None:
        """Opens the stream unless connected already, then authenticates.

        TCP no-delay is always set; with `socket_keepalive`, also
        ``SO_REUSEADDR``, ``SO_KEEPALIVE`` and every option of
        `socket_keepalive_options`. A new stream starts clean: replies left
        by the previous one are dropped. With a `password`, sends ``auth``
        and requires exactly ``[b"ok"]`` back. A call that does not finish
        once the stream is open (an error, or a cancellation) closes that
        stream before the error goes on, so the next call starts over.

        Raises:
            OSError: The host refused or could not be reached (the stream's
                own errors reach the caller unchanged).
            RuntimeError: "Invalid password": the reply to ``auth`` was not a
                success, or reading it failed (that error is the
                ``__context__``); the connection is closed first.
        """
    async def disconnect(self) -> None:
        """Closes the stream if connected (a reset by the peer counts as
        closed) and sets `reader` and `writer` to None before it waits for
        the close; the wait lasts at most 5 seconds, after which (or when it
        is cancelled) the transport is aborted. Replies already read stay
        readable. In a forked child the inherited streams are kept alive and
        untouched instead of closed."""
    async def in_use(self) -> bool:
        """The readiness probe: True when a reply is owed or waiting.

        True when `replies_owed` is above 0, or when a reply has already
        arrived (it is kept in `next_response` for the next `read_response`).
        Otherwise polls the stream without ever waiting: bytes already
        received are taken at once, and a read that would have to wait is
        abandoned cleanly (False).

        Raises:
            ConnectionError: "Server closed": the server closed the stream;
                the connection is closed before the error is raised. Any other
                error of the poll also closes the connection first.
            TimeoutError: The stream's socket timed out (the stream's own
                failure, never looped on).
        """
    async def send_command(self, cmd: str, args: tuple[_Argument, ...]) -> None:
        """Encodes one command and writes it, then waits for the writer to drain.

        Counts one more reply owed once the request is handed to the writer.

        Args:
            cmd: The command name, exactly a str (``delete`` is sent as ``del``).
            args: The arguments, exactly a tuple; each bytes (as it is), str
                (as UTF-8) or int (as its decimal text).

        Raises:
            TypeError: `cmd` not a str or `args` not a tuple ("Argument 'cmd'
                has incorrect type (expected str, got bytes)"), raised by the
                call itself; "Expected bytes, got float" for an argument of
                another type.
        """
    async def read_response(self) -> list[bytes]:
        """Returns the next reply, one list of bytes per block, waiting for
        it as long as it takes (there is no read timeout: bound it with
        ``asyncio.timeout`` if needed). Replies come in the order the server
        sent them. A reply held in `next_response` is returned first.

        Raises:
            ConnectionError: "Server closed": the stream ended first.
            nivra.core.parser.ProtocolError: The server sent bytes outside
                the framing.
            TimeoutError: The stream's socket timed out.
        """
    async def read_from_socket(self, wait: bool) -> bool:
        """Reads once from the stream and feeds the bytes to `parser`.

        Args:
            wait: True: wait for bytes as long as it takes. False: a poll
                that never suspends: take what has already arrived, or give
                up at once. Only the truth value is kept, taken by the call.

        Returns:
            True when bytes were fed; False when a poll found nothing to take,
            or when a read that waited on a live stream ended in a timeout.

        Raises:
            ConnectionError: "Server closed": the stream ended.
            TimeoutError: The stream itself failed with it (its reader holds
                the error, or the read failed without waiting).
        """

# The keyword arguments a pool passes on to each Connection it makes.
class _ConnectionKwargs(TypedDict, total=False):
    host: str | None
    port: int
    password: str | None
    socket_keepalive: bool
    socket_keepalive_options: dict[int, int | bytes] | None
    socket_recv_size: int

class ConnectionPool:
    """A bounded pool of `Connection` objects for one server, safe across
    ``os.fork``.

    The pool never waits for a connection: with every connection handed out
    and the limit reached, `get_connection` raises at once; callers that
    want to queue do so themselves (for example on an ``asyncio.Semaphore``
    of the pool's size). Every coroutine method first calls `checkpid`, so a
    forked child starts afresh instead of sharing its parent's sockets.

    Attributes:
        pid: The id of the process the pool's state belongs to.
        max_connections: The most connections the pool makes (from 1 to
            2147483647).
        connection_kwargs: The keyword arguments every new `Connection` is
            built from (a fresh copy each time).
        fork_lock: Lets one thread carry out the start afresh after a fork.
        created_connections: Connections made since the last `reset`, less
            foreign ones given back.
        available_connections: Idle connections, a stack: the last one given
            back is the next one handed out.
        in_use_connections: Connections handed out and not yet given back.
        lock: Held by the coroutine methods for their bookkeeping.
    """

    pid: int
    max_connections: int
    connection_kwargs: dict[str, Any]
    fork_lock: threading.Lock
    created_connections: int
    available_connections: list[Connection]
    in_use_connections: set[Connection]
    lock: asyncio.Lock

    def __init__(self, max_connections: int = 0, **connection_kwargs: Unpack[_ConnectionKwargs]) -> None:
        """Makes an empty pool; nothing touches the network.

        Args:
            max_connections: The most connections to make; 0 or less means no
                practical limit (2147483647). An int (or an object with
                ``__index__``) in the 32-bit range; a float is refused.
            **connection_kwargs: Keyword arguments for every `Connection` the
                pool makes; not examined until a connection is made.

        Raises:
            TypeError: "an integer is required": `max_connections` is not
                an integer (a float included).
            OverflowError: `max_connections` outside 32 bits.
        """
    def reset(self) -> None:
        """Starts afresh: no connections counted, new empty collections, a new
        lock. The connections it held are forgotten, not closed."""
    def checkpid(self) -> None:
        """In a process other than the pool's (a forked child), starts the
        pool afresh (`reset`) and adopts this process's id; otherwise does
        nothing.

        Raises:
            Exception: "ChildDeadLockError": the fork lock could not be taken
                within 5 seconds (another thread of the parent held it at the
                fork); the pool is left as it was.
        """
    def owns_connection(self, connection: Connection) -> bool:
        """Whether a connection belongs to the pool's process.

        Args:
            connection: The connection; its `pid` is compared with the pool's.

        Raises:
            AttributeError: `connection` has no ``pid``.
        """
    def make_connection(self) -> Connection:
        """Makes and counts a new, unconnected `Connection` from
        `connection_kwargs`; it goes into neither collection.

        Raises:
            ConnectionError: "Too many connections": `max_connections` are
                made already.
        """
    async def get_connection(self) -> Connection:
        """Hands out a connection, opened and probed.

        Takes the idle connection given back last, or makes a new one,
        connects it and probes it with `Connection.in_use`: a connection that
        holds or owes a reply is closed and reopened once, so a caller never
        receives another caller's reply; so is one the server closed or whose
        stream failed while it was idle (any ``OSError`` of the stream, a
        keepalive's ``ETIMEDOUT`` included). Give it back with `release`. A
        caller cancelled while its connection is being opened or probed gives
        it back at once, closed, before the cancellation goes on.

        Raises:
            ConnectionError: "Too many connections": none idle and the limit
                reached (nothing is waited for). "Connection not ready": still
                busy after being reopened once (its ``__context__`` is
                "Connection in use").
            OSError: Connecting failed; the connection is given back first.
            Exception: "ChildDeadLockError", see `checkpid`.
        """
    async def release(self, connection: Connection) -> None:
        """Gives a connection back, still open, for the next caller.

        Args:
            connection: A connection `get_connection` handed out; do not
                use it afterwards. One made in another process (before a
                fork) is counted out and disconnected instead. One that is
                not handed out (given back already, or never handed out by
                this pool) is neither stacked nor counted; a foreign one is
                still disconnected. Cancelled while waiting for the pool's
                lock, the connection is given back all the same.

        Raises:
            AttributeError: `connection` has no ``pid``.
            Exception: "ChildDeadLockError", see `checkpid`.
        """
    async def disconnect(self) -> None:
        """Closes every connection, idle and handed out, all at once, and
        keeps them: the pool stays usable and reopens a connection when it
        hands it out again.

        Raises:
            Exception: The first error among the closes (idle connections
                first), after every close has finished.
        """
