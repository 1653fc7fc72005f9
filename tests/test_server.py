"""The reference server, end to end over loopback sockets."""

from __future__ import annotations

import asyncio
import os
import signal
import subprocess
import sys

import pytest

from support import TIMEOUT, frame

ANY = object()  # stands for a free-text message block


def matches(reply: list[bytes], expected: list) -> bool:
    return len(reply) == len(expected) and all(e is ANY or r == e for r, e in zip(reply, expected))


BIG = b"9223372036854775807"

COMMAND_CASES = {
    "ping": [(["ping"], [b"ok"])],
    "echo": [
        (["echo", "a", "", "x\ny\0", "\n"], [b"ok", b"a", b"", b"x\ny\0", b"\n"]),
        (["echo"], [b"ok"]),
    ],
    "auth without a password set": [(["auth", "anything"], [b"ok"])],
    "get missing": [(["get", "k"], [b"not_found"])],
    "set and get": [
        (["set", "k", "v"], [b"ok"]),
        (["get", "k"], [b"ok", b"v"]),
        (["set", "k", ""], [b"ok"]),
        (["get", "k"], [b"ok", b""]),
        (["set", b"\0\n", b"1\n\n\0"], [b"ok"]),
        (["get", b"\0\n"], [b"ok", b"1\n\n\0"]),
    ],
    "del": [
        (["set", "k", "v"], [b"ok"]),
        (["del", "k"], [b"ok", b"1"]),
        (["del", "k"], [b"ok", b"0"]),
        (["get", "k"], [b"not_found"]),
    ],
    "exists": [
        (["exists", "k"], [b"ok", b"0"]),
        (["set", "k", ""], [b"ok"]),
        (["exists", "k"], [b"ok", b"1"]),
    ],
    "incr": [
        (["incr", "n"], [b"ok", b"1"]),
        (["incr", "n", "10"], [b"ok", b"11"]),
        (["incr", "n", "-20"], [b"ok", b"-9"]),
        (["get", "n"], [b"ok", b"-9"]),
        (["incr", "n", "1.5"], [b"fail", ANY]),
        (["incr", "n", ""], [b"fail", ANY]),
        (["get", "n"], [b"ok", b"-9"]),
    ],
    "incr on a value that is not an integer": [
        (["set", "s", "12a"], [b"ok"]),
        (["incr", "s"], [b"fail", ANY]),
        (["set", "s", " 1"], [b"ok"]),
        (["incr", "s"], [b"fail", ANY]),
        (["get", "s"], [b"ok", b" 1"]),
    ],
    "incr past the 64-bit range": [
        (["set", "n", BIG], [b"ok"]),
        (["incr", "n"], [b"fail", ANY]),
        (["get", "n"], [b"ok", BIG]),
        (["incr", "m", b"-" + BIG], [b"ok", b"-" + BIG]),
        (["incr", "m", "-1"], [b"ok", b"-9223372036854775808"]),
    ],
    "dbsize and flushdb": [
        (["dbsize"], [b"ok", b"0"]),
        (["set", "a", "1"], [b"ok"]),
        (["set", "b", "2"], [b"ok"]),
        (["set", "a", "3"], [b"ok"]),
        (["dbsize"], [b"ok", b"2"]),
        (["flushdb"], [b"ok"]),
        (["dbsize"], [b"ok", b"0"]),
        (["get", "a"], [b"not_found"]),
    ],
    "multi": [
        (["multi_set", "a", "1", "b", "", "c", "3"], [b"ok"]),
        (["multi_get", "a", "x", "b"], [b"ok", b"a", b"1", b"b", b""]),
        (["multi_get", "x"], [b"ok"]),
        (["multi_del", "a", "x", "b", "a"], [b"ok", b"2"]),
        (["dbsize"], [b"ok", b"1"]),
        (["multi_set", "a", "1", "b"], [b"client_error", ANY]),
        (["exists", "a"], [b"ok", b"0"]),
    ],
}


@pytest.mark.parametrize("steps", COMMAND_CASES.values(), ids=COMMAND_CASES.keys())
def test_commands(server, connect, steps):
    client = connect(server)
    for request, expected in steps:
        reply = client.request(*request)
        assert matches(reply, expected), (request, reply)


def test_info_reports_version_keys_and_clients(server, connect):
    import nivra

    first, second = connect(server), connect(server)
    assert first.request("multi_set", "a", "1", "b", "2") == [b"ok"]
    reply = second.request("info")
    assert reply[0] == b"ok" and len(reply) % 2 == 1
    info = dict(zip(reply[1::2], reply[2::2]))
    assert info == {b"version": nivra.__version__.encode(), b"keys": b"2", b"clients": b"2"}


def test_clients_share_one_keyspace(server, connect):
    first, second = connect(server), connect(server)
    assert first.request("set", "k", "v") == [b"ok"]
    assert second.request("get", "k") == [b"ok", b"v"]
    assert server.store == {b"k": b"v"}


