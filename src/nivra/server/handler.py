"""The server's handler of one client's connection: framing, limits, flow control, deadlines,
stopping."""

from __future__ import annotations

import asyncio
import logging
from typing import TYPE_CHECKING

from nivra.core.parser import ProtocolError, ReplyBuffer, RequestReader, RequestTooLarge
from nivra.wire import ERROR

from .commands import Session, client_error

if TYPE_CHECKING:
    from .listener import Server

__all__ = ["ClientHandler"]

log = logging.getLogger("nivra.server")

# Replies of one read batch are written together up to about this size.
_FLUSH_SIZE = 256 * 1024

_INTERNAL_ERROR = [ERROR, b"internal error"]


class ClientHandler(asyncio.Protocol):
    """Decodes requests, runs them in order and writes the replies.

    The requests complete in one read are answered with one write (large
    replies are written as they come). The connection is closed after a
    malformed request (the stream can no longer be trusted) and after a
    request larger than the server's limit (a small one until the client has
    authenticated, when the server has a password), refused as soon as its
    size is known; requests the command set refuses (unknown command, wrong
    arity) and replies larger than the server's limit (answered with
    client_error) leave it open. While the peer is not reading its replies,
    requests are neither read nor run.

    Deadlines: a request must be complete within the server's request
    timeout of its first byte, a client must have authenticated within it of
    being accepted, and a TLS handshake must be over within the smaller of
    the request and idle timeouts; idleness is measured from the last byte
    received. The connection is closed when one passes.
    """

    def __init__(self, server: Server) -> None:
        self._server = server
        self._session = Session(server.store, server.password, server.client_count, self._authenticated)
        limit = server.max_request
        if not self._session.authenticated:
            limit = min(limit, server.max_unauthenticated_request)
        self._reader = RequestReader(limit)
        self._replies = ReplyBuffer(server.max_reply)
        self._transport: asyncio.Transport | None = None
        self._paused = False  # the peer isn't reading its replies
        self._refused = False
        self._loop: asyncio.AbstractEventLoop | None = None
        self._watch_idle = False
        self._idle_timer: asyncio.TimerHandle | None = None
        self._last_activity = 0.0  # loop time of the last read or resumed write
        # Loop time of the first byte of a request not yet complete, or None.
        self._request_started: float | None = None
        self._request_timer: asyncio.TimerHandle | None = None
        self._auth_timer: asyncio.TimerHandle | None = None
        self._handshake: asyncio.Task[None] | None = None
        # TLS bytes that reached this protocol before the handshake took the
        # stream over (uvloop starts reading after connection_made, whatever
        # it paused): handed to the TLS protocol once it is in place.
        self._early = bytearray()
        self._stopping = False  # the server is stopping: no more requests are read
        self._ended = False  # our side of the stream is closed (stopping)
        self._closed = False
        server.connection_created(self)

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        if not self._server.connection_opened(self):
            # Over the client limit: accepted only to be closed at once.
            self._refused = True
            transport.abort()  # type: ignore[attr-defined]
            return
        self._transport = transport  # type: ignore[assignment]
        loop = self._loop = asyncio.get_running_loop()
        server = self._server
        if not self._session.authenticated and server.request_timeout is not None:
            self._auth_timer = loop.call_later(server.request_timeout, self._check_authenticated)
        if server.tls_context is not None:
            # The handshake runs on the connection already counted against
            # the client limit, under its own deadline (which covers
            # idleness until it is over).
            transport.pause_reading()  # type: ignore[attr-defined]
            self._handshake = loop.create_task(self._start_tls(transport))  # type: ignore[arg-type]
        else:
            self._watch_idleness()

    def _watch_idleness(self) -> None:
        timeout = self._server.idle_timeout
        if timeout is not None and self._loop is not None:
            self._watch_idle = True
            self._last_activity = self._loop.time()
            self._idle_timer = self._loop.call_later(timeout, self._check_idle)

    async def _start_tls(self, plain: asyncio.Transport) -> None:
        server = self._server
        assert self._loop is not None and server.tls_context is not None
        loop = self._loop
        try:
            handshake = asyncio.ensure_future(
                loop.start_tls(
                    plain, self, server.tls_context, server_side=True, ssl_handshake_timeout=server.handshake_timeout
                )
            )
            # start_tls installs the TLS protocol and schedules its
            # connection_made and the resumed reading; two turns on, early
            # bytes go to it right after those, before anything read later.
            loop.call_soon(loop.call_soon, self._hand_over_early, plain)
            transport = await handshake
        except asyncio.CancelledError:
            self._lost()  # start_tls has closed the connection
            raise
        except Exception as exc:
            # A failed handshake is the client's business; one that took too
            # long is counted and reported.
            if isinstance(exc, ConnectionAbortedError):
                server.report_timeout("handshake")
            self._lost()
            return
        finally:
            self._handshake = None
        if self._closed or transport is None:
            if transport is not None:
                transport.abort()
            self._lost()
            return
        self._transport = transport
        self._watch_idleness()
        if self._stopping:
            self.shut_down()
        else:
            self._serve()  # requests that came with the end of the handshake

    def _hand_over_early(self, plain: asyncio.Transport) -> None:
        """Give the TLS protocol the bytes this protocol received in its stead."""
        early, self._early = self._early, bytearray()
        protocol = plain.get_protocol()
        if not early or protocol is self or plain.is_closing():
            return
        view = memoryview(early)
        while view:
            buffer = protocol.get_buffer(len(view))  # type: ignore[attr-defined]
            size = min(len(buffer), len(view))
            buffer[:size] = view[:size]
            protocol.buffer_updated(size)  # type: ignore[attr-defined]
            view = view[size:]

    def connection_lost(self, exc: Exception | None) -> None:
        self._lost()

    def _lost(self) -> None:
        """Bookkeeping of a closed connection (once)."""
        if self._closed:
            return
        self._closed = True
        self._server.connection_closed(self)
        for timer in (self._idle_timer, self._request_timer, self._auth_timer):
            if timer is not None:
                timer.cancel()
        self._idle_timer = self._request_timer = self._auth_timer = None
        self._reader.clear()
        self._transport = None

    def _close_now(self) -> None:
        """Closes on a deadline: at once when the peer isn't reading (the
        close would otherwise wait on its replies)."""
        transport = self._transport
        if transport is None:
            return
        self._refused = True
        if self._paused:
            transport.abort()
        else:
            transport.close()

    def _check_idle(self) -> None:
        timeout = self._server.idle_timeout
        if self._transport is None or timeout is None or self._loop is None:
            return
        loop = self._loop
        idle = loop.time() - self._last_activity
        if idle < timeout:
            self._idle_timer = loop.call_later(timeout - idle, self._check_idle)
            return
        self._idle_timer = None
        self._close_now()

    def _check_authenticated(self) -> None:
        self._auth_timer = None
        if self._transport is not None and not self._session.authenticated:
            self._server.report_timeout("authentication")
            self._close_now()

    def _authenticated(self) -> None:
        # Requests after a successful auth may be as large as the server allows.
        self._reader.limit = self._server.max_request
        if self._auth_timer is not None:
            self._auth_timer.cancel()
            self._auth_timer = None

    def _watch_request(self, taken: bool) -> None:
        """Starts or ends the deadline of the request being received, after
        a pass over the requests that ``taken`` some or not."""
        if not self._reader.buffered:
            self._request_started = None
            return
        if not taken and self._request_started is not None:
            return  # more of the same request, whose deadline stands
        timeout = self._server.request_timeout
        if timeout is None or self._loop is None:
            return
        self._request_started = self._loop.time()
        if self._request_timer is None:
            self._request_timer = self._loop.call_later(timeout, self._check_request)

    def _check_request(self) -> None:
        self._request_timer = None
        started = self._request_started
        timeout = self._server.request_timeout
        if self._transport is None or started is None or timeout is None or self._loop is None:
            return
        loop = self._loop
        if self._paused:
            # Nothing is read while the peer doesn't read: its deadline waits.
            self._request_timer = loop.call_later(timeout, self._check_request)
            return
        late = loop.time() - started
        if late < timeout:
            self._request_timer = loop.call_later(timeout - late, self._check_request)
            return
        self._server.report_timeout("request")
        self._close_now()

    def data_received(self, data: bytes) -> None:
        if self._refused or self._transport is None or self._stopping:
            return  # after a refusal, or when stopping: the stream is not read
        if self._handshake is not None and self._transport.get_protocol() is self:
            # The plain stream, before the TLS protocol has taken it over:
            # the client's first handshake bytes, kept for that protocol.
            self._early += data
            self._transport.pause_reading()
            return
        if self._watch_idle:
            self._last_activity = self._loop.time()  # type: ignore[union-attr]
        try:
            self._reader.feed(data)
        except Exception:
            log.exception("closing a client connection after an internal error")
            self._fail([ERROR, b"internal error"])
            return
        if self._handshake is not None:
            # Decrypted before start_tls has handed over the TLS transport
            # (self._transport is still the plain one): served once it has.
            return
        self._serve()

    def _serve(self) -> None:
        transport = self._transport
        if transport is None or self._paused:  # gone, or waiting for the peer to read
            return
        replies = self._replies
        add = replies.add
        reader = self._reader
        get = reader.get
        execute = self._session.execute
        try:
            request = get()
            taken = request is not None
            while request is not None:
                try:
                    reply = execute(request)
                except Exception:
                    # The request was read whole, so the stream is still in step.
                    log.exception("internal error while running a command")
                    reply = _INTERNAL_ERROR
                if add(reply) >= _FLUSH_SIZE:
                    # May pause writing (and so this loop) until the peer reads.
                    transport.write(replies.take())
                    if self._paused:
                        break
                request = get()
        except RequestTooLarge as exc:
            self._fail(client_error(str(exc)))
            return
        except ProtocolError as exc:
            self._fail(client_error(f"malformed request: {exc}"))
            return
        except Exception:
            # A fault of ours while reading the stream: it can't be trusted.
            log.exception("closing a client connection after an internal error")
            self._fail(_INTERNAL_ERROR)
            return
        if len(replies) and self._transport is not None:
            transport.write(replies.take())
        if self._paused or self._transport is None:
            return
        if self._stopping:
            self._end_stream()  # every request read is answered
        elif reader.buffered or self._request_started is not None:
            self._watch_request(taken)

    def _fail(self, reply: list[bytes]) -> None:
        """Answer the requests served so far and ``reply``, then close."""
        self._refused = True
        transport = self._transport
        if transport is None:
            return
        replies = self._replies
        replies.add(reply)
        transport.write(replies.take())
        transport.close()

    def pause_writing(self) -> None:
        self._paused = True
        if self._transport is not None and not self._transport.is_closing():
            self._transport.pause_reading()

    def resume_writing(self) -> None:
        self._paused = False
        if self._transport is not None and not self._transport.is_closing():
            if self._watch_idle:
                self._last_activity = self._loop.time()  # type: ignore[union-attr]
            if not self._stopping:
                self._transport.resume_reading()
            if not self._refused:
                self._serve()  # requests read before the pause

    def shut_down(self) -> None:
        """The server is stopping: read no more requests, answer those
        already read, then close.

        An idle connection is closed at once. One with replies still to
        deliver or a request arriving ends its stream after its last reply
        and is closed when the peer closes too (the server aborts it at the
        end of its shutdown timeout): closing while the peer is still sending
        would reset the connection and lose replies not yet delivered.
        """
        self._stopping = True
        if self._handshake is not None:
            self._handshake.cancel()
            return
        transport = self._transport
        if transport is None or transport.is_closing():
            return
        if self._paused:
            return  # resume_writing answers the rest, then ends the stream
        if self._refused or not (transport.get_write_buffer_size() or self._reader.buffered):
            transport.close()
            return
        self._end_stream()

    def _end_stream(self) -> None:
        """Half-closes after the replies written so far, then reads (and
        drops) what the peer still sends until it closes."""
        transport = self._transport
        if transport is None or transport.is_closing() or self._ended:
            return
        self._ended = True
        if transport.can_write_eof():
            transport.write_eof()
            transport.resume_reading()
        else:
            transport.close()

    def abort(self) -> None:
        """Close the connection at once, dropping unsent replies."""
        if self._handshake is not None:
            self._handshake.cancel()
        if self._transport is not None:
            self._transport.abort()
