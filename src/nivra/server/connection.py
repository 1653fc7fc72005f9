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


class ClientConnection(asyncio.Protocol):
    """Decodes requests, runs them in order and writes the replies.

    All requests complete in one read are answered with one write. The
    connection is closed after a malformed request (the stream can no longer
    be trusted) and after a request larger than the server's limit; requests
    the command set refuses (unknown command, wrong arity) leave it open.
    While the peer is not reading its replies, reading stops too.
    """

    def __init__(self, server: Server) -> None:
        self._server = server
        self._reader = Reader()
        self._session = Session(server.store, server.password, server.client_count)
        self._transport: asyncio.Transport | None = None
        self._buffered = 0  # bytes of the request not yet complete
        self._refused = False

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        self._transport = transport  # type: ignore[assignment]
        self._server.connection_opened(self)

    def connection_lost(self, exc: Exception | None) -> None:
        self._server.connection_closed(self)
        self._reader.clear()
        self._transport = None

    def data_received(self, data: bytes) -> None:
        if self._refused or self._transport is None:
            return
        replies: list[bytes] = []
        try:
            self._answer(data, replies)
        except ProtocolError as exc:
            replies.append(encode_reply(client_error(f"malformed request: {exc}")))
            self._refused = True
        except Exception:
            # A fault of ours while reading the stream: it can't be trusted.
            log.exception("closing a client connection after an internal error")
            replies.append(encode_reply([ERROR, b"internal error"]))
            self._refused = True
        if replies:
            self._transport.write(b"".join(replies))
        if self._refused:
            self._transport.close()

    def _answer(self, data: bytes, replies: list[bytes]) -> None:
        limit = self._server.max_request
        reader = self._reader
        reader.feed(data)
        self._buffered += len(data)
        while (request := reader.get()) is not None:
            size = framed_size(request)
            self._buffered -= size
            if size > limit:
                self._refuse_size(replies)
                return
            replies.append(encode_reply(self._execute(request)))
        if self._buffered > limit:
            self._refuse_size(replies)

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

    # Flow control: stop reading requests while replies can't be written.
    def pause_writing(self) -> None:
        if self._transport is not None and not self._transport.is_closing():
            self._transport.pause_reading()

    def resume_writing(self) -> None:
        if self._transport is not None and not self._transport.is_closing():
            self._transport.resume_reading()

    def close(self) -> None:
        """Close the connection, flushing replies already written."""
        if self._transport is not None:
            self._transport.close()

    def abort(self) -> None:
        """Close the connection at once, dropping unsent replies."""
        if self._transport is not None:
            self._transport.abort()
