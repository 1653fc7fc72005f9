"""Connection: the class as built at load, construction, printing, sending
commands and reading replies, and the non-waiting poll."""

from __future__ import annotations

import asyncio
import collections
import decimal
import fractions
import inspect
import os
import subprocess
import sys
import textwrap
import traceback
import typing

import pytest

from nivra.asyncio import connection as module
from nivra.asyncio.connection import Connection, ConnectionPool
from support import allocation_growth, frame, is_coroutine_function, run


async def open_to(server, **options):
    connection = Connection(host=server.host, port=server.port, **options)
    await connection.connect()
    return connection


# ---- the module and the class as built at load --------------------------------------


def test_module_namespace_in_binding_order():
    names = [n for n in vars(module) if not n.startswith("__")]
    assert names == [
        "asyncio",
        "os",
        "socket",
        "threading",
        "chain",
        "List",
        "encode_command",
        "Connection",
        "ConnectionPool",
    ]
    import itertools
    import threading

    import nivra.core

    assert module.chain is itertools.chain and module.List is typing.List
    assert module.threading is threading and module.encode_command is nivra.core.encode_command
    assert Connection.__module__ == "nivra.asyncio.connection"
    assert Connection.__bases__ == (object,) and Connection.__doc__ is None


FUNCTIONS = [
    ("__init__", False, None, ("localhost", 7036, None, False, None, 65536)),
    ("__del__", False, None, None),
    ("__repr__", False, "unicode", None),
    ("is_connected", False, bool, None),
    ("read_from_socket", True, bool, None),
    ("connect", True, None, None),
    ("disconnect", True, None, None),
    ("in_use", True, bool, None),
    ("read_response", True, typing.List[bytes], None),
    ("send_command", True, None, None),
]


def test_class_functions_in_order():
    own = [
        name for name in vars(Connection) if not name.startswith("__") or name in ("__init__", "__del__", "__repr__")
    ]
    assert own == [name for name, *_ in FUNCTIONS]


@pytest.mark.parametrize("name, is_coroutine, returns, defaults", FUNCTIONS)
def test_function_attributes(name, is_coroutine, returns, defaults):
    function = vars(Connection)[name]
    assert function.__name__ == name
    assert function.__qualname__ == f"Connection.{name}"
    assert function.__module__ == "nivra.asyncio.connection"
    assert function.__defaults__ == defaults
    assert function.__annotations__ == {"return": returns}
    assert function.__doc__ is None
    assert is_coroutine_function(function) is is_coroutine
    # Binds like a Python function.
    assert getattr(Connection, name) is function
    connection = Connection()
    bound = getattr(connection, name)
    assert bound.__self__ is connection and bound.__func__ is function


def test_coroutine_objects_are_named_and_accepted_by_asyncio():
    connection = Connection()
    coroutine = connection.connect()
    try:
        assert asyncio.iscoroutine(coroutine)
        assert coroutine.__name__ == "connect"
        assert coroutine.__qualname__ == "Connection.connect"
    finally:
        coroutine.close()


def test_signature_is_visible():
    assert str(inspect.signature(Connection.send_command)) == "(self, cmd, args)"


# ---- construction ---------------------------------------------------------------------


def test_defaults():
    connection = Connection()
    assert vars(connection) == {
        "pid": os.getpid(),
        "host": "localhost",
        "port": 7036,
        "password": None,
        "socket_keepalive": False,
        "socket_keepalive_options": {},
        "socket_recv_size": 65536,
        "parser": connection.parser,
        "reader": None,
        "writer": None,
        "next_response": None,
        "replies_owed": 0,
    }
    assert type(connection.parser).__name__ == "Reader"
    assert repr(connection) == "Connection(host=localhost,port=7036)"
    assert connection.is_connected() is False


class Text(str):
    pass


class Sub(Connection):
    pass


class Port:
    """An integer that is not an int: it has __index__."""

    def __index__(self):
        return 99


class LossyInt:
    """A number with only __int__ (as float, Decimal and Fraction have)."""

    def __int__(self):
        return 99

    def __repr__(self):
        return "LossyInt()"


