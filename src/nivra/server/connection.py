"""One client connection: framing, limits, flow control."""

from __future__ import annotations

import asyncio
import logging
from typing import TYPE_CHECKING

from nivra.core.parser import ProtocolError, Reader

from .commands import ERROR, Session, client_error
from .framing import encode_reply, framed_size

if TYPE_CHECKING:
    from .listener import Server

__all__ = ["ClientConnection"]

log = logging.getLogger("nivra.server")

# Replies of one read batch are written together up to about this size.
_FLUSH_SIZE = 256 * 1024


class ClientConnection(asyncio.Protocol):
    """Decodes requests, runs them in order and writes the replies.

    The requests complete in one read are answered with one write (large
    replies are written as they come). The connection is closed after a
    malformed request (the stream can no longer be trusted) and after a
    request larger than the server's limit; requests the command set refuses
    (unknown command, wrong arity) leave it open. While the peer is not
    reading its replies, requests are neither read nor run.
    """

    def __init__(self, server: Server) -> None:
        self._server = server
        self._reader = Reader()
        self._session = Session(server.store, server.password, server.client_count)
        self._transport: asyncio.Transport | None = None
        self._buffered = 0  # bytes fed to the reader and not yet taken as requests
        self._paused = False  # the peer isn't reading its replies
        self._refused = False

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        self._transport = transport  # type: ignore[assignment]
        self._server.connection_opened(self)

    def connection_lost(self, exc: Exception | None) -> None:
        self._server.connection_closed(self)
        self._reader.clear()
        self._transport = None

    def data_received(self, data: bytes) -> None:
        if not self._refused and self._transport is not None:
            self._serve(data)

    def _serve(self, data: bytes | None) -> None:
        transport = self._transport
        if transport is None:  # the connection is already gone
            return
        replies: list[bytes] = []
        try:
            if data is not None:
                self._reader.feed(data)
                self._buffered += len(data)
            self._answer(replies)
        except ProtocolError as exc:
            replies.append(encode_reply(client_error(f"malformed request: {exc}")))
            self._refused = True
        except Exception:
            # A fault of ours while reading the stream: it can't be trusted.
            log.exception("closing a client connection after an internal error")
            replies.append(encode_reply([ERROR, b"internal error"]))
            self._refused = True
        if replies:
            transport.write(b"".join(replies))
        if self._refused:
            transport.close()

    def _answer(self, replies: list[bytes]) -> None:
        limit = self._server.max_request
        reader = self._reader
        pending = 0
        while not self._paused:
            request = reader.get()
            if request is None:
                # What is left is the start of a request: refuse it as soon
                # as it is too large, not once it is complete.
                if self._buffered > limit:
                    self._refuse_size(replies)
                return
            size = framed_size(request)
            self._buffered -= size
            if size > limit:
                self._refuse_size(replies)
                return
            reply = encode_reply(self._execute(request))
            replies.append(reply)
            pending += len(reply)
            if pending >= _FLUSH_SIZE:
                # May pause writing (and so the loop) until the peer reads.
                if self._transport is None:
                    return
                self._transport.write(b"".join(replies))
                replies.clear()
                pending = 0

    def _execute(self, request: list[bytes]) -> list[bytes]:
        try:
            return self._session.execute(request)
        except Exception:
            # The request was read whole, so the stream is still in step.
            log.exception("internal error while running a command")
            return [ERROR, b"internal error"]

    def _refuse_size(self, replies: list[bytes]) -> None:
        limit = self._server.max_request
        replies.append(encode_reply(client_error(f"request larger than {limit} bytes")))
        self._refused = True

    def pause_writing(self) -> None:
        self._paused = True
        if self._transport is not None and not self._transport.is_closing():
            self._transport.pause_reading()

    def resume_writing(self) -> None:
        self._paused = False
        if self._transport is not None and not self._transport.is_closing():
            self._transport.resume_reading()
            if not self._refused:
                self._serve(None)  # requests read before the pause

    def close(self) -> None:
        """Close the connection, flushing replies already written."""
        if self._transport is not None:
            self._transport.close()

    def abort(self) -> None:
        """Close the connection at once, dropping unsent replies."""
        if self._transport is not None:
            self._transport.abort()
