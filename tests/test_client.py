"""Client against the reference server: typed commands and their values,
argument checks, pipelines, multiplexing, configuration and URLs."""

from __future__ import annotations

import asyncio
import inspect
import logging
import re

import pytest

import nivra
import nivra.core.response
from nivra import Client
from support import client_for, frame, run

PASSWORD = "s3cret-pa55"


async def session(client, calls):
    """Run (method, args) calls one after another; their values."""
    async with client:
        return [await getattr(client, name)(*args) for name, args in calls]


# (calls, values with bytes, values with decode_responses=True)
COMMANDS = {
    "set then get": ([("set", ("k", "v")), ("get", ("k",))], [None, b"v"], [None, "v"]),
    "get missing": ([("get", ("nope",))], [None], [None]),
    "binary value": ([("set", (b"k\n", b"\x00\n\xff")), ("get", (b"k\n",))], [None, b"\x00\n\xff"], None),
    "int value": ([("set", ("n", 41)), ("incr", ("n",)), ("incr", ("n", -50))], [None, 42, -8], [None, 42, -8]),
    "delete": ([("set", ("k", "v")), ("delete", ("k",)), ("delete", ("k",))], [None, True, False], [None, True, False]),
    "exists": ([("exists", ("k",)), ("set", ("k", "")), ("exists", ("k",))], [False, None, True], [False, None, True]),
    "multi": (
        [
            ("multi_set", ({"a": "1", b"b": 2},)),
            ("multi_get", (["a", "x", b"b", "a"],)),
            ("multi_del", (("a", "x"),)),
            ("dbsize", ()),
        ],
        [None, [b"1", None, b"2", b"1"], 1, 1],
        [None, ["1", None, "2", "1"], 1, 1],
    ),
    "empty multi": ([("multi_set", ({},)), ("multi_get", ([],)), ("multi_del", ([],))], [None, [], 0], [None, [], 0]),
    "ping echo": ([("ping", ()), ("echo", ("h\u00e9",))], [True, "h\u00e9".encode()], [True, "h\u00e9"]),
    "flushdb": ([("set", ("k", "v")), ("flushdb", ()), ("dbsize", ())], [None, None, 0], [None, None, 0]),
    "execute": (
        [("execute", ("set", "k", "v")), ("execute", ("get", "k")), ("execute", ("get", "x"))],
        [[b"ok"], [b"ok", b"v"], [b"not_found"]],
        [["ok"], ["ok", "v"], ["not_found"]],
    ),
}


TYPED = [
    pytest.param(calls, values, decode, id=f"{name}-{'str' if decode else 'bytes'}")
    for name, (calls, as_bytes, as_text) in COMMANDS.items()
    for values, decode in ((as_bytes, False), (as_text, True))
    if values is not None
]


@pytest.mark.parametrize("calls, expected, decode", TYPED)
def test_typed_commands_give_typed_values(server, calls, expected, decode):
    server.store.clear()
    values = run(session(client_for(server, decode_responses=decode), calls))
    assert values == expected
    assert [type(v) for v in values] == [type(e) for e in expected]


def test_decoding_a_value_that_is_not_text_fails_that_call_only(server):
    async def main():
        async with client_for(server, decode_responses=True) as client:
            await client.set("k", b"\xff")
            with pytest.raises(UnicodeDecodeError):
                await client.get("k")
            return await client.echo("still here")

    assert run(main()) == "still here"


def test_info_is_a_dict_of_text(server):
    info = run(session(client_for(server), [("info", ())]))[0]
    assert info["version"] == nivra.__version__ and info["clients"] == "1"


FAILURES = {
    "incr of text": (("set", ("k", "text")), ("incr", ("k",)), "fail", "value is not a 64-bit decimal integer"),
    "unknown command": (("ping", ()), ("execute", ("nosuch",)), "client_error", "unknown command 'nosuch'"),
    "wrong arity": (("ping", ()), ("execute", ("get",)), "client_error", "wrong number of arguments for 'get'"),
}