@pytest.mark.parametrize(
    "kwargs, attribute, value",
    [
        ({"port": True}, "port", 1),
        ({"port": Port()}, "port", 99),
        ({"port": -1}, "port", -1),
        ({"socket_recv_size": 2**31 - 1}, "socket_recv_size", 2**31 - 1),
        ({"socket_keepalive": "no"}, "socket_keepalive", True),
        ({"socket_keepalive": []}, "socket_keepalive", False),
        ({"host": None}, "host", None),
        ({"host": ""}, "host", ""),
        ({"password": "secret"}, "password", "secret"),
    ],
)
def test_conversions(kwargs, attribute, value):
    stored = getattr(Connection(**kwargs), attribute)
    assert stored == value and type(stored) is type(value)


def test_option_dictionaries():
    given = {6: 1}
    assert Connection(socket_keepalive_options=given).socket_keepalive_options is given
    empty = {}
    kept = Connection(socket_keepalive_options=empty).socket_keepalive_options
    assert kept == {} and kept is not empty
    assert Connection().socket_keepalive_options is not Connection().socket_keepalive_options


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((), {"port": "7036"}, TypeError, "an integer is required"),
        ((), {"port": 2**31}, OverflowError, None),
        ((), {"socket_recv_size": -(2**31) - 1}, OverflowError, None),
        ((), {"socket_recv_size": None}, TypeError, "an integer is required"),
        ((), {"host": b"h"}, TypeError, "Argument 'host' has incorrect type (expected str, got bytes)"),
        ((), {"host": Text("h")}, TypeError, "Argument 'host' has incorrect type (expected str, got Text)"),
        ((), {"password": 1}, TypeError, "Argument 'password' has incorrect type (expected str, got int)"),
        (
            (),
            {"socket_keepalive_options": collections.OrderedDict()},
            TypeError,
            "Argument 'socket_keepalive_options' has incorrect type (expected dict, got collections.OrderedDict)",
        ),
        (("h", 1, None, False, None, 1, 8), {}, TypeError, "__init__() takes at most 7 positional arguments (8 given)"),
        ((), {"hots": "h"}, TypeError, "__init__() got an unexpected keyword argument 'hots'"),
        (("h",), {"host": "h"}, TypeError, "__init__() got multiple values for keyword argument 'host'"),
        # conversions come first, in their order; the type checks after them
        ((), {"host": b"h", "port": "x"}, TypeError, "an integer is required"),
        ((), {"password": 1, "host": b"h"}, TypeError, "Argument 'host' has incorrect type (expected str, got bytes)"),
    ],
)
def test_constructor_errors_assign_nothing(args, kwargs, error, message):
    connection = Connection.__new__(Connection)
    with pytest.raises(error) as info:
        connection.__init__(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message
    assert vars(connection) == {}


INTEGER_ARGUMENTS = [
    pytest.param(Connection, "port", id="Connection port"),
    pytest.param(Connection, "socket_recv_size", id="Connection socket_recv_size"),
    pytest.param(ConnectionPool, "max_connections", id="ConnectionPool max_connections"),
]


@pytest.mark.parametrize("cls, name", INTEGER_ARGUMENTS)
@pytest.mark.parametrize(
    "value",
    [
        1.5,
        0.5,
        7036.9,
        -0.5,
        float("nan"),
        decimal.Decimal(3),
        fractions.Fraction(3, 1),
        LossyInt(),
        "7036",
        b"7",
        None,
    ],
    ids=repr,
)
def test_an_integer_argument_refuses_what_is_not_an_integer(cls, name, value):
    # Never truncated: 1.5 would quietly become port 1 or a 1-byte read.
    subject = cls.__new__(cls)
    with pytest.raises(TypeError) as info:
        subject.__init__(**{name: value})
    assert info.value.args == ("an integer is required",)
    assert vars(subject) == {}


@pytest.mark.parametrize("cls, name", INTEGER_ARGUMENTS)
@pytest.mark.parametrize("value, stored", [(True, 1), (Port(), 99), (7, 7)], ids=["bool", "__index__", "int"])
def test_an_integer_argument_takes_ints_and_integer_types(cls, name, value, stored):
    kept = getattr(cls(**{name: value}), name)
    assert kept == stored and type(kept) is int


def test_unbound_init_counts_self():
    with pytest.raises(TypeError) as info:
        Connection.__init__()
    assert str(info.value) == "__init__() takes at least 1 positional argument (0 given)"


def test_truth_test_errors_propagate():
    class Bad:
        def __bool__(self):
            raise ZeroDivisionError

    with pytest.raises(ZeroDivisionError):
        Connection(socket_keepalive=Bad())


@pytest.mark.parametrize(
    "connection, text",
    [
        (Connection(), "Connection(host=localhost,port=7036)"),
        (Connection(host=None), "Connection(host=None,port=7036)"),
        (Sub(), "Sub(host=localhost,port=7036)"),
        (Connection(host="::1", port=1), "Connection(host=::1,port=1)"),
    ],
)
def test_repr(connection, text):
    assert repr(connection) == text


@pytest.mark.parametrize(
    "reader, writer, expected",
    [(None, None, False), (object(), None, False), (None, object(), False), (object(), object(), True)],
)
def test_is_connected(reader, writer, expected):
    connection = Connection()
    connection.reader, connection.writer = reader, writer
    assert connection.is_connected() is expected
    connection.reader = connection.writer = None  # nothing for the finaliser to close


def test_is_connected_reads_writer_only_when_reader_is_set():
    connection = Connection()
    del connection.writer
    assert connection.is_connected() is False
    connection.reader = object()
    with pytest.raises(AttributeError):
        connection.is_connected()


# ---- argument errors of the coroutine methods --------------------------------------


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda c: c.send_command("get", "k"), "Argument 'args' has incorrect type (expected tuple, got str)"),
        (lambda c: c.send_command(b"get", "k"), "Argument 'cmd' has incorrect type (expected str, got bytes)"),
        (lambda c: c.send_command("get"), "send_command() takes exactly 3 positional arguments (2 given)"),
        (lambda c: c.read_from_socket(), "read_from_socket() takes exactly 2 positional arguments (1 given)"),
        (lambda c: c.read_response(1), "read_response() takes exactly 1 positional argument (2 given)"),
        (lambda c: c.connect(x=1), "connect() got an unexpected keyword argument 'x'"),
    ],
)
def test_coroutine_methods_check_arguments_at_the_call(call, message):
    with pytest.raises(TypeError) as info:
        call(Connection())
    assert str(info.value) == message


