"""The wire's constants and small policies, and the parts of the system that
must agree on them: the native core, the client's replies and the server."""

from __future__ import annotations

import inspect
import signal
import subprocess
import sys

import pytest

from nivra import wire
from nivra.asyncio.connection import Connection
from nivra.core.response import ResponseError, wrap_response
from nivra.errors import AuthenticationError
from nivra.replies import unexpected


@pytest.mark.parametrize(
    "host, port, shown",
    [
        ("127.0.0.1", 7036, "127.0.0.1:7036"),
        ("localhost", 1, "localhost:1"),
        ("::1", 7036, "[::1]:7036"),
        ("fe80::1%lo", 80, "[fe80::1%lo]:80"),
    ],
)
def test_host_port(host, port, shown):
    assert wire.host_port(host, port) == shown


@pytest.mark.parametrize(
    "reply, accepted",
    [
        ([b"ok"], True),
        ((b"ok",), True),
        ([b"ok", b""], False),
        ([b"OK"], False),
        ([], False),
        ([b"fail", b"invalid password"], False),
        ([b"client_error", b"authentication required"], False),
    ],
)
def test_only_ok_alone_accepts_a_password(reply, accepted):
    assert wire.password_accepted(reply) is accepted


def test_the_native_reply_reader_knows_the_same_status_words():
    assert wrap_response("set", [wire.OK]) is True
    assert wrap_response("get", [wire.NOT_FOUND]) is None
    for word in wire.FAILURES:
        with pytest.raises(ResponseError) as caught:
            wrap_response("get", [word, b"no"])
        assert caught.value.status == word.decode()
    with pytest.raises(ValueError):
        wrap_response("get", [b"maybe"])


def test_the_native_connection_defaults_to_the_same_port():
    assert Connection().port == wire.DEFAULT_PORT
    assert f"port={wire.DEFAULT_PORT}" in inspect.signature(Connection.__init__).__str__()


def test_the_client_recognises_the_servers_refusal_without_a_password():
    from nivra.server.commands import Session

    reply = Session({}, b"secret").execute([b"get", b"k"])
    assert reply == wire.NO_PASSWORD_REPLY
    assert isinstance(unexpected("get", reply), AuthenticationError)


def test_the_server_announces_an_ipv6_address_in_brackets():
    proc = subprocess.Popen(
        [sys.executable, "-m", "nivra.server", "--host", "::1", "--port", "0"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    try:
        line = proc.stdout.readline().decode()
        proc.send_signal(signal.SIGTERM)
        proc.communicate(timeout=30)
    finally:
        proc.kill()
        proc.wait()
    if not line:
        pytest.skip("no IPv6 loopback here")
    assert line.startswith("nivra server listening on [::1]:"), line
    assert int(line.rsplit(":", 1)[1]) > 0
