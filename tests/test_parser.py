"""nivra.core.parser: the incremental reply reader and its native contract."""

from __future__ import annotations

import array
import ctypes
import gc
import sys
import tracemalloc

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from nivra.core import parser
from nivra.core.parser import Buffer, Parser, ProtocolError, Reader
from support import drain, frame


def feed_in_pieces(stream: bytes, cuts: list[int]) -> list[list[bytes]]:
    """Feeds stream cut at the given offsets, reading replies after each piece."""
    reader = Reader()
    replies = []
    for start, stop in zip([0, *cuts], [*cuts, len(stream)]):
        reader.feed(stream[start:stop])
        replies += drain(reader)
    return replies


STREAMS = [
    pytest.param(b"\n", [[]], id="empty-reply"),
    pytest.param(frame(b"ok"), [[b"ok"]], id="one-block"),
    pytest.param(frame(b""), [[b""]], id="empty-block"),
    pytest.param(frame(b"ok", b"a\nb\0\n\n"), [[b"ok", b"a\nb\0\n\n"]], id="line-feeds-and-nul-in-data"),
    pytest.param(frame(b"9" * 10, b"x" * 123), [[b"9" * 10, b"x" * 123]], id="multi-digit-lengths"),
    pytest.param(
        frame(b"ok", b"v1") + b"\n" + frame(b"not_found") + frame(b"ok", b"", b"3") + b"\n",
        [[b"ok", b"v1"], [], [b"not_found"], [b"ok", b"", b"3"], []],
        id="many-replies",
    ),
]


@pytest.mark.parametrize("stream, expected", STREAMS)
def test_stream_decodes_the_same_cut_at_any_point(stream, expected):
    assert feed_in_pieces(stream, []) == expected
    for cut in range(len(stream) + 1):
        assert feed_in_pieces(stream, [cut]) == expected, cut
    assert feed_in_pieces(stream, list(range(1, len(stream)))) == expected


@pytest.mark.parametrize("stream, expected", STREAMS)
def test_bytes_fed_one_at_a_time_then_read(stream, expected):
    reader = Reader()
    for i in range(len(stream)):
        reader.feed(stream[i : i + 1])
    assert drain(reader) == expected
    assert reader.get() is None


replies_strategy = st.lists(st.lists(st.binary(max_size=40), max_size=4), min_size=1, max_size=5)


@settings(max_examples=200, deadline=None)
@given(replies=replies_strategy, data=st.data())
def test_any_replies_cut_anywhere_decode_to_themselves(replies, data):
    stream = b"".join(frame(*reply) for reply in replies)
    cuts = data.draw(st.lists(st.integers(0, len(stream)), max_size=8).map(sorted))
    assert feed_in_pieces(stream, cuts) == replies


LARGE = bytes(range(256)) * 4096  # 1 MiB


@pytest.mark.parametrize("chunk", [65536, 65537, 1000, len(LARGE) * 2])
@pytest.mark.parametrize("read_each_chunk", [True, False], ids=["read-each", "read-at-end"])
def test_large_block_arrives_in_chunks(chunk, read_each_chunk):
    stream = frame(b"ok", LARGE) + frame(b"ok", b"after")
    reader = Reader()
    replies = []
    for start in range(0, len(stream), chunk):
        reader.feed(stream[start : start + chunk])
        if read_each_chunk:
            replies += drain(reader)
    replies += drain(reader)
    assert replies == [[b"ok", LARGE], [b"ok", b"after"]]


# Memory follows the bytes that arrived, never the length a block announces.


def traced_bytes_after(feeds: list[bytes]) -> int:
    """Bytes the reader holds (traced allocations) after reading `feeds`."""
    tracemalloc.start()
    try:
        reader = Reader()
        base = tracemalloc.get_traced_memory()[0]
        for data in feeds:
            reader.feed(data)
            assert reader.get() is None
        return tracemalloc.get_traced_memory()[0] - base
    finally:
        tracemalloc.stop()