@pytest.mark.parametrize("first, call, status, message", FAILURES.values(), ids=FAILURES)
def test_failure_status_raises_response_error(server, first, call, status, message):
    async def main():
        async with client_for(server) as client:
            await getattr(client, first[0])(*first[1])
            with pytest.raises(nivra.ResponseError) as caught:
                await getattr(client, call[0])(*call[1])
            assert await client.ping()  # the connection goes on
            return caught.value

    error = run(main())
    assert (error.status, error.message) == (status, message)
    assert isinstance(error, nivra.NivraError)
    assert isinstance(error, nivra.core.response.ResponseError)


@pytest.mark.parametrize(
    "error, builtin",
    [
        (nivra.ConnectionError, ConnectionError),
        (nivra.TimeoutError, TimeoutError),
        (nivra.TimeoutError, asyncio.TimeoutError),
        (nivra.AuthenticationError, nivra.NivraError),
        (nivra.ResponseError, nivra.NivraError),
        (nivra.ConnectionError, nivra.NivraError),
    ],
)
def test_errors_form_one_hierarchy_that_keeps_the_builtins(error, builtin):
    assert issubclass(error, builtin)


BAD_ARGUMENTS = {
    "get float": ("get", (1.5,), "key must be bytes or str, not float"),
    "get None": ("get", (None,), "key must be bytes or str, not NoneType"),
    "set int key": ("set", (1, "v"), "key must be bytes or str, not int"),
    "set float value": ("set", ("k", 1.5), "value must be bytes, str or int, not float"),
    "set bool value": ("set", ("k", True), "value must be bytes, str or int, not bool"),
    "set None value": ("set", ("k", None), "value must be bytes, str or int, not NoneType"),
    "incr amount": ("incr", ("k", "2"), "amount must be int, not str"),
    "multi_get str": ("multi_get", ("abc",), "keys must be an iterable of keys (bytes or str), not str"),
    "multi_get item": ("multi_get", (["a", 2],), "keys[1] must be bytes or str, not int"),
    "multi_set list": ("multi_set", ([("a", "b")],), "mapping must be a mapping of keys to values, not list"),
    "multi_set value": ("multi_set", ({"a": 1.0},), "mapping['a'] must be bytes, str or int, not float"),
    "multi_del int": ("multi_del", (3,), "keys must be an iterable of keys (bytes or str), not int"),
    "echo list": ("echo", ([b"x"],), "message must be bytes, str or int, not list"),
    "execute bytes": ("execute", (b"get", "k"), "command must be str, not bytes"),
    "execute arg": ("execute", ("get", 2.0), "args[0] must be bytes, str or int, not float"),
}


@pytest.mark.parametrize("method, args, message", BAD_ARGUMENTS.values(), ids=BAD_ARGUMENTS)
def test_wrong_argument_types_name_the_argument(server, method, args, message):
    async def main():
        async with client_for(server) as client:
            with pytest.raises(TypeError) as caught:
                getattr(client, method)(*args)
            assert client.stats()["requests"] == 0  # nothing was sent
            return str(caught.value)

    assert run(main()) == message


def test_accepted_argument_kinds_are_converted(server):
    async def main():
        async with client_for(server) as client:
            await client.set(bytearray(b"k"), memoryview(b"v"))
            return await client.get(b"k")

    assert run(main()) == b"v"