def test_read_from_socket_takes_the_truth_value_at_the_call():
    class Bad:
        def __bool__(self):
            raise ZeroDivisionError

    with pytest.raises(ZeroDivisionError):
        Connection().read_from_socket(Bad())


# ---- commands and replies over loopback -----------------------------------------------


def test_pipelined_commands_return_replies_in_order(server):
    async def main():
        connection = await open_to(server)
        for i in range(50):
            await connection.send_command("echo", (str(i), b"\x00\n"))
        replies = [await connection.read_response() for _ in range(50)]
        await connection.disconnect()
        return replies

    assert run(main()) == [[b"ok", str(i).encode(), b"\x00\n"] for i in range(50)]


def test_encoding_errors_are_raised_before_anything_is_written(server):
    async def main():
        connection = await open_to(server)
        with pytest.raises(TypeError, match="Expected bytes, got float"):
            await connection.send_command("set", ("k", 1.5))
        assert connection.replies_owed == 0
        await connection.send_command("ping", ())
        reply = await connection.read_response()
        await connection.disconnect()
        return reply

    assert run(main()) == [b"ok"]


def test_encode_command_is_looked_up_at_each_call(server, monkeypatch):
    seen = []

    def spy(cmd, args):
        seen.append((cmd, args))
        return module.encode_command.__wrapped__(cmd, args)

    import nivra.core

    spy.__wrapped__ = nivra.core.encode_command
    monkeypatch.setattr(module, "encode_command", spy)
    spy_global = spy

    async def main():
        connection = await open_to(server)
        await connection.send_command("ping", ())
        reply = await connection.read_response()
        await connection.disconnect()
        return reply

    assert spy_global is module.encode_command
    assert run(main()) == [b"ok"] and seen == [("ping", ())]


