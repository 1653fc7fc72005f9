"""Properties of the encoder and the reply reader over generated inputs:
packets decode back to their fields, valid streams decode the same however
they are cut and whenever they are read, and arbitrary bytes give only
replies, None or ProtocolError."""

from __future__ import annotations

import faulthandler
import sys
import tracemalloc

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from nivra.core import encode_command
from nivra.core.parser import ProtocolError, Reader
from support import drain, frame

SETTINGS = settings(max_examples=200, deadline=None)


@pytest.fixture(autouse=True)
def hang_guard():
    """A reader that never returns ends the run with a traceback instead of blocking it."""
    faulthandler.dump_traceback_later(120, exit=True, file=sys.__stderr__)
    yield
    faulthandler.cancel_dump_traceback_later()


# Data where the framing could trip: line feeds, zero bytes, digits, and
# sizes with one to four digits.
framing_bytes = st.sampled_from(b"\n\x000123456789ok \xff")
awkward_binary = st.one_of(
    st.binary(max_size=40),
    st.lists(framing_bytes, max_size=40).map(bytes),
    st.binary(min_size=100, max_size=1200),
)
text = st.text(max_size=30)  # any code point but lone surrogates
integers = st.one_of(
    st.integers(),
    st.integers(min_value=-(10**400), max_value=10**400),
    st.sampled_from([0, -1, 2**31, 2**63 - 1, -(2**63), 2**64, -(2**64) - 1]),
)
argument = st.one_of(awkward_binary, text, integers, st.booleans())


def field(value) -> bytes:
    """What the reader gives back for one encoded argument."""
    if isinstance(value, bytes):
        return value
    if isinstance(value, str):
        return value.encode()
    return str(value).encode()  # int, and bool as "True"/"False"


command_name = st.one_of(st.sampled_from(["get", "set", "delete", "del", "echo", ""]), text)


def command_fields(command: str, args: tuple) -> list[bytes]:
    return [b"del" if command == "delete" else command.encode(), *map(field, args)]


# ---- encode, then read back ------------------------------------------------------------------


@SETTINGS
@given(command=command_name, args=st.lists(argument, max_size=6).map(tuple))
def test_a_packet_reads_back_as_its_fields(command, args):
    packet = encode_command(command, args)
    reader = Reader()
    reader.feed(packet)
    assert reader.get() == command_fields(command, args)
    assert reader.get() is None
    # The packet is the one spelling of those fields.
    assert packet == frame(*command_fields(command, args))


@SETTINGS
@given(
    commands=st.lists(st.tuples(command_name, st.lists(argument, max_size=4).map(tuple)), min_size=1, max_size=5),
    data=st.data(),
)
def test_pipelined_packets_cut_anywhere_read_back_in_order(commands, data):
    stream = b"".join(encode_command(command, args) for command, args in commands)
    cuts = sorted(data.draw(st.lists(st.integers(0, len(stream)), max_size=10)))
    reader = Reader()
    replies = []
    for start, stop in zip([0, *cuts], [*cuts, len(stream)]):
        reader.feed(stream[start:stop])
        replies += drain(reader)
    assert replies == [command_fields(command, args) for command, args in commands]


# ---- valid reply streams ----------------------------------------------------------------------

replies_strategy = st.lists(st.lists(awkward_binary, max_size=5), min_size=1, max_size=6)
bytes_like = st.sampled_from([bytes, bytearray, memoryview])


@SETTINGS
@given(replies=replies_strategy, data=st.data())
def test_valid_stream_decodes_the_same_however_cut_and_whenever_read(replies, data):
    stream = b"".join(frame(*reply) for reply in replies)
    cuts = sorted(data.draw(st.lists(st.integers(0, len(stream)), max_size=12)))
    reader = Reader()
    decoded = []
    for start, stop in zip([0, *cuts], [*cuts, len(stream)]):
        reader.feed(data.draw(bytes_like)(stream[start:stop]))
        # Replies may pile up unread for a while, or be read one at a time.
        reads = data.draw(st.integers(0, 3))
        for _ in range(reads):
            reply = reader.get()
            if reply is None:
                break
            decoded.append(reply)
    decoded += drain(reader)
    assert decoded == replies
    assert all(type(reply) is list and all(type(b) is bytes for b in reply) for reply in decoded)


# ---- arbitrary bytes ---------------------------------------------------------------------------


def outcome(pieces: list[bytes]):
    """Feeds the pieces, reading after each; returns the replies and the fault
    (None if the stream stayed valid so far)."""
    reader = Reader()
    replies = []
    for piece in pieces:
        reader.feed(piece)
        try:
            while (reply := reader.get()) is not None:
                replies.append(reply)
        except ProtocolError as error:
            # The fault stays until clear().
            with pytest.raises(ProtocolError) as again:
                reader.get()
            assert (again.value.offset, str(again.value)) == (error.offset, str(error))
            reader.clear()
            reader.feed(frame(b"ok", b"after clear"))
            assert drain(reader) == [[b"ok", b"after clear"]]
            return replies, error
    return replies, None


# Mostly framing characters and whole replies, so that streams get some way
# before a fault; lengths up to the largest a block may announce.
piece = st.one_of(
    framing_bytes.map(lambda b: bytes([b])),
    st.binary(max_size=4),
    replies_strategy.map(lambda replies: b"".join(frame(*reply) for reply in replies)),
    st.integers(0, 2**63 - 1).map(lambda n: b"%d\n" % n),
)
noisy_stream = st.one_of(st.binary(max_size=200), st.lists(piece, max_size=40).map(b"".join))


@SETTINGS
@given(stream=noisy_stream, data=st.data())
def test_arbitrary_bytes_give_only_replies_none_or_protocol_error(stream, data):
    whole_replies, whole_fault = outcome([stream])
    cuts = sorted(data.draw(st.lists(st.integers(0, len(stream)), max_size=10)))
    replies, fault = outcome([stream[a:b] for a, b in zip([0, *cuts], [*cuts, len(stream)])])

    # However the bytes arrive, the outcome is the same.
    assert replies == whole_replies
    assert (fault is None) == (whole_fault is None)
    # Every reply handed out was in the stream as it is, in order, from the start.
    consumed = b"".join(frame(*reply) for reply in replies)
    assert stream.startswith(consumed)
    if fault is not None:
        assert (fault.offset, str(fault)) == (whole_fault.offset, str(whole_fault))
        assert isinstance(fault, ConnectionError)
        assert len(consumed) <= fault.offset < len(stream)
        # The bytes before the fault hold exactly those replies, and no fault.
        assert outcome([stream[: fault.offset]]) == (replies, None)


@pytest.mark.parametrize("length", [2**30, 10**11, 2**63 - 1])
def test_an_announced_length_alone_takes_no_memory(length):
    # The block may never come: memory follows the bytes received, and the
    # announcement alone fails on nothing (no MemoryError, no OverflowError).
    tracemalloc.start()
    try:
        reader = Reader()
        reader.feed(b"%d\nthe first bytes" % length)
        assert reader.get() is None
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 1 << 20