BAD_OPTIONS = {
    "host bytes": ({"host": b"h"}, TypeError, "host must be str, not bytes"),
    "port str": ({"port": "1"}, TypeError, "port must be an int, not str"),
    "port range": ({"port": 70000}, ValueError, "port must be at most 65535, got 70000"),
    "connections zero": ({"connections": 0}, ValueError, "connections must be at least 1, got 0"),
    "timeout negative": ({"command_timeout": -1}, ValueError, "command_timeout must be greater than 0, got -1"),
    "timeout str": ({"connect_timeout": "5"}, TypeError, "connect_timeout must be a number or None, not str"),
    "max_pending": ({"max_pending": 0}, ValueError, "max_pending must be at least 1, got 0"),
    "retries float": ({"retries": 1.0}, TypeError, "retries must be an int, not float"),
    "password int": ({"password": 5}, TypeError, "password must be str or bytes, not int"),
    "both passwords": ({"password": "a", "password_file": "f"}, ValueError, "give password or password_file, not both"),
    "ssl str": ({"ssl": "yes"}, TypeError, "ssl must be an SSLContext, a bool or None, not str"),
    "decode int": ({"decode_responses": 1}, TypeError, "decode_responses must be bool, not int"),
    "max_backlog negative": ({"max_backlog": -1}, ValueError, "max_backlog must be at least 0, got -1"),
    "max_backlog float": ({"max_backlog": 10.0}, TypeError, "max_backlog must be an int, not float"),
    "idle_timeout zero": ({"idle_timeout": 0}, ValueError, "idle_timeout must be greater than 0, got 0"),
    "max_lifetime nan": (
        {"max_lifetime": float("nan")},
        ValueError,
        "max_lifetime must be a finite number or None, got nan",
    ),
    "health_check_interval str": (
        {"health_check_interval": "1"},
        TypeError,
        "health_check_interval must be a number or None, not str",
    ),
}


@pytest.mark.parametrize("options, error, message", BAD_OPTIONS.values(), ids=BAD_OPTIONS)
def test_bad_options_are_refused_clearly(options, error, message):
    with pytest.raises(error) as caught:
        Client(**options)
    assert str(caught.value) == message


def test_password_file_is_read_and_used(start_server, tmp_path):
    server = start_server(password=PASSWORD)
    path = tmp_path / "password"
    path.write_text(PASSWORD + "\n")
    assert run(session(client_for(server, password_file=path), [("ping", ())])) == [True]


@pytest.mark.parametrize(
    "password, error, message",
    [
        (PASSWORD, None, None),
        ("wrong", nivra.AuthenticationError, "Invalid password"),
        (None, nivra.AuthenticationError, "the server requires a password"),
    ],
)
def test_authentication_is_pipelined_and_checked(start_server, password, error, message):
    server = start_server(password=PASSWORD)

    async def main():
        async with client_for(server, password=password) as client:
            # Several requests issued before the connection is open: the
            # password goes first, in the same write.
            results = await asyncio.gather(client.set("k", "v"), client.get("k"), return_exceptions=True)
            return results, client.stats()

    results, stats = run(main())
    if error is None:
        assert results == [None, b"v"] and stats["writes"] == 1
    else:
        assert all(type(r) is error and message in str(r) for r in results), results
        assert stats["retries"] == 0


def test_secrets_stay_out_of_repr_logs_and_errors(start_server, caplog):
    server = start_server(password=PASSWORD)
    caplog.set_level(logging.DEBUG, logger="nivra")
    client = Client.from_url(f"nivra://:{PASSWORD}@{server.host}:{server.port}?retries=1")
    wrong = client_for(server, password=PASSWORD + "x")

    async def main():
        seen = [repr(client), repr(wrong)]
        async with client, wrong:
            await client.set("k", "v")
            for bad in (wrong.ping(), client.execute("auth", "nope")):
                try:
                    await bad
                except nivra.NivraError as error:
                    seen.append(repr(error) + str(error))
        return seen

    seen = run(main())
    assert "<hidden>" in seen[0]
    assert len(seen) == 4
    for text in [*seen, caplog.text]:
        assert PASSWORD not in text


def test_pipeline_sends_one_write_and_returns_results_in_order(server):
    async def main():
        async with client_for(server) as client:
            await client.ping()
            before = client.stats()["writes"]
            async with client.pipeline() as pipe:
                pipe.set("a", "1").incr("a").get("a").multi_get([]).get("missing")
                assert len(pipe) == 5
            results = await pipe.execute()
            return results, client.stats()["writes"] - before, await pipe.execute()

    results, writes, again = run(main())
    assert results == [None, 2, b"2", [], None]
    assert writes == 1 and again == []