@pytest.mark.parametrize(
    "pieces",
    [
        [frame(b"ok", b"one") + frame(b"ok", b"two")],  # two replies in one read
        [b"2\no", b"k\n3\non", b"e\n\n2\nok\n3\ntwo\n", b"\n"],  # split anywhere
        [bytes([b]) for b in frame(b"ok", b"one") + frame(b"ok", b"two")],  # byte by byte
    ],
    ids=["merged", "split", "bytewise"],
)
def test_split_and_merged_replies(scripted, pieces):
    def handler(peer, server):
        peer.read_request()
        peer.read_request()
        for piece in pieces:
            peer.send(piece)
            peer.pause(0.001)
        peer.wait_closed()

    server = scripted(handler)

    async def main():
        connection = await open_to(server)
        await connection.send_command("get", ("a",))
        await connection.send_command("get", ("b",))
        replies = [await connection.read_response(), await connection.read_response()]
        await connection.disconnect()
        return replies

    assert run(main()) == [[b"ok", b"one"], [b"ok", b"two"]]


def test_an_empty_reply_is_a_reply(scripted):
    def handler(peer, server):
        peer.read_request()
        peer.send(b"\n")
        peer.wait_closed()

    server = scripted(handler)

    async def main():
        connection = await open_to(server)
        await connection.send_command("x", ())
        reply = await connection.read_response()
        await connection.disconnect()
        return reply

    assert run(main()) == []


def test_server_closed_while_a_reply_is_awaited(scripted):
    def handler(peer, server):
        peer.read_request()
        peer.send(b"2\nok\n")  # half a reply, then gone

    server = scripted(handler)

    async def main():
        connection = await open_to(server)
        await connection.send_command("get", ("k",))
        with pytest.raises(ConnectionError) as info:
            await connection.read_response()
        assert type(info.value) is ConnectionError and info.value.args == ("Server closed",)
        await connection.disconnect()

    run(main())


def test_a_waiting_read_is_seen_by_inspect_and_its_error_shows_the_methods(scripted):
    def handler(peer, server):
        peer.read_request()
        peer.read_request()  # the client's signal: then gone, no reply sent

    server = scripted(handler)

    async def main():
        connection = await open_to(server)
        await connection.send_command("get", ("k",))
        reading = connection.read_response()
        task = asyncio.ensure_future(reading)
        await asyncio.sleep(0)
        state = inspect.getcoroutinestate(reading)
        stack = [frame.f_code.co_name for frame in task.get_stack()]
        await connection.send_command("bye", ())
        with pytest.raises(ConnectionError) as info:
            await task
        await connection.disconnect()
        return state, stack, info.value

    state, stack, error = run(main())
    assert state == inspect.CORO_SUSPENDED
    assert stack == ["Connection.read_response"]
    assert error.args == ("Server closed",)
    entries = [(entry.filename, entry.name) for entry in traceback.extract_tb(error.__traceback__)]
    assert entries == [
        (__file__, "main"),
        ("nivra/asyncio/connection", "Connection.read_response"),
        ("nivra/asyncio/connection", "Connection.read_from_socket"),
    ]


@pytest.mark.parametrize(
    "make, shown",
    [
        (lambda: Connection(port="x"), True),  # raised by the method itself
        (lambda: Connection(1, 2, 3, 4, 5, 6, 7), False),  # refused before it runs
    ],
)
def test_a_method_shows_in_the_traceback_of_errors_it_raises(make, shown):
    with pytest.raises(TypeError) as info:
        make()
    last = traceback.extract_tb(info.value.__traceback__)[-1]
    assert ((last.filename, last.name) == ("nivra/asyncio/connection", "Connection.__init__")) is shown


def test_a_held_reply_is_served_without_touching_the_stream():
    connection = Connection()
    connection.next_response = [b"ok", b"held"]
    connection.replies_owed = 1
    assert run(connection.read_response()) == [b"ok", b"held"]
    assert connection.next_response is None and connection.replies_owed == 0
    # Now the reader is needed, and there is none.
    with pytest.raises(AttributeError):
        run(connection.read_response())


# ---- the non-waiting poll ---------------------------------------------------------------


