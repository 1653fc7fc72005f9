"""encode_command: packets, conversion rules and errors in the order they are found."""

import collections
import sys

import pytest

from nivra.core.encode import encode_command


def hexbytes(text):
    return bytes.fromhex(text)


class Text(str):
    pass


class Number(int):
    pass


class Blob(bytes):
    pass


class ShoutingText(str):
    def encode(self, *args):
        return b"LOUD"


class NoneText(str):
    def encode(self, *args):
        return None


class ListText(str):
    def encode(self, *args):
        return [1]


class FancyNumber(int):
    def __str__(self):
        return "forty-two"


Pair = collections.namedtuple("Pair", "a b")


@pytest.mark.parametrize(
    "command, args, packet",
    [
        ("get", ("k1",), "33 0A 67 65 74 0A 32 0A 6B 31 0A 0A"),
        ("delete", ("k1",), "33 0A 64 65 6C 0A 32 0A 6B 31 0A 0A"),
        ("info", (), "34 0A 69 6E 66 6F 0A 0A"),
        ("set", ("n", 42), "33 0A 73 65 74 0A 31 0A 6E 0A 32 0A 34 32 0A 0A"),
        ("set", ("k", ""), "33 0A 73 65 74 0A 31 0A 6B 0A 30 0A 0A 0A"),
        ("set", ("k", "\u00e9"), "33 0A 73 65 74 0A 31 0A 6B 0A 32 0A C3 A9 0A 0A"),
        ("set", ("k", b"a\nb"), "33 0A 73 65 74 0A 31 0A 6B 0A 33 0A 61 0A 62 0A 0A"),
    ],
)
def test_worked_packets(command, args, packet):
    assert encode_command(command, args) == hexbytes(packet)


@pytest.mark.parametrize(
    "value, data",
    [
        (b"", b""),
        (b"\x00\n\x00", b"\x00\n\x00"),
        ("", b""),
        ("\u00e9\u20ac\U0001f600", "\u00e9\u20ac\U0001f600".encode()),
        (0, b"0"),
        (42, b"42"),
        (-5, b"-5"),
        (True, b"True"),
        (False, b"False"),
        (2**63 - 1, b"9223372036854775807"),
        (-(2**63), b"-9223372036854775808"),
        (2**64, b"18446744073709551616"),
        (-(10**30), b"-" + b"1" + b"0" * 30),
        (Text("sub"), b"sub"),
        (Number(7), b"7"),
        (FancyNumber(42), b"forty-two"),
        (ShoutingText("quiet"), b"LOUD"),
        (b"x" * 1234, b"x" * 1234),
    ],
)
def test_argument_conversion(value, data):
    assert encode_command("c", (value,)) == b"1\nc\n%d\n%s\n\n" % (len(data), data)


@pytest.mark.parametrize("command", ["DELETE", "Delete", "deletes", "del", "delete "])
def test_only_exact_delete_is_renamed(command):
    name = command.encode()
    assert encode_command(command, ()) == b"%d\n%s\n\n" % (len(name), name)


def test_many_arguments_in_order():
    args = tuple(f"a{i}" for i in range(100))
    expected = b"3\nset\n" + b"".join(b"%d\n%s\n" % (len(a), a.encode()) for a in args) + b"\n"
    assert encode_command("set", args) == expected


def test_keyword_call_matches_positional():
    assert encode_command(args=("k",), command="get") == encode_command("get", ("k",))


def test_large_value_is_copied_whole():
    value = bytes(range(256)) * 4096
    packet = encode_command("set", ("k", value))
    assert packet == b"3\nset\n1\nk\n1048576\n" + value + b"\n\n"


NOT_BYTES_NONE = "Expected bytes, got NoneType"