@pytest.mark.parametrize("raise_on_error", [True, False])
def test_pipeline_failures_are_raised_or_returned_in_place(server, raise_on_error):
    async def main():
        async with client_for(server) as client:
            pipe = client.pipeline(raise_on_error=raise_on_error)
            pipe.set("t", "text").incr("t").get("t")
            try:
                return await pipe.execute()
            except nivra.ResponseError as error:
                return error

    result = run(main())
    if raise_on_error:
        assert isinstance(result, nivra.ResponseError) and result.status == "fail"
    else:
        assert result[0] is None and result[2] == b"text"
        assert isinstance(result[1], nivra.ResponseError)


@pytest.mark.parametrize("connections", [1, 3])
def test_many_tasks_share_few_connections_and_get_their_own_replies(server, connections):
    tasks, rounds = 100, 5

    async def worker(client, task):
        for round_ in range(rounds):
            token = f"{task}:{round_}"
            assert await client.echo(token) == token.encode()

    async def main():
        async with client_for(server, connections=connections) as client:
            await asyncio.gather(*(worker(client, t) for t in range(tasks)))
            return client.stats()

    stats = run(main())
    assert stats["replies"] == stats["requests"] == tasks * rounds
    assert stats["connects"] <= connections and stats["pending"] == 0
    assert stats["writes"] < tasks * rounds  # requests of one loop turn leave together


URLS = {
    "plain": ("nivra://example.test", {"host": "example.test"}),
    "port and options": (
        "nivra://h:7000?connections=2&command_timeout=1.5&decode_responses=true",
        {"host": "h", "port": 7000, "connections": 2, "command_timeout": 1.5, "decode_responses": True},
    ),
    "password": ("nivra://:p%40ss@h", {"host": "h", "password": "p@ss"}),
    "tls": ("nivras://h:1", {"host": "h", "port": 1, "ssl": True}),
    "unix": ("nivra+unix:///run/nivra.sock?retries=0", {"unix_socket": "/run/nivra.sock", "retries": 0}),
    "unix password": ("nivra+unix://:pw@/tmp/s", {"unix_socket": "/tmp/s", "password": "pw"}),
    "no timeout": ("nivra://h?connect_timeout=none", {"host": "h", "connect_timeout": None}),
    "upkeep": (
        "nivra://h?max_backlog=5&idle_timeout=2.5&max_lifetime=none&health_check_interval=1",
        {"host": "h", "max_backlog": 5, "idle_timeout": 2.5, "max_lifetime": None, "health_check_interval": 1.0},
    ),
    "ipv6": ("nivra://[::1]:7", {"host": "::1", "port": 7}),
}


@pytest.mark.parametrize("url, options", URLS.values(), ids=URLS)
def test_url_gives_the_options(url, options):
    from nivra.client_url import parse_url

    assert parse_url(url) == options


BAD_URLS = {
    "scheme": ("http://:topsecret@h", "URL scheme must be"),
    "user": ("nivra://user:topsecret@h", "not a user name"),
    "port": ("nivra://:topsecret@h:99999", "port is not a number"),
    "option": ("nivra://:topsecret@h?colour=red", "unknown URL option 'colour'"),
    "number": ("nivra://:topsecret@h?retries=many", "URL option retries must be a number"),
    "flag": ("nivra://:topsecret@h?decode_responses=maybe", "must be true or false"),
    "path": ("nivra://:topsecret@h/db", "has no path"),
    "unix path": ("nivra+unix://:topsecret@", "needs a socket path"),
}


@pytest.mark.parametrize("url, message", BAD_URLS.values(), ids=BAD_URLS)
def test_bad_url_is_refused_without_showing_the_password(url, message):
    with pytest.raises(ValueError) as caught:
        Client.from_url(url)
    assert message in str(caught.value) and "topsecret" not in str(caught.value)


def test_url_client_reaches_the_server_and_keywords_override(server):
    client = Client.from_url(f"nivra://{server.host}:1?retries=0", port=server.port, decode_responses=True)
    assert run(session(client, [("set", ("k", "v")), ("get", ("k",))])) == [None, "v"]


OK_FRAME = b"2\nok\n\n"
FAIL_FRAME = b"4\nfail\n4\nnope\n\n"