@pytest.mark.parametrize("password", ["s3cret", b"\xffbin\nary"])
def test_auth(start_server, connect, password):
    server = start_server(password=password)
    secret = password.encode() if isinstance(password, str) else password
    client, other = connect(server), connect(server)
    for request in (["ping"], ["get", "k"], ["info"], ["auth"]):
        assert matches(client.request(*request), [b"client_error", ANY]), request
    assert client.request("get", "k")[1] == b"authentication required"
    for wrong in (b"", secret[:-1], secret + b"x", secret.upper()):
        assert matches(client.request("auth", wrong), [b"fail", ANY])
    assert matches(client.request("set", "k", "v"), [b"client_error", ANY])
    assert client.request("auth", secret) == [b"ok"]
    assert client.request("set", "k", "v") == [b"ok"]
    # Authentication belongs to the connection.
    assert matches(other.request("get", "k"), [b"client_error", ANY])
    assert other.request("auth", secret) == [b"ok"]
    assert other.request("get", "k") == [b"ok", b"v"]


def pipeline():
    """Requests of a pipeline and the replies they must get, in order."""
    requests, replies = [], []
    for i in range(300):
        key, value = f"k{i}", b"v%d\n" % i * (i % 7)
        requests += [frame("set", key, value), frame("get", key), frame("echo", i, key), frame("get", f"x{i}")]
        replies += [[b"ok"], [b"ok", value], [b"ok", b"%d" % i, key.encode()], [b"not_found"]]
    requests += [frame("incr", "n") for _ in range(50)]
    replies += [[b"ok", b"%d" % i] for i in range(1, 51)]
    return requests, replies


@pytest.mark.parametrize("chunk", [None, 1, 7, 4096], ids=lambda c: f"chunk={c}")
def test_pipelined_requests_are_answered_in_order(start_server, connect, chunk):
    requests, replies = pipeline()
    # The limit fits the largest request exactly: split requests must be
    # accounted for byte for byte to be served.
    server = start_server(max_request=max(map(len, requests)))
    if chunk == 1:  # byte by byte: a shorter pipeline will do
        requests, replies = requests[:60], replies[:60]
    client = connect(server)
    data = b"".join(requests)
    for start in range(0, len(data), chunk or len(data)):
        client.send(data[start : start + (chunk or len(data))])
    for expected in replies:
        assert client.read_reply() == expected


def test_replies_keep_coming_to_a_slow_reader(server, connect):
    # Replies far larger than the socket buffers: the server must hold back
    # while the client doesn't read, and carry on once it does.
    value = bytes(range(256)) * 256
    client = connect(server, receive_buffer=4096)
    assert client.request("set", "big", value) == [b"ok"]
    client.send(frame("get", "big") * 400 + frame("echo", "end"))
    for _ in range(400):
        assert client.read_reply() == [b"ok", value]
    assert client.read_reply() == [b"ok", b"end"]
    assert client.request("ping") == [b"ok"]


@pytest.mark.parametrize(
    "request_",
    [
        [],
        ["nosuch"],
        ["GET", "k"],
        ["get"],
        ["get", "k", "extra"],
        ["set", "k"],
        ["ping", "x"],
        ["incr", "n", "1", "2"],
        ["multi_get"],
        ["multi_set", "k"],
        ["multi_del"],
        ["auth", "a", "b"],
    ],
    ids=repr,
)
def test_refused_requests_keep_the_connection(server, connect, request_):
    client = connect(server)
    assert matches(client.request(*request_), [b"client_error", ANY])
    assert client.request("echo", "still here") == [b"ok", b"still here"]


@pytest.mark.parametrize(
    "garbage",
    [
        b"x\n\n",
        b"01\na\n\n",
        b"-1\na\n\n",
        b"1\nab\n\n",
        b"3\nget\n1\nk",
        b" 3\nget\n\n",
        b"9" * 100,
    ],
    ids=repr,
)
def test_malformed_request_closes_only_its_connection(server, connect, garbage):
    bad, good = connect(server), connect(server)
    bad.send(frame("set", "k", "v") + garbage)
    assert bad.read_reply() == [b"ok"]
    if garbage.endswith(b"k"):  # not wrong yet, only incomplete: make it wrong
        bad.send(b"X")
    assert matches(bad.read_reply(), [b"client_error", ANY])
    assert bad.closed()
    assert good.request("get", "k") == [b"ok", b"v"]
    assert connect(server).request("ping") == [b"ok"]


LIMIT = 1000