def test_poll_against_real_streams(scripted):
    def handler(peer, server):
        peer.read_request()
        peer.send(frame(b"ok"))
        peer.read_request()
        # then closes

    server = scripted(handler)

    async def main():
        connection = await open_to(server)
        # Nothing buffered: False at once, and the stream still works after.
        assert await connection.read_from_socket(False) is False
        await connection.send_command("ping", ())
        for _ in range(3000):  # the reply arrives; a later poll takes it without waiting
            await asyncio.sleep(0.01)
            if await connection.read_from_socket(False):
                break
        assert connection.parser.get() == [b"ok"]
        await connection.send_command("bye", ())
        with pytest.raises(ConnectionError, match="Server closed"):
            for _ in range(3000):
                await asyncio.sleep(0.01)
                assert await connection.read_from_socket(False) is False
        await connection.disconnect()

    run(main())


def test_poll_creates_no_task_and_leaves_the_reader_waiterless(scripted):
    def handler(peer, server):
        peer.wait_closed()

    server = scripted(handler)

    async def main():
        connection = await open_to(server)
        before = len(asyncio.all_tasks())
        assert await connection.read_from_socket(False) is False
        assert len(asyncio.all_tasks()) == before
        assert connection.reader._waiter is None
        await connection.disconnect()

    run(main())


@pytest.mark.parametrize(
    "wait, waits_first, failed_stream, result",
    [
        # A read that waited on a live stream and timed out: no data, try again.
        (True, True, False, False),
        # Raised at once, or stored by the stream itself: the stream is dead.
        (True, False, False, TimeoutError),
        (True, True, True, TimeoutError),
        (False, False, False, TimeoutError),
    ],
)
def test_a_timeout_is_no_data_only_after_a_wait_on_a_live_stream(wait, waits_first, failed_stream, result):
    class TimingOutReader:
        async def read(self, size):
            if waits_first:
                await asyncio.sleep(0)
            raise TimeoutError(110, "Connection timed out")

        def exception(self):
            return TimeoutError(110, "Connection timed out") if failed_stream else None

    connection = Connection()
    connection.reader = TimingOutReader()
    if result is False:
        assert run(connection.read_from_socket(wait)) is False
    else:
        with pytest.raises(result):
            run(connection.read_from_socket(wait))


def test_cancellation_of_a_waiting_read_passes_through(scripted):
    def handler(peer, server):
        peer.wait_closed()

    server = scripted(handler)

    async def main():
        connection = await open_to(server)
        task = asyncio.create_task(connection.read_response())
        await asyncio.sleep(0.05)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert connection.is_connected()
        await connection.disconnect()

    run(main())


def test_no_allocation_growth_over_many_exchanges(server):
    async def exchanges(connection, n):
        for _ in range(n):
            await connection.send_command("set", ("k", "v"))
            await connection.read_response()
            await connection.in_use()

    async def main():
        connection = await open_to(server)
        grown = await allocation_growth(lambda n: exchanges(connection, n), 2000, 4000)
        await connection.disconnect()
        return grown

    # The reference server runs in this process too: allow its noise, not a
    # leak of even one block per exchange.
    assert run(main()) < 1000


# ---- load failures -----------------------------------------------------------------------

LOAD_CASES = {
    "interface not a type": (
        "import nivra.core.interface as m; m.NivraInterface = 1",
        "TypeError: nivra.core.interface.NivraInterface is not a type object",
    ),
    "missing reader type": ("import nivra.core.parser as m; del m.Reader", "AttributeError"),
    "reader not a type": (
        "import nivra.core.parser as m; m.Parser = len",
        "TypeError: nivra.core.parser.Parser is not a type object",
    ),
    "reader type too small": (
        "import nivra.core.parser as m; m.Reader = type('Reader', (), {'__slots__': ()})",
        "ValueError: nivra.core.parser.Reader size changed, may indicate binary incompatibility.",
    ),
    "no method table": (
        "import nivra.core.parser as m\n"
        "size = m.__native_sizes__['Reader']\n"
        "m.Reader = type('Reader', (), {'__slots__': tuple('s%d' % i for i in range((size - 16) // 8))})",
        "ImportError: nivra.core.parser.Reader does not export its native method table",
    ),
    "wrong signature": (
        "import nivra.core.response as m, ctypes\n"
        "table = dict(m.__native_functions__)\n"
        "PyCapsule_New = ctypes.pythonapi.PyCapsule_New\n"
        "PyCapsule_New.restype = ctypes.py_object\n"
        "PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]\n"
        "NAME = b'int (void)'\n"
        "table['wrap_response'] = PyCapsule_New(1, NAME, None)\n"
        "m.__native_functions__ = table",
        "TypeError: C function nivra.core.response.wrap_response has wrong signature "
        "(expected PyObject *(PyObject *, PyObject *), got int (void))",
    ),
    "missing encode_command": (
        "import nivra.core as m; del m.encode_command",
        "ImportError: cannot import name encode_command",
    ),
}