@pytest.mark.parametrize(
    "frames, cut, expected",
    [
        ([OK_FRAME] * 5, 2, [None] * 5),
        ([OK_FRAME] * 3 + [FAIL_FRAME, OK_FRAME], 2, [None, None, None, "fail: nope", None]),
        ([OK_FRAME] * 3 + [FAIL_FRAME, OK_FRAME], 4, [None, None, None, "fail: nope", None]),
        ([FAIL_FRAME] + [OK_FRAME] * 2, 1, ["fail: nope", None, None]),
    ],
    ids=["all ok over two reads", "failure in a later read", "failure in the first read", "failure first"],
)
def test_pipeline_of_sets_checks_each_read_and_keeps_failures_in_place(frames, cut, expected):
    from nivra.batch import Batch
    from nivra.core.parser import Reader
    from nivra.replies import Converters

    converters = Converters(False)
    batch = Batch([converters.set] * len(frames), {}, False, True)
    reader = Reader()
    reader.feed(b"".join(frames[:cut]))
    assert not batch.take(reader)
    reader.feed(b"".join(frames[cut:]))
    assert batch.take(reader)

    async def settle():
        future = asyncio.get_running_loop().create_future()
        batch.settle(future)
        return await future

    results = run(settle())
    assert [r if r is None else str(r) for r in results] == expected


@pytest.mark.parametrize(
    "frames, expected",
    [
        ([OK_FRAME, OK_FRAME, FAIL_FRAME, OK_FRAME, OK_FRAME], [None, None, "fail: nope", None, None]),
        # Two blocks of "ok" in one reply: not a set's success, even where a
        # read ends between them.
        ([OK_FRAME, b"2\nok\n2\nok\n\n", OK_FRAME], "unexpected reply to set"),
    ],
    ids=["a failure among them", "a reply that starts like one"],
)
def test_pipeline_of_sets_takes_its_replies_wherever_a_read_ends(frames, expected):
    # Runs of [ok] are taken straight from the reader's bytes; a read may end
    # anywhere, inside a reply too.
    from nivra.batch import Batch
    from nivra.core.parser import Reader
    from nivra.replies import Converters

    data = b"".join(frames)
    converters = Converters(False)

    async def settle(batch):
        future = asyncio.get_running_loop().create_future()
        batch.settle(future)
        try:
            return [r if r is None else str(r) for r in await future]
        except nivra.NivraError as error:
            return str(error)

    for cut in range(len(data) + 1):
        batch = Batch([converters.set] * len(frames), {}, False, True)
        reader = Reader()
        reader.feed(data[:cut])
        assert not batch.take(reader) or cut == len(data)
        reader.feed(data[cut:])
        assert batch.take(reader), cut
        assert reader.get() is None
        result = run(settle(batch))
        assert result == expected if isinstance(expected, list) else result.startswith(expected), (cut, result)


# Arguments of a queued set (or get: the key alone): the common ones are
# encoded natively, the others by the typed method; the packets are the same.
_QUEUED = [
    ("key", b"value"),
    (b"key", "value"),
    ("", b""),
    ("k\u00e9y", "v\u00e4lue"),
    (bytearray(b"key"), memoryview(b"value")),
    ("key", 42),
    ("k" * 300, b"x" * 70_000),
]


def test_a_pipeline_queues_get_and_set_as_the_typed_methods_encode_them():
    from nivra.client import Pipeline
    from nivra.core.encode import encode_command
    from nivra.typed_commands import key_bytes, value_field

    pipe = Client("127.0.0.1", 1).pipeline()
    expected = b""
    for key, value in _QUEUED:
        assert pipe.set(key, value) is pipe and pipe.get(key) is pipe
        expected += encode_command("set", (key_bytes(key), value_field(value))) + encode_command(
            "get", (key_bytes(key),)
        )
    assert pipe.set(key="by", value="name").get(key="by") is pipe
    expected += encode_command("set", ("by", "name")) + encode_command("get", ("by",))
    data, converters, safe = pipe._queue.take()
    assert data == expected and len(converters) == 2 * len(_QUEUED) + 2 and safe
    # The class's methods are the typed functions, as help() shows them.
    assert Pipeline.set.__doc__ == pipe.set.__doc__ == "Queue a set of key to value."
    assert inspect.signature(pipe.get) == inspect.signature(Pipeline.get.__get__(pipe))


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda p: p.set(None, b"v"), "key must be bytes or str, not NoneType"),
        (lambda p: p.set("k", True), "value must be bytes, str or int, not bool"),
        (lambda p: p.get(5), "key must be bytes or str, not int"),
        (lambda p: p.set("k"), "missing 1 required positional argument: 'value'"),
        (lambda p: p.get("k", "extra"), "takes 2 positional arguments but 3 were given"),
    ],
    ids=["key", "value", "get key", "missing", "extra"],
)
def test_a_pipeline_refuses_bad_arguments_of_get_and_set_and_queues_nothing(call, message):
    pipe = Client("127.0.0.1", 1).pipeline()
    with pytest.raises(TypeError, match=re.escape(message)):
        call(pipe)
    assert len(pipe) == 0 and pipe._queue.take()[0] == b""


