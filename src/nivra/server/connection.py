"""One client connection: framing, limits, flow control, idleness."""

from __future__ import annotations

import asyncio
import logging
from typing import TYPE_CHECKING

from nivra.core.parser import ProtocolError, ReplyBuffer, RequestReader, RequestTooLarge

from .commands import ERROR, Session, client_error

if TYPE_CHECKING:
    from .listener import Server

__all__ = ["ClientConnection"]

log = logging.getLogger("nivra.server")

# Replies of one read batch are written together up to about this size.
_FLUSH_SIZE = 256 * 1024

_INTERNAL_ERROR = [ERROR, b"internal error"]


class ClientConnection(asyncio.Protocol):
    """Decodes requests, runs them in order and writes the replies.

    The requests complete in one read are answered with one write (large
    replies are written as they come). The connection is closed after a
    malformed request (the stream can no longer be trusted) and after a
    request larger than the server's limit, refused as soon as its size is
    known; requests the command set refuses (unknown command, wrong arity)
    and replies larger than the server's limit (answered with client_error)
    leave it open. While the peer is not reading its replies, requests are
    neither read nor run.
    """

    def __init__(self, server: Server) -> None:
        self._server = server
        self._reader = RequestReader(server.max_request)
        self._replies = ReplyBuffer(server.max_reply)
        self._session = Session(server.store, server.password, server.client_count)
        self._transport: asyncio.Transport | None = None
        self._paused = False  # the peer isn't reading its replies
        self._refused = False
        self._loop: asyncio.AbstractEventLoop | None = None  # set while idleness is watched
        self._idle_timer: asyncio.TimerHandle | None = None
        self._last_activity = 0.0  # loop time of the last read or resumed write
        server.connection_created(self)

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        if not self._server.connection_opened(self):
            # Over the client limit: accepted only to be closed at once.
            self._refused = True
            transport.abort()  # type: ignore[attr-defined]
            return
        self._transport = transport  # type: ignore[assignment]
        if self._server.idle_timeout is not None:
            self._loop = loop = asyncio.get_running_loop()
            self._last_activity = loop.time()
            self._idle_timer = loop.call_later(self._server.idle_timeout, self._check_idle)

    def connection_lost(self, exc: Exception | None) -> None:
        self._server.connection_closed(self)
        if self._idle_timer is not None:
            self._idle_timer.cancel()
            self._idle_timer = None
        self._reader.clear()
        self._transport = None

    def _check_idle(self) -> None:
        timeout = self._server.idle_timeout
        transport = self._transport
        if transport is None or timeout is None:
            return
        loop = asyncio.get_running_loop()
        idle = loop.time() - self._last_activity
        if idle < timeout:
            self._idle_timer = loop.call_later(timeout - idle, self._check_idle)
            return
        self._idle_timer = None
        # A peer that doesn't read would keep the close waiting on its replies.
        if self._paused:
            transport.abort()
        else:
            transport.close()

    def data_received(self, data: bytes) -> None:
        if self._refused or self._transport is None:
            return
        if self._loop is not None:
            self._last_activity = self._loop.time()
        try:
            self._reader.feed(data)
        except Exception:
            log.exception("closing a client connection after an internal error")
            self._fail([ERROR, b"internal error"])
            return
        self._serve()

    def _serve(self) -> None:
        transport = self._transport
        if transport is None:  # the connection is already gone
            return
        replies = self._replies
        add = replies.add
        get = self._reader.get
        execute = self._session.execute
        try:
            while not self._paused:
                request = get()
                if request is None:
                    break
                try:
                    reply = execute(request)
                except Exception:
                    # The request was read whole, so the stream is still in step.
                    log.exception("internal error while running a command")
                    reply = _INTERNAL_ERROR
                if add(reply) >= _FLUSH_SIZE:
                    # May pause writing (and so this loop) until the peer reads.
                    transport.write(replies.take())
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
            if self._loop is not None:
                self._last_activity = self._loop.time()
            self._transport.resume_reading()
            if not self._refused:
                self._serve()  # requests read before the pause

    def close(self) -> None:
        """Close the connection, flushing replies already written."""
        if self._transport is not None:
            self._transport.close()

    def abort(self) -> None:
        """Close the connection at once, dropping unsent replies."""
        if self._transport is not None:
            self._transport.abort()
