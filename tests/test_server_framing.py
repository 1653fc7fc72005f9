"""The server's side of the framing: RequestReader (bounded requests in) and
ReplyBuffer (bounded replies out)."""

from __future__ import annotations

import pytest

from nivra.core.parser import ProtocolError, ReplyBuffer, RequestReader, RequestTooLarge
from support import drain, frame
from test_parser import assert_flat_allocations

SET = frame("set", "key", "v" * 20)  # 32 bytes


@pytest.mark.parametrize(
    "limit, stream, served",
    [
        # The limit counts whole framed requests, byte for byte.
        pytest.param(len(SET), SET * 3, 3, id="exactly-at-the-limit"),
        pytest.param(len(SET) - 1, SET, 0, id="one-byte-over"),
        # A length header announcing more than the limit: refused before any data.
        pytest.param(100, SET + b"268435456\n", 1, id="header-announces-too-much"),
        pytest.param(100, b"3\nset\n95\n", 0, id="header-after-a-block"),
        # Length digits already past the limit, before their line feed.
        pytest.param(100, b"99999", 0, id="length-digits-too-large"),
        # Small blocks whose running total passes the limit, no terminator yet.
        pytest.param(100, b"1\nx\n" * 30, 0, id="running-total"),
    ],
)
def test_request_reader_refuses_past_the_limit_as_soon_as_known(limit, stream, served):
    reader = RequestReader(limit)
    reader.feed(stream)
    requests = []
    refused = False
    try:
        while (request := reader.get()) is not None:
            requests.append(request)
    except RequestTooLarge as exc:
        refused = True
        assert str(exc) == f"request larger than {limit} bytes"
    assert len(requests) == served
    assert refused == (served * len(SET) != len(stream))


def test_request_reader_refusal_is_sticky_until_clear():
    reader = RequestReader(10)
    reader.feed(b"100\n")
    for _ in range(2):
        with pytest.raises(RequestTooLarge):
            reader.get()
        reader.feed(frame("ping"))  # given up: dropped
    reader.clear()
    reader.feed(frame("ping"))
    assert reader.get() == [b"ping"]
    assert isinstance(RequestTooLarge("x"), ProtocolError)


def test_request_reader_reads_requests_cut_anywhere():
    stream = frame("set", "k", b"a\nb\0" * 50) + frame("get", "k") + b"\n"
    expected = [[b"set", b"k", b"a\nb\0" * 50], [b"get", b"k"], []]
    for cut in range(len(stream)):
        reader = RequestReader(len(stream))
        reader.feed(stream[:cut])
        got = drain(reader)
        reader.feed(stream[cut:])
        assert got + drain(reader) == expected, cut


def test_request_reader_still_reports_framing_faults():
    reader = RequestReader(1000)
    reader.feed(frame("ping") + b"x\n")
    assert reader.get() == [b"ping"]
    with pytest.raises(ProtocolError) as info:
        reader.get()
    assert not isinstance(info.value, RequestTooLarge)


@pytest.mark.parametrize(
    "replies",
    [
        [[b"ok"]],
        [[]],
        [[b"ok", b""], [b"not_found"], [b"ok", b"a\n\0" * 1000]],
        [(b"ok", b"tuple")],
    ],
)
def test_reply_buffer_frames_replies_into_one_buffer(replies):
    buffer = ReplyBuffer(1 << 20)
    size = 0
    for reply in replies:
        size = buffer.add(reply)
    expected = b"".join(frame(*reply) for reply in replies)
    assert size == len(buffer) == len(expected)
    assert buffer.take() == expected
    assert len(buffer) == 0 and buffer.take() == b""


def test_reply_buffer_puts_a_client_error_in_place_of_a_reply_over_the_limit():
    buffer = ReplyBuffer(20)
    buffer.add([b"ok", b"x" * 10])  # 20 bytes framed: at the limit
    buffer.add([b"ok", b"x" * 11])
    buffer.add([b"ok"] + [b"y"] * 10**6)  # refused from the lengths, never built
    refusal = frame("client_error", "reply larger than 20 bytes")
    assert buffer.take() == frame("ok", "x" * 10) + refusal * 2


@pytest.mark.parametrize(
    "reply, error",
    [
        ([b"ok", "text"], "reply blocks must be bytes, not str"),
        ([bytearray(b"ok")], "reply blocks must be bytes, not bytearray"),
        (None, "a reply must be a list of bytes"),
    ],
)
def test_reply_buffer_refuses_what_is_not_bytes(reply, error):
    buffer = ReplyBuffer(100)
    with pytest.raises(TypeError, match=error):
        buffer.add(reply)
    assert len(buffer) == 0


@pytest.mark.parametrize("cls", [RequestReader, ReplyBuffer])
@pytest.mark.parametrize("limit", [0, -1])
def test_limits_must_be_positive(cls, limit):
    with pytest.raises(ValueError):
        cls(limit)


def serve_and_refuse():
    reader = RequestReader(100)
    replies = ReplyBuffer(50)
    reader.feed(frame("set", "k", "v") * 3 + b"1000\nxx")
    assert reader.buffered > 0
    reader.limit = 200
    try:
        while (request := reader.get()) is not None:
            replies.add(request)
    except RequestTooLarge:
        pass
    replies.add([b"x" * 100])
    replies.take()


def test_allocations_stay_flat():
    assert_flat_allocations(serve_and_refuse)


def test_request_reader_limit_raised_mid_stream_admits_the_requests_after():
    big = frame("set", "k", b"v" * 200)
    reader = RequestReader(50)
    reader.feed(frame("auth", "pw") + big)  # both arrive before the limit changes
    assert reader.get() == [b"auth", b"pw"]
    reader.limit = len(big)
    assert reader.get() == [b"set", b"k", b"v" * 200]
    assert reader.limit == len(big)
    for bad, error in ((0, ValueError), (-5, ValueError), ("x", TypeError)):
        with pytest.raises(error):
            reader.limit = bad
    assert reader.limit == len(big)


@pytest.mark.parametrize(
    "pieces, taken, buffered",
    [
        ([b""], 0, 0),
        ([frame("ping")], 1, 0),  # at a request boundary
        ([frame("ping") + b"3\nge"], 1, 4),  # then part of the next one
        ([frame("ping"), b"3\nge", b"t\n"], 1, 6),  # ... arriving in pieces
        ([b"3\nset\n1\nk\n1000\n", b"x" * 500], 0, 515),  # data copied straight into its block
        ([b"3\nset\n1\nk\n1000\n", b"x" * 1000 + b"\n\n"], 1, 0),
    ],
)
def test_request_reader_buffered_counts_bytes_after_the_last_request_taken(pieces, taken, buffered):
    reader = RequestReader(10_000)
    got = []
    for piece in pieces:  # each piece read as a server reads it: fed, then served
        reader.feed(piece)
        got += drain(reader)
    assert len(got) == taken
    assert reader.buffered == buffered


def test_request_reader_buffered_is_zero_after_a_refusal():
    reader = RequestReader(10)
    reader.feed(b"100\nxxxx")
    with pytest.raises(RequestTooLarge):
        reader.get()
    assert reader.buffered == 0
