"""Canaries: the few places that read asyncio's private state, each checked
here against the running Python, so that an upgrade that changes them fails
loudly in one test rather than subtly in use.

- The native connection's probe (native/asyncio/connection.cpp) reads an
  asyncio.StreamReader's ``_buffer``, ``_eof`` and ``_exception`` to tell
  whether a read would wait, without starting one.
- The reference server (nivra/server/listener.py) recognises two reports of
  the selector loop's accept path by their message and by the name of the
  callback behind them (``Handle._callback``, ``_start_serving``).
"""

from __future__ import annotations

import asyncio
import asyncio.selector_events
import inspect

from nivra.server import listener
from support import run


def test_stream_reader_state_read_by_the_native_probe():
    async def main():
        reader = asyncio.StreamReader()
        fresh = (type(reader._buffer), bytes(reader._buffer), reader._eof, reader._exception)
        reader.feed_data(b"reply")
        buffered = bytes(reader._buffer)
        reader.feed_eof()
        ended = reader._eof
        failed = asyncio.StreamReader()
        error = ConnectionResetError()
        failed.set_exception(error)
        return fresh, buffered, ended, failed._exception is error

    fresh, buffered, ended, holds_error = run(main())
    assert fresh == (bytearray, b"", False, None)
    assert buffered == b"reply" and ended is True and holds_error


def test_open_connection_hands_out_the_stream_reader_class_itself():
    # The probe reads the private state only of exactly this class.
    async def main():
        server = await asyncio.start_server(lambda r, w: w.close(), "127.0.0.1", 0)
        reader, writer = await asyncio.open_connection("127.0.0.1", server.sockets[0].getsockname()[1])
        writer.close()
        server.close()
        await server.wait_closed()
        return type(reader)

    assert run(main()) is asyncio.StreamReader


def test_the_accept_reports_the_server_recognises():
    accept = inspect.getsource(asyncio.selector_events.BaseSelectorEventLoop._accept_connection)
    assert repr(listener._ACCEPT_FAILURE) in accept or f'"{listener._ACCEPT_FAILURE}"' in accept
    assert "call_later" in accept and "self._start_serving" in accept
    assert callable(asyncio.selector_events.BaseSelectorEventLoop._start_serving)

    def retry():
        pass

    retry.__name__ = "_start_serving"
    loop = asyncio.SelectorEventLoop()  # the loop whose accept path this is
    try:
        handle = loop.call_later(1.0, retry)
        assert handle._callback is retry
        context = {"exception": ValueError("closed"), "handle": handle}
        assert listener._is_accept_retry(context)
        handle.cancel()
    finally:
        loop.close()