def test_a_clients_get_and_set_hand_over_what_the_typed_methods_do():
    # The common calls make their packet natively; the others go through the
    # typed method. Either way _call gets the same packet, converter and
    # safety, and a bad argument is refused with the same words.
    from nivra.typed_commands import Commands

    for decode in (False, True):
        client = Client("127.0.0.1", 1, decode_responses=decode)
        client.__dict__["_call"] = lambda packet, convert, safe: (packet, convert, safe)
        for key, value in [*_QUEUED, ("k", None), (None, "v")]:
            for method, args in (("get", (key,)), ("set", (key, value))):
                try:
                    expected = getattr(Commands, method)(client, *args)
                except TypeError as error:
                    with pytest.raises(TypeError, match=re.escape(str(error))):
                        getattr(client, method)(*args)
                else:
                    assert getattr(client, method)(*args) == expected, (method, args)
        assert client.set(key="k", value="v") == Commands.set(client, "k", "v")


def test_queued_get_and_set_chain_from_a_new_pipeline_and_yield_to_a_subclass(server):
    from nivra.client import Pipeline

    class Counted(Pipeline):
        sets = 0

        def set(self, key, value):
            Counted.sets += 1
            return super().set(key, value)

    async def main():
        async with client_for(server) as client:
            # Nothing else holds the pipeline while its methods chain.
            chained = await client.pipeline().set("c", "1").get("c").set("c", "2").get("c").execute()
            counted = Counted(client)
            counted.set("d", "x").get("d")
            return chained, await counted.execute()

    assert run(main()) == ([None, b"1", None, b"2"], [None, b"x"])
    assert Counted.sets == 1


# Each call, the reply a scripted server gives it, and what its caller gets
# without and with decode_responses: a value, or (error class, start of its
# message). Successes of the common commands are converted natively; any
# other reply must still reach its caller as the command's own error,
# without disturbing the callers after it.
_NOT_GET = (nivra.NivraError, "unexpected reply to get")
_NOT_EXISTS = (nivra.NivraError, "unexpected reply to exists")
_REFUSED = (nivra.ResponseError, "client_error: no")
_REPLY_SHAPES = [
    (("get", "k"), [b"ok", b"v"], b"v", "v"),
    (("get", "k"), [b"not_found"], None, None),
    (("get", "k"), [b"ok", b"a", b"b"], _NOT_GET, _NOT_GET),
    (("get", "k"), [b"not_found", b"x"], _NOT_GET, _NOT_GET),
    (("get", "k"), [], _NOT_GET, _NOT_GET),
    (("get", "k"), [b"fail", b"boom"], (nivra.ResponseError, "fail: boom"), (nivra.ResponseError, "fail: boom")),
    (("get", "k"), [b"ok", b"\xff"], b"\xff", (UnicodeDecodeError, "'utf-8' codec")),
    (("set", "k", "v"), [b"ok"], None, None),
    (("set", "k", "v"), [b"ok", b"x"], (nivra.NivraError, "unexpected reply to set"), (nivra.NivraError, "unexpected")),
    (("exists", "k"), [b"ok", b"1"], True, True),
    (("exists", "k"), [b"ok", b"0"], False, False),
    (("exists", "k"), [b"ok", b"2"], _NOT_EXISTS, _NOT_EXISTS),
    (("delete", "k"), [b"ok", b"1"], True, True),
    (("delete", "k"), [b"client_error", b"no"], _REFUSED, _REFUSED),
]