@pytest.mark.parametrize(
    "data",
    [
        frame("set", "k", b"x" * LIMIT),  # whole, one write
        frame("ping") + frame("set", "k", b"x" * LIMIT),  # after a request that is served
        b"%d\n" % (100 * LIMIT) + b"x" * (LIMIT + 10),  # huge and still incomplete
    ],
    ids=["whole", "pipelined", "incomplete"],
)
def test_request_over_the_limit_is_refused(start_server, connect, data):
    server = start_server(max_request=LIMIT)
    client = connect(server)
    client.send(data)
    if data.startswith(frame("ping")):
        assert client.read_reply() == [b"ok"]
    reply = client.read_reply()
    assert matches(reply, [b"client_error", ANY]) and b"1000" in reply[1]
    assert client.closed()
    assert server.store == {}
    at_limit = frame("set", "k", b"x" * 984)
    assert len(at_limit) == LIMIT
    assert connect(server).request("echo", "ok") == [b"ok", b"ok"]
    another = connect(server)
    another.send(at_limit)
    assert another.read_reply() == [b"ok"]


def test_in_process_server_stops_with_its_clients():
    import nivra.server

    async def main():
        async with await nivra.server.start(port=0) as server:
            reader, writer = await asyncio.open_connection(server.host, server.port)
            writer.write(frame("echo", "hi"))
            assert await reader.readexactly(len(frame("ok", "hi"))) == frame("ok", "hi")
        assert await reader.read() == b""
        writer.close()
        with pytest.raises(OSError):
            await asyncio.open_connection(server.host, server.port)

    asyncio.run(main())


def test_readme_in_process_snippet_runs_as_shown(tmp_path):
    from pathlib import Path

    page = (Path(__file__).resolve().parent.parent / "docs" / "server-and-cli.md").read_text()
    section = page[page.index("## The reference server") :]
    script = section.split("```python\n", 1)[1].split("```", 1)[0]
    shown = section.split("prints\n\n```text\n", 1)[1].split("```", 1)[0]
    (tmp_path / "snippet.py").write_text(script)
    result = subprocess.run(
        [sys.executable, "-W", "error", "snippet.py"], cwd=tmp_path, capture_output=True, text=True, timeout=TIMEOUT
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == shown and result.stderr == ""


def uvloop_installed():
    try:
        import uvloop  # noqa: F401
    except ImportError:
        return False
    return True


def run_cli(args, env_password=None, **kwargs):
    env = {k: v for k, v in os.environ.items() if k != "NIVRA_SERVER_PASSWORD"}
    if env_password is not None:
        env["NIVRA_SERVER_PASSWORD"] = env_password
    return subprocess.Popen(
        [sys.executable, "-m", "nivra.server", *args],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=env,
        **kwargs,
    )


@pytest.mark.parametrize(
    "source, extra",
    [
        ("file", []),
        ("environment", []),
        pytest.param("file", ["--uvloop"], marks=pytest.mark.skipif(not uvloop_installed(), reason="no uvloop")),
    ],
    ids=["file", "environment", "file, uvloop"],
)
def test_command_line_server_with_password(tmp_path, source, extra):
    from conftest import RawClient

    secret = "correct horse"
    if source == "file":
        (tmp_path / "pw").write_text(secret + "\n")
        proc = run_cli(["--port", "0", "--password-file", str(tmp_path / "pw"), *extra])
    else:
        proc = run_cli(["--port", "0", *extra], env_password=secret)
    try:
        line = proc.stdout.readline().decode()
        assert line.startswith("nivra server listening on 127.0.0.1:"), line
        client = RawClient("127.0.0.1", int(line.rsplit(":", 1)[1]))
        assert client.request("ping") == [b"client_error", b"authentication required"]
        assert matches(client.request("auth", secret + "\n"), [b"fail", ANY])
        assert client.request("auth", secret) == [b"ok"]
        assert client.request("ping") == [b"ok"]
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=TIMEOUT)
        assert client.closed()
        client.close()
    finally:
        proc.kill()
        proc.wait()
    assert proc.returncode == 0, err
    assert secret.encode() not in line.encode() + out + err


def test_command_line_stops_on_sigint():
    proc = run_cli(["--port", "0"])
    try:
        assert proc.stdout.readline().startswith(b"nivra server listening on ")
        proc.send_signal(signal.SIGINT)
        proc.communicate(timeout=TIMEOUT)
    finally:
        proc.kill()
        proc.wait()
    assert proc.returncode == 0


@pytest.mark.parametrize(
    "args, setup",
    [
        (["--password-file", "{tmp}/missing"], None),
        (["--password-file", "{tmp}/empty"], "empty"),
        (["--max-request", "0"], None),
        (["--port", "70000"], None),
        pytest.param(["--uvloop"], None, marks=pytest.mark.skipif(uvloop_installed(), reason="uvloop is installed")),
    ],
    ids=["missing password file", "empty password file", "max-request 0", "port out of range", "uvloop absent"],
)
def test_command_line_refuses_bad_options(tmp_path, args, setup):
    if setup:
        (tmp_path / setup).write_bytes(b"\n")
    proc = run_cli([a.format(tmp=tmp_path) for a in args] + ["--port", "0"] * ("--port" not in args))
    out, err = proc.communicate(timeout=TIMEOUT)
    assert proc.returncode == 2
    assert out == b"" and err