@pytest.mark.parametrize("setup, expected", LOAD_CASES.values(), ids=LOAD_CASES.keys())
def test_load_failures(setup, expected):
    code = setup + textwrap.dedent(
        """
        import sys
        try:
            import nivra.asyncio.connection
        except BaseException as error:
            print(f"{type(error).__name__}: {error}")
            print("asyncio loaded by us" if "nivra.asyncio.connection" in sys.modules else "dropped")
        else:
            print("loaded")
        """
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    first, second = result.stdout.splitlines()[:2]
    assert first.startswith(expected), result.stdout + result.stderr
    assert second == "dropped"


def test_a_larger_reader_only_warns():
    code = textwrap.dedent(
        """
        import warnings
        warnings.simplefilter("error")
        import nivra.core.parser as m
        slots = (m.__native_sizes__["Reader"] - 16) // 8 + 1
        m.Reader = type("Reader", (), {"__slots__": tuple(f"s{i}" for i in range(slots))})
        try:
            import nivra.asyncio.connection
        except RuntimeWarning as warning:
            print("warned:", warning)
        """
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.stdout.startswith(
        "warned: nivra.core.parser.Reader size changed, may indicate binary incompatibility."
    ), result.stdout + result.stderr


def test_poll_on_a_stream_reader_subclass_starts_the_read():
    reads = []

    class CountingReader(asyncio.StreamReader):
        def read(self, n=-1):
            reads.append(n)
            return super().read(n)

    async def main():
        connection = Connection(socket_recv_size=123)
        connection.reader = CountingReader()
        assert await connection.read_from_socket(False) is False
        connection.reader.feed_data(b"2\nok\n\n")
        assert await connection.read_from_socket(False) is True
        assert connection.parser.get() == [b"ok"]
        connection.reader.feed_eof()
        with pytest.raises(ConnectionError, match="Server closed"):
            await connection.read_from_socket(False)
        assert connection.reader._waiter is None

    run(main())
    assert reads == [123, 123, 123]


def test_poll_on_the_library_reader_takes_what_is_there():
    async def main():
        connection = Connection()
        connection.reader = asyncio.StreamReader()
        assert await connection.read_from_socket(False) is False
        connection.reader.feed_data(b"2\nok\n\n")
        assert await connection.read_from_socket(False) is True
        assert connection.parser.get() == [b"ok"]
        connection.reader.set_exception(ConnectionResetError("reset"))
        with pytest.raises(ConnectionResetError):
            await connection.read_from_socket(False)
        connection.reader = asyncio.StreamReader()
        connection.reader.feed_eof()
        with pytest.raises(ConnectionError, match="Server closed"):
            await connection.read_from_socket(False)

    run(main())


def test_without_collections_abc_the_registration_warns_and_loading_goes_on():
    code = textwrap.dedent(
        """
        import sys, warnings
        sys.modules["collections.abc"] = None
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                import nivra.asyncio.connection
            except ImportError as error:
                # asyncio itself needs collections.abc: the load stops there.
                print("stopped at:", error.name)
        print([str(w.message) for w in caught if w.category is RuntimeWarning])
        """
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    stopped, warned = result.stdout.splitlines()[:2]
    assert stopped == "stopped at: collections.abc", result.stdout + result.stderr
    assert "collections.abc could not be imported" in warned
