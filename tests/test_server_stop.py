"""The reference server stopping gracefully: in process (stop()) and on
SIGTERM or SIGINT; requests already read are answered, nothing is left open."""

from __future__ import annotations

import asyncio
import os
import signal
import subprocess
import sys

import pytest

from conftest import RawClient, ServerThread
from support import TIMEOUT, frame

VALUE = b"v" * 16 * 1024
BATCH = 1000


def batch() -> tuple[bytes, list[list[bytes]]]:
    """A pipelined batch whose replies (about 8 MiB) are far more than the
    socket buffers hold: incr and a large get in turn, so that any reply
    lost or out of order shows."""
    requests, replies = [], []
    for i in range(BATCH // 2):
        requests += [frame("incr", "n"), frame("get", "big")]
        replies += [[b"ok", b"%d" % (i + 1)], [b"ok", VALUE]]
    return b"".join(requests), replies


def read_until_closed(client: RawClient) -> list[list[bytes]]:
    replies = []
    while True:
        try:
            replies.append(client.read_reply())
        except EOFError:
            return replies


@pytest.fixture
def server_thread():
    threads = []

    def start(**options) -> ServerThread:
        threads.append(ServerThread(**options))
        return threads[-1]

    yield start
    for thread in threads:
        thread.stop()


def test_stop_answers_every_request_already_read(server_thread):
    thread = server_thread(shutdown_timeout=TIMEOUT)
    server = thread.server
    server.store[b"big"] = VALUE
    # A small receive buffer: the server soon waits for the client to read,
    # with most of the batch read but not yet run.
    client = RawClient(server.host, server.port, receive_buffer=4096)
    requests, expected = batch()
    client.send(requests)
    assert client.read_reply() == expected[0]  # being answered
    stopping = asyncio.run_coroutine_threadsafe(server.stop(), thread.loop)
    replies = [expected[0], *read_until_closed(client)]
    client.close()  # the server ends its side after the last reply, then waits for the client's
    stopping.result(TIMEOUT)
    # Every request run was answered, in order; the whole batch was read at once.
    assert int(server.store[b"n"]) == sum(r[0] == b"ok" and r != [b"ok", VALUE] for r in replies)
    assert replies == expected


def test_stop_closes_idle_and_unfinished_connections_and_aborts_what_is_not_read(server_thread):
    thread = server_thread(shutdown_timeout=0.5)
    server = thread.server
    server.store[b"big"] = VALUE
    idle = RawClient(server.host, server.port)
    assert idle.request("ping") == [b"ok"]
    unfinished = RawClient(server.host, server.port)
    unfinished.send(frame("ping") + b"3\nget\n")
    assert unfinished.read_reply() == [b"ok"]
    deaf = RawClient(server.host, server.port, receive_buffer=4096)
    deaf.send(frame("get", "big") * 200)  # never read
    assert deaf.sock.recv(1)
    stopping = asyncio.run_coroutine_threadsafe(server.stop(), thread.loop)
    assert idle.closed()
    assert unfinished.closed()  # the incomplete request gets no reply
    unfinished.close()
    stopping.result(TIMEOUT)  # the deaf client is aborted, not waited for
    assert server.client_count() == 0


def run_server(*args: str) -> subprocess.Popen:
    env = {k: v for k, v in os.environ.items() if k != "NIVRA_SERVER_PASSWORD"}
    return subprocess.Popen(
        [sys.executable, "-m", "nivra.server", "--port", "0", *args],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    )


def uvloop_installed() -> bool:
    try:
        import uvloop  # noqa: F401
    except ImportError:
        return False
    return True


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
@pytest.mark.parametrize(
    "loop",
    [
        [],
        pytest.param(["--uvloop"], marks=pytest.mark.skipif(not uvloop_installed(), reason="no uvloop")),
    ],
    ids=["asyncio", "uvloop"],
)
def test_a_signal_stops_the_server_after_answering_every_request_read(signum, loop):
    proc = run_server("--shutdown-timeout", str(TIMEOUT), *loop)
    try:
        port = int(proc.stdout.readline().rsplit(":", 1)[1])
        client = RawClient("127.0.0.1", port, receive_buffer=4096)
        assert client.request("set", "big", VALUE) == [b"ok"]
        requests, expected = batch()
        client.send(requests)
        assert client.read_reply() == expected[0]
        proc.send_signal(signum)
        replies = [expected[0], *read_until_closed(client)]
        client.close()
        out, err = proc.communicate(timeout=TIMEOUT)
    finally:
        proc.kill()
        proc.wait()
    assert replies == expected
    assert proc.returncode == 0 and err == "", err