@pytest.mark.parametrize(
    "call, error, message",
    [
        # binding
        (lambda: encode_command(), TypeError, "encode_command() takes exactly 2 positional arguments (0 given)"),
        (lambda: encode_command("get"), TypeError, "encode_command() takes exactly 2 positional arguments (1 given)"),
        (
            lambda: encode_command(command="get"),
            TypeError,
            "encode_command() takes exactly 2 positional arguments (1 given)",
        ),
        (lambda: encode_command(args=()), TypeError, "encode_command() takes exactly 2 positional arguments (0 given)"),
        (
            lambda: encode_command("a", (), 3),
            TypeError,
            "encode_command() takes exactly 2 positional arguments (3 given)",
        ),
        (lambda: encode_command("a", (), x=1), TypeError, "encode_command() got an unexpected keyword argument 'x'"),
        (
            lambda: encode_command("a", args=(), command="b"),
            TypeError,
            "encode_command() got multiple values for keyword argument 'command'",
        ),
        # a missing argument is reported before an unknown keyword
        (
            lambda: encode_command("a", x=1),
            TypeError,
            "encode_command() takes exactly 2 positional arguments (1 given)",
        ),
        # exact types, command first
        (
            lambda: encode_command(b"get", ()),
            TypeError,
            "Argument 'command' has incorrect type (expected str, got bytes)",
        ),
        (
            lambda: encode_command(Text("get"), ()),
            TypeError,
            "Argument 'command' has incorrect type (expected str, got Text)",
        ),
        (lambda: encode_command(1, "x"), TypeError, "Argument 'command' has incorrect type (expected str, got int)"),
        (lambda: encode_command("get", "k"), TypeError, "Argument 'args' has incorrect type (expected tuple, got str)"),
        (
            lambda: encode_command("get", ["k"]),
            TypeError,
            "Argument 'args' has incorrect type (expected tuple, got list)",
        ),
        (
            lambda: encode_command("get", Pair(1, 2)),
            TypeError,
            "Argument 'args' has incorrect type (expected tuple, got Pair)",
        ),
        # conversion
        (lambda: encode_command("set", ("k", 1.5)), TypeError, "Expected bytes, got float"),
        (lambda: encode_command("set", ("k", bytearray(b"v"))), TypeError, "Expected bytes, got bytearray"),
        (lambda: encode_command("set", ("k", memoryview(b"v"))), TypeError, "Expected bytes, got memoryview"),
        (lambda: encode_command("set", ("k", Blob(b"v"))), TypeError, "Expected bytes, got Blob"),
        (lambda: encode_command("set", ("k", ListText("v"))), TypeError, "Expected bytes, got list"),
        # the first failing conversion wins, left to right
        (lambda: encode_command("set", (1.5, object())), TypeError, "Expected bytes, got float"),
        # args None: after the command was converted
        (lambda: encode_command("get", None), TypeError, "'NoneType' object is not iterable"),
        # None values: only after every conversion succeeded
        (lambda: encode_command(None, ()), TypeError, NOT_BYTES_NONE),
        (lambda: encode_command("get", ("k", None)), TypeError, NOT_BYTES_NONE),
        (lambda: encode_command("get", (None, 1.5)), TypeError, "Expected bytes, got float"),
        (lambda: encode_command(None, (1.5,)), TypeError, "Expected bytes, got float"),
        (lambda: encode_command("get", (NoneText("k"),)), TypeError, NOT_BYTES_NONE),
    ],
)
def test_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error
    assert str(info.value) == message


def test_lone_surrogate_raises_the_encoders_error():
    with pytest.raises(UnicodeEncodeError) as info:
        encode_command("set", ("k", "a\ud800"))
    assert info.value.reason == "surrogates not allowed"


def test_function_attributes():
    assert encode_command.__module__ == "nivra.core.encode"
    assert encode_command.__name__ == "encode_command"
    assert encode_command.__doc__ is None


def test_no_allocation_growth():
    bad_calls = [
        lambda: encode_command("set", ("k", 1.5)),
        lambda: encode_command("get", None),
        lambda: encode_command(b"x", ()),
        lambda: encode_command("a", x=1),
        lambda: encode_command("get", ("k", None)),
        lambda: encode_command("set", ("k", "a\ud800")),
    ]
    args = ("k", "v\u00e9", 12345, 2**80, Text("t"), Number(3), b"b" * 100)

    def run(n):
        for _ in range(n):
            encode_command("set", args)
            encode_command("delete", ("k",))
            encode_command("set", tuple(range(20)))
            for call in bad_calls:
                try:
                    call()
                except (TypeError, UnicodeEncodeError):
                    pass

    run(20000)  # warm-up fills the interpreter's free lists
    before = sys.getallocatedblocks()
    run(20000)
    assert sys.getallocatedblocks() - before < 50