@pytest.mark.parametrize("decode", [False, True])
def test_replies_of_every_shape_reach_their_callers_in_order(scripted, decode):
    def answer_all_at_once(peer, server):
        requests = [peer.read_request() for _ in _REPLY_SHAPES]
        assert all(request is not None for request in requests)
        peer.send(b"".join(frame(*reply) for _, reply, _, _ in _REPLY_SHAPES))
        peer.wait_closed()

    server = scripted(answer_all_at_once)

    async def main():
        async with Client(server.host, server.port, decode_responses=decode, retries=0) as client:
            calls = [getattr(client, name)(*args) for (name, *args), *_ in _REPLY_SHAPES]
            return await asyncio.gather(*calls, return_exceptions=True), client.stats()

    results, stats = run(main())
    for (call, reply, *outcomes), result in zip(_REPLY_SHAPES, results):
        expected = outcomes[decode]
        if isinstance(expected, tuple):
            error, text = expected
            assert type(result) is error and str(result).startswith(text), (call, reply, result)
        else:
            assert result == expected and type(result) is type(expected), (call, reply, result)
    assert stats["replies"] == stats["requests"] == len(_REPLY_SHAPES) and stats["pending"] == 0


def test_callers_woken_by_one_read_send_their_next_requests_in_one_write(scripted):
    # Replies that arrive together wake their callers in the same loop turn:
    # their next requests must leave together too, not the first alone.
    callers, rounds = 20, 3

    def answer_each_round_at_once(peer, server):
        for _ in range(rounds):
            requests = [peer.read_request() for _ in range(callers)]
            assert all(request == [b"get", b"k"] for request in requests), requests
            peer.send(frame("ok", "v") * callers)
        peer.wait_closed()

    server = scripted(answer_each_round_at_once)

    async def main():
        async with Client(server.host, server.port) as client:

            async def caller():
                return [await client.get("k") for _ in range(rounds)]

            results = await asyncio.gather(*(caller() for _ in range(callers)))
            return results, client.stats()

    results, stats = run(main())
    assert results == [[b"v"] * rounds] * callers
    assert stats["writes"] == rounds


@pytest.mark.parametrize(
    "second, answered, message",
    [
        (b"x\n", False, "malformed reply"),  # not a length
        (frame("ok", "v") + b"x\n", True, "malformed reply"),  # answered, then garbage in the same read
        (frame("ok", "v") + frame("ok", "extra"), True, None),  # one reply too many: dropped quietly
    ],
    ids=["malformed", "answered then malformed", "one reply too many"],
)
def test_a_broken_stream_after_a_good_exchange_closes_the_connection_and_the_next_one_works(
    scripted, second, answered, message, caplog
):
    # The first exchange of a stream takes the connection's Python path; the
    # faults here come after it, where the native loop reads the replies.
    def handler(peer, server):
        first_connection = not server.requests
        server.requests.append(True)
        while peer.read_request() is not None:
            if first_connection and len(server.requests) == 2:
                peer.send(second)
                break
            server.requests.append(True)
            peer.send(frame("ok", "v"))
        peer.wait_closed()

    server = scripted(handler)

    async def main():
        async with Client(server.host, server.port, retries=0) as client:
            first = await client.get("k")
            results = await asyncio.gather(client.get("k"), return_exceptions=True)
            await asyncio.sleep(0.05)  # a stray reply, if any, is read meanwhile
            return first, results, await client.get("k"), client.stats()

    with caplog.at_level(logging.WARNING, logger="nivra"):
        first, results, after, stats = run(main())
    assert first == b"v" and after == b"v"
    if answered:
        assert results == [b"v"]
    else:
        assert type(results[0]) is nivra.ConnectionError and message in str(results[0])
    if message is not None:
        assert message in caplog.text
    assert stats["connects"] == 2 and stats["pending"] == 0