@pytest.mark.parametrize(
    "announced, sent",
    [
        (2**28, 0),  # a 256 MiB header alone
        (2**28, 10),  # and a few bytes of it
        (2**40, 100_000),  # a terabyte announced, 100 kB sent
        (2**62, 3 * 65536),  # near the largest length, three reads' worth
        (10**6, 999_999),  # all but one byte of a block that does come
    ],
)
def test_incomplete_block_costs_what_arrived_not_what_was_announced(announced, sent):
    header = frame(b"ok")[:-1] + b"%d\n" % announced
    feeds = [header] + [b"x" * 65536] * (sent // 65536) + [b"x" * (sent % 65536)] * (sent % 65536 > 0)
    # Storage grows by a small factor over what arrived, whatever was announced.
    assert traced_bytes_after(feeds) < 5 * sent + 128 * 1024


MALFORMED = [
    # stream, replies before the fault, fault offset, what was expected, what was found
    pytest.param(b"x\n", [], 0, "block length or line feed", "b'x'", id="not-a-digit"),
    pytest.param(b"+2\nok\n\n", [], 0, "block length or line feed", "b'+'", id="plus-sign"),
    pytest.param(b"-2\nok\n\n", [], 0, "block length or line feed", "b'-'", id="minus-sign"),
    pytest.param(b"02\nok\n\n", [], 1, "line feed after block length 0", "b'2'", id="leading-zero"),
    pytest.param(b"00\n\n", [], 1, "line feed after block length 0", "b'0'", id="zero-zero"),
    pytest.param(b"2x\nok\n\n", [], 1, "digit or line feed after block length", "b'x'", id="bad-digit"),
    pytest.param(b"2 \nok\n\n", [], 1, "digit or line feed after block length", "b' '", id="space-after-length"),
    pytest.param(b"2\r\nok\r\n\r\n", [], 1, "digit or line feed after block length", "b'\\r'", id="crlf"),
    pytest.param(b"1" * 20 + b"\n", [], 19, "line feed after 19 length digits", "b'1'", id="twenty-digits"),
    pytest.param(
        b"9" * 19 + b"\n",
        [],
        0,
        "a block length of at most 9223372036854775807",
        "'" + "9" * 19 + "'",
        id="length-out-of-range",
    ),
    pytest.param(b"2\nokX\n", [], 4, "line feed after data", "b'X'", id="no-line-feed-after-data"),
    pytest.param(b"5\nabc\n3\nabc\n\n", [], 8, "block length or line feed", "b'a'", id="block-shorter-than-said"),
    pytest.param(
        frame(b"ok") + b"?" + frame(b"ok"),
        [[b"ok"]],
        6,
        "block length or line feed",
        "b'?'",
        id="garbage-between-replies",
    ),
    pytest.param(
        b"\n" + frame(b"ok", b"v") + b"2\nab\n1\nc\0",
        [[], [b"ok", b"v"]],
        19,
        "line feed after data",
        "b'\\x00'",
        id="fault-in-third-reply",
    ),
]


@pytest.mark.parametrize("one_byte_at_a_time", [False, True], ids=["whole", "bytewise"])
@pytest.mark.parametrize("stream, before, offset, expected, found", MALFORMED)
def test_malformed_stream_raises_protocol_error_after_good_replies(
    stream, before, offset, expected, found, one_byte_at_a_time
):
    reader = Reader()
    replies = []
    with pytest.raises(ProtocolError) as caught:
        pieces = [stream[i : i + 1] for i in range(len(stream))] if one_byte_at_a_time else [stream]
        for piece in pieces:
            reader.feed(piece)
            while (reply := reader.get()) is not None:
                replies.append(reply)
    assert replies == before
    error = caught.value
    assert error.offset == offset
    assert str(error) == f"expected {expected} at offset {offset}, got {found}"


@pytest.mark.parametrize("stream, before, offset, expected, found", MALFORMED[:3] + MALFORMED[-2:])
def test_fault_is_sticky_until_clear(stream, before, offset, expected, found):
    reader = Reader()
    reader.feed(stream)
    assert drain_until_fault(reader) == before
    for _ in range(3):
        reader.feed(frame(b"ok"))
        with pytest.raises(ProtocolError) as caught:
            reader.get()
        assert caught.value.offset == offset
        assert str(caught.value) == f"expected {expected} at offset {offset}, got {found}"
    reader.clear()
    reader.feed(frame(b"ok") + b"!")
    assert reader.get() == [b"ok"]
    with pytest.raises(ProtocolError, match="at offset 6,"):
        reader.get()  # offsets count from the clear


def drain_until_fault(reader: Reader) -> list[list[bytes]]:
    replies = []
    try:
        while (reply := reader.get()) is not None:
            replies.append(reply)
    except ProtocolError:
        return replies
    raise AssertionError("no ProtocolError")


def test_protocol_error_is_a_connection_error_of_this_module():
    assert issubclass(ProtocolError, ConnectionError)
    assert ProtocolError.__module__ == "nivra.core.parser"


@pytest.mark.parametrize("cut", [1, 2, 4, 5, 40_000, 100_010], ids=lambda c: f"cut-{c}")
def test_clear_mid_reply_forgets_the_partial_reply(cut):
    stream = frame(b"ok", b"v" * 100_000)
    reader = Reader()
    reader.feed(stream[:cut])
    assert reader.get() is None
    reader.clear()
    reader.feed(frame(b"fresh"))
    assert drain(reader) == [[b"fresh"]]


@pytest.mark.parametrize(
    "wrap",
    [bytes, bytearray, memoryview, lambda b: memoryview(b"??" + b)[2:], lambda b: array.array("B", b)],
    ids=["bytes", "bytearray", "memoryview", "memoryview-slice", "array"],
)
def test_feed_takes_any_bytes_like_object(wrap):
    reader = Reader()
    reader.feed(wrap(frame(b"ok", b"value")))
    assert reader.get() == [b"ok", b"value"]


def test_feed_releases_the_buffer_it_reads():
    data = bytearray(frame(b"ok"))
    reader = Reader()
    reader.feed(data)
    data.extend(b"more")  # raises BufferError while a view is held
    reader.feed(memoryview(data)[:0])
    del data[:]


@pytest.mark.parametrize("value", ["text", 3, None, memoryview(b"abcd")[::2]])
def test_feed_refuses_what_is_not_contiguous_bytes(value):
    reader = Reader()
    reader.feed(b"2\no")
    with pytest.raises((TypeError, BufferError)):
        reader.feed(value)
    reader.feed(b"k\n\n")
    assert reader.get() == [b"ok"]


@pytest.mark.parametrize("cls", [Buffer, Parser, Reader])
def test_constructors_take_no_arguments(cls):
    cls()
    with pytest.raises(TypeError, match=rf"^{cls.__name__}\(\) takes no arguments$"):
        cls(1)
    with pytest.raises(TypeError, match="takes no arguments"):
        cls(x=1)


# The native contract: the layouts of parser_layout.hpp, read through ctypes.

HEAD = ctypes.c_byte * object.__basicsize__  # PyObject_HEAD


class BufferLayout(ctypes.Structure):
    _fields_ = [
        ("head", HEAD),
        ("methods", ctypes.c_void_p),
        ("data", ctypes.c_void_p),
        ("size", ctypes.c_size_t),
        ("cap", ctypes.c_size_t),
        ("unit", ctypes.c_size_t),
    ]


class ParserPrefix(ctypes.Structure):
    _fields_ = [("head", HEAD), ("methods", ctypes.c_void_p), ("buf", ctypes.c_void_p)]


class ReaderPrefix(ctypes.Structure):
    _fields_ = [("head", HEAD), ("methods", ctypes.c_void_p), ("parser", ctypes.c_void_p)]


SELF = ctypes.c_void_p
OUT = ctypes.POINTER(ctypes.c_void_p)
API = ctypes.PYFUNCTYPE  # called with the GIL; a set error is raised


class BufferMethods(ctypes.Structure):
    _fields_ = [
        ("clear", API(None, SELF)),
        ("grow", API(ctypes.c_int, SELF, ctypes.c_size_t)),
        ("put", API(ctypes.c_int, SELF, ctypes.c_char_p, ctypes.c_size_t)),
        ("remove", API(None, SELF, ctypes.c_size_t)),
    ]


class ParserMethods(ctypes.Structure):
    _fields_ = [
        ("clear", API(None, SELF)),
        ("feed", API(ctypes.c_int, SELF, ctypes.c_char_p, ctypes.c_size_t)),
        ("parse", API(ctypes.c_int, SELF, OUT)),
    ]


class ReaderMethods(ctypes.Structure):
    _fields_ = [
        ("clear", API(None, SELF)),
        ("feed", API(ctypes.c_int, SELF, ctypes.c_char_p, ctypes.c_size_t)),
        ("get", API(ctypes.c_int, SELF, OUT)),
    ]


CONTRACT = [
    (Buffer, BufferLayout, BufferMethods),
    (Parser, ParserPrefix, ParserMethods),
    (Reader, ReaderPrefix, ReaderMethods),
]

capsule_api = ctypes.pythonapi
capsule_api.PyCapsule_IsValid.argtypes = [ctypes.py_object, ctypes.c_char_p]
capsule_api.PyCapsule_IsValid.restype = ctypes.c_int
capsule_api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
capsule_api.PyCapsule_GetPointer.restype = ctypes.c_void_p
capsule_api.Py_DecRef.argtypes = [ctypes.c_void_p]


def methods_of(cls, table):
    name = f"nivra.core.parser.{cls.__name__}.__native_methods__".encode()
    return ctypes.cast(
        capsule_api.PyCapsule_GetPointer(cls.__dict__["__native_methods__"], name), ctypes.POINTER(table)
    ).contents


def layout_of(obj, layout):
    return layout.from_address(id(obj))


def take_reference(address: int):
    """The object behind a new reference received from native code."""
    obj = ctypes.cast(address, ctypes.py_object).value
    capsule_api.Py_DecRef(address)
    return obj


@pytest.mark.parametrize("cls, layout, table", CONTRACT, ids=lambda v: getattr(v, "__name__", ""))
def test_each_type_publishes_its_method_table_and_size(cls, layout, table):
    capsule = cls.__dict__["__native_methods__"]
    name = f"nivra.core.parser.{cls.__name__}.__native_methods__".encode()
    assert capsule_api.PyCapsule_IsValid(capsule, name) == 1
    declared = parser.__native_sizes__[cls.__name__]
    assert cls.__basicsize__ >= declared >= ctypes.sizeof(layout)
    instance = cls()
    assert layout_of(instance, layout).methods == capsule_api.PyCapsule_GetPointer(capsule, name)


def test_reader_layout_reaches_its_parser_and_buffer():
    reader = Reader()
    reader.feed(b"5\nhel")
    parser_object = ctypes.cast(layout_of(reader, ReaderPrefix).parser, ctypes.py_object).value
    assert type(parser_object) is Parser
    buffer_object = ctypes.cast(layout_of(parser_object, ParserPrefix).buf, ctypes.py_object).value
    assert type(buffer_object) is Buffer
    buf = layout_of(buffer_object, BufferLayout)
    assert ctypes.string_at(buf.data, buf.size) == b"5\nhel"
    assert buf.cap >= buf.size and buf.unit > 0


def test_buffer_methods_through_the_table():
    methods = methods_of(Buffer, BufferMethods)
    buffer_object = Buffer()
    buf = layout_of(buffer_object, BufferLayout)
    address = id(buffer_object)
    assert methods.put(address, b"hello world", 11) == 0
    methods.remove(address, 6)
    assert ctypes.string_at(buf.data, buf.size) == b"world"
    assert methods.grow(address, 1 << 20) == 0
    assert buf.cap >= buf.size + (1 << 20) and buf.cap % buf.unit == 0
    assert ctypes.string_at(buf.data, buf.size) == b"world"
    methods.remove(address, 100)
    assert buf.size == 0
    methods.put(address, b"x", 1)
    methods.clear(address)
    assert buf.size == 0 and buf.cap <= buf.unit


def test_parser_methods_through_the_table():
    methods = methods_of(Parser, ParserMethods)
    parser_object = Parser()
    address = id(parser_object)
    block = ctypes.c_void_p()
    assert methods.feed(address, b"1\na\n", 4) == 0
    assert methods.parse(address, ctypes.byref(block)) == 1  # a block
    assert take_reference(block.value) == b"a"
    assert methods.parse(address, ctypes.byref(block)) == 0  # more needed
    methods.feed(address, b"\n!", 2)
    assert methods.parse(address, ctypes.byref(block)) == 2  # end of message
    with pytest.raises(ProtocolError, match="at offset 5,"):
        methods.parse(address, ctypes.byref(block))
    methods.clear(address)
    methods.feed(address, b"\n", 1)
    assert methods.parse(address, ctypes.byref(block)) == 2


def test_reader_methods_through_the_table():
    methods = methods_of(Reader, ReaderMethods)
    reader = Reader()
    address = id(reader)
    reply = ctypes.c_void_p()
    stream = frame(b"ok", b"v") + b"1\nx"
    assert methods.feed(address, stream, len(stream)) == 0
    assert methods.get(address, ctypes.byref(reply)) == 1
    assert take_reference(reply.value) == [b"ok", b"v"]
    assert methods.get(address, ctypes.byref(reply)) == 0
    methods.clear(address)
    assert methods.feed(address, b"\n", 1) == 0
    assert methods.get(address, ctypes.byref(reply)) == 1
    assert take_reference(reply.value) == []
    methods.feed(address, b"*", 1)
    with pytest.raises(ProtocolError):
        methods.get(address, ctypes.byref(reply))


# The collector sees only what can take part in a cycle: a block still being
# filled, or a reply still being built, is never handed out.


def test_partial_data_is_not_visible_to_the_collector():
    reader = Reader()
    reader.feed(b"2\nok\n8\nhalf")
    assert reader.get() is None  # one block read, the next half filled
    seen = gc.get_referents(reader)
    seen += [inner for outer in seen for inner in gc.get_referents(outer)]  # the Parser's
    assert not [r for r in seen if isinstance(r, (bytes, list))]


# Memory: allocation counts stay flat however often the reader is used.


def assert_flat_allocations(work, rounds=2000):
    for _ in range(rounds // 10):
        work()
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(rounds):
        work()
    gc.collect()
    assert sys.getallocatedblocks() - before < rounds // 10


STREAM = b"".join(frame(b"ok", b"value %d" % i, b"") for i in range(20))


def read_in_pieces():
    reader = Reader()
    for i in range(0, len(STREAM), 7):
        reader.feed(memoryview(STREAM)[i : i + 7])
        drain(reader)


def read_large_block():
    reader = Reader()
    data = frame(b"ok", b"x" * 70_000)
    reader.feed(data[:30_000])
    reader.get()
    reader.feed(data[30_000:])
    reader.get()


def fault_and_clear():
    reader = Reader()
    reader.feed(frame(b"ok") + b"2\nab?")
    for _ in range(2):
        try:
            drain(reader)
        except ProtocolError:
            pass
    reader.clear()


def drop_mid_reply():
    Reader().feed(b"2\nok\n3\nab")
    Parser()
    Buffer()


@pytest.mark.parametrize("work", [read_in_pieces, read_large_block, fault_and_clear, drop_mid_reply])
def test_allocations_stay_flat(work):
    assert_flat_allocations(work)
