"""The reference server against hostile clients (memory, replies, descriptors,
idleness), and its other ways to listen: unix sockets and TLS."""

from __future__ import annotations

import asyncio
import gc
import logging
import os
import resource
import shutil
import socket
import ssl
import stat
import subprocess
import sys
import threading
import time
import tracemalloc
import warnings

import pytest

import nivra.server
from conftest import RawClient
from support import TIMEOUT, frame

MiB = 2**20


@pytest.fixture
def traced():
    """Traced memory of the whole process (server thread included): call it
    for the peak in bytes since the fixture started."""
    tracemalloc.start()
    tracemalloc.reset_peak()
    yield lambda: tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()


def send_and_wait_for_close(client: RawClient, data: bytes) -> bytes:
    """Sends ``data`` and the end of the stream; returns all the server sent
    before closing (so it has read everything)."""
    client.send(data)
    client.sock.shutdown(socket.SHUT_WR)
    return client._file.read()


@pytest.mark.parametrize(
    "max_request, refused",
    [
        (nivra.server.DEFAULT_MAX_REQUEST, True),  # the header alone is over the limit
        (2**30, False),  # allowed, but only arrived bytes cost memory
    ],
)
def test_length_headers_reserve_no_memory(start_server, connect, traced, max_request, refused):
    server = start_server(max_request=max_request)
    clients = [connect(server) for _ in range(40)]
    for client in clients:
        answer = send_and_wait_for_close(client, b"268435456\n" + b"x" * 10)
        expected = frame("client_error", f"request larger than {max_request} bytes") if refused else b""
        assert answer == expected
    assert traced() < 8 * MiB


def test_a_large_reply_is_refused_not_built(start_server, connect, traced):
    server = start_server()
    client = connect(server)
    value = b"v" * MiB
    assert client.request("set", "k", value) == [b"ok"]
    tracemalloc.reset_peak()
    # 1 GiB of reply from a request of a few kilobytes.
    reply = client.request("multi_get", *["k"] * 1024)
    assert reply == [b"client_error", b"reply larger than %d bytes" % nivra.server.DEFAULT_MAX_REPLY]
    assert traced() < 16 * MiB
    assert client.request("get", "k") == [b"ok", value]  # the connection goes on


@pytest.mark.parametrize(
    "request_, refused",
    [
        (["get", "big"], True),
        (["echo", "x" * 1000], True),
        (["multi_get", "small", "small", "small"], False),
        (["multi_get", *["small"] * 50], True),
    ],
)
def test_max_reply_bounds_every_command(start_server, connect, request_, refused):
    server = start_server(max_reply=1000)
    server.store.update({b"big": b"b" * 1000, b"small": b"s" * 10})
    client = connect(server)
    reply = client.request(*request_)
    assert (reply == [b"client_error", b"reply larger than 1000 bytes"]) == refused, reply
    assert client.request("ping") == [b"ok"]


def test_clients_beyond_max_clients_are_closed_at_once(start_server, connect, caplog):
    server = start_server(max_clients=2)
    first, second = connect(server), connect(server)
    assert first.request("ping") == second.request("ping") == [b"ok"]
    with caplog.at_level(logging.WARNING, logger="nivra.server"):
        extra = [connect(server) for _ in range(5)]
        for client in extra:
            assert client.closed()
        first.close()
        deadline = time.monotonic() + TIMEOUT
        while True:  # until the server has seen the first client go
            late = connect(server)
            late.send(frame("ping"))
            try:
                if late.read_reply() == [b"ok"]:
                    break
            except (EOFError, ConnectionResetError):
                assert time.monotonic() < deadline
        assert second.request("ping") == [b"ok"]
    refusals = [r for r in caplog.records if "max_clients (2)" in r.getMessage()]
    # Counted and reported at most once a second, not once each.
    assert refusals and len(refusals) < 5


def test_idle_clients_are_closed(start_server, connect):
    server = start_server(idle_timeout=0.1)
    quiet = connect(server)
    assert quiet.closed()  # bounded by the socket timeout of the test client
    assert connect(server).request("ping") == [b"ok"]


def run_server_cli(args: list[str], preexec_fn=None) -> subprocess.Popen:
    env = {k: v for k, v in os.environ.items() if k != "NIVRA_SERVER_PASSWORD"}
    return subprocess.Popen(
        [sys.executable, "-m", "nivra.server", *args],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
        preexec_fn=preexec_fn,
    )


def stop(proc: subprocess.Popen) -> tuple[str, str]:
    proc.terminate()
    try:
        return proc.communicate(timeout=TIMEOUT)
    finally:
        proc.kill()
        proc.wait()


def test_out_of_descriptors_the_server_logs_a_count_not_a_flood():
    def few_descriptors():
        resource.setrlimit(resource.RLIMIT_NOFILE, (32, 32))

    proc = run_server_cli(["--port", "0"], preexec_fn=few_descriptors)
    started = time.monotonic()
    try:
        line = proc.stdout.readline()
        port = int(line.rsplit(":", 1)[1])
        clients = []
        for _ in range(80):
            sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
            clients.append(sock)
        # Some of these were never accepted; let the server try for a while.
        clients[0].sendall(frame("ping"))
        assert clients[0].recv(100) == frame("ok")
        time.sleep(1.5)
        for sock in clients:
            sock.close()
        served = RawClient("127.0.0.1", port)
        deadline = time.monotonic() + TIMEOUT
        while True:  # descriptors come back as the server sees the clients go
            try:
                assert served.request("ping") == [b"ok"]
                break
            except (EOFError, ConnectionResetError):
                assert time.monotonic() < deadline
                served = RawClient("127.0.0.1", port)
        served.close()
    finally:
        out, err = stop(proc)
    elapsed = time.monotonic() - started
    assert "Traceback" not in err, err
    reports = [line for line in err.splitlines() if "could not accept a connection" in line]
    assert reports, err
    assert len(err.splitlines()) == len(reports) <= elapsed + 2


# Unix sockets.


@pytest.fixture
def socket_path(tmp_path):
    # Unix socket paths are short: stay well under the limit.
    directory = tmp_path if len(str(tmp_path)) < 80 else None
    if directory is None:
        import tempfile

        directory = tempfile.mkdtemp(prefix="nivra-")
    yield os.path.join(directory, "s")
    if tmp_path != directory:
        shutil.rmtree(directory, ignore_errors=True)


async def start_and_stop(**options) -> None:
    async with nivra.server.start(**options):
        pass


async def set_and_get(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> list[bytes]:
    """A set then a get on open streams, which it closes: the two replies' bytes."""
    try:
        writer.write(frame("set", "k", "v") + frame("get", "k"))
        return [await reader.readexactly(len(frame("ok"))), await reader.readexactly(len(frame("ok", "v")))]
    finally:
        writer.close()
        await writer.wait_closed()


async def unix_round_trip(path: str, ssl_context: ssl.SSLContext | None = None) -> list[bytes]:
    return await set_and_get(
        *await asyncio.open_unix_connection(path, ssl=ssl_context, server_hostname="localhost" if ssl_context else None)
    )


@pytest.mark.parametrize("mode", [None, 0o660])
def test_unix_socket_round_trip(start_server, socket_path, mode):
    options = {} if mode is None else {"unix_socket_mode": mode}
    server = start_server(port=None, unix_socket=socket_path, **options)
    assert server.unix_socket == socket_path and server.port == 0
    assert stat.S_IMODE(os.stat(socket_path).st_mode) == (0o600 if mode is None else mode)
    assert asyncio.run(unix_round_trip(socket_path)) == [frame("ok"), frame("ok", "v")]
    start_server.stop(server)
    assert not os.path.exists(socket_path)


def test_unix_socket_beside_tcp_shares_the_keyspace(start_server, socket_path):
    from nivra.asyncio.connection import Connection

    server = start_server(port=0, unix_socket=socket_path)
    assert asyncio.run(unix_round_trip(socket_path)) == [frame("ok"), frame("ok", "v")]

    async def over_tcp():
        connection = Connection(host=server.host, port=server.port)
        await connection.connect()
        try:
            await connection.send_command("get", ("k",))
            return await connection.read_response()
        finally:
            await connection.disconnect()

    assert asyncio.run(over_tcp()) == [b"ok", b"v"]


def test_unix_socket_replaces_a_stale_socket_and_refuses_other_files(start_server, socket_path):
    stale = socket.socket(socket.AF_UNIX)
    stale.bind(socket_path)
    stale.close()
    server = start_server(port=None, unix_socket=socket_path)
    assert asyncio.run(unix_round_trip(socket_path)) == [frame("ok"), frame("ok", "v")]
    with pytest.raises(OSError, match="already listening"):
        asyncio.run(start_and_stop(port=None, unix_socket=socket_path))
    # Served after the probe of the check above: that one is settled too.
    assert asyncio.run(unix_round_trip(socket_path)) == [frame("ok"), frame("ok", "v")]
    start_server.stop(server)
    with open(socket_path, "w") as f:
        f.write("mine")
    with pytest.raises(FileExistsError):
        asyncio.run(start_and_stop(port=None, unix_socket=socket_path))
    with open(socket_path) as f:
        assert f.read() == "mine"


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_command_line_unix_socket_only(socket_path, request, tls):
    args, context = ["--unix-socket", socket_path], None
    if tls:
        cert, key = request.getfixturevalue("certificate")
        args += ["--tls-cert", cert, "--tls-key", key]
        context = client_context(cert)
    proc = run_server_cli(args)
    try:
        assert proc.stdout.readline() == f"nivra server listening on unix socket {socket_path}\n"
        assert asyncio.run(unix_round_trip(socket_path, context)) == [frame("ok"), frame("ok", "v")]
    finally:
        out, err = stop(proc)
    assert proc.returncode == 0, err
    assert not os.path.exists(socket_path)


# TLS, with a throw-away self-signed certificate made for the test.


def client_context(cert: str) -> ssl.SSLContext:
    context = ssl.create_default_context(cafile=cert)
    return context


async def tls_round_trip(host: str, port: int, context: ssl.SSLContext) -> list[bytes]:
    return await set_and_get(*await asyncio.open_connection(host, port, ssl=context))


def test_tls_round_trip(start_server, connect, certificate):
    cert, key = certificate
    server = start_server(tls_cert=cert, tls_key=key)
    assert server.tls
    assert asyncio.run(tls_round_trip(server.host, server.port, client_context(cert))) == [
        frame("ok"),
        frame("ok", "v"),
    ]
    # A client that doesn't speak TLS gets no reply.
    plain = connect(server)
    plain.send(frame("ping"))
    assert plain.closed()


def test_tls_over_a_unix_socket(start_server, socket_path, certificate):
    cert, key = certificate
    start_server(port=None, unix_socket=socket_path, tls_cert=cert, tls_key=key)
    assert asyncio.run(unix_round_trip(socket_path, client_context(cert))) == [frame("ok"), frame("ok", "v")]


@pytest.mark.parametrize(
    "args, message",
    [
        (["--tls-cert", "{cert}"], "--tls-cert and --tls-key go together"),
        (["--tls-cert", "{cert}", "--tls-key", "{missing}"], "cannot load the TLS certificate or key"),
        (["--unix-socket-mode", "9"], "octal mode"),
        (["--idle-timeout", "0"], "positive number of seconds"),
        (["--max-clients", "0"], "at least 1"),
        (["--max-unauthenticated-request", "0"], "at least 1"),
        (["--request-timeout", "0"], "positive number of seconds"),
        (["--shutdown-timeout", "-1"], "0 or more"),
    ],
)
def test_command_line_refuses_bad_listener_options(certificate, tmp_path, args, message):
    cert, _ = certificate
    args = [a.format(cert=cert, missing=tmp_path / "missing") for a in args]
    proc = run_server_cli(["--port", "0", *args])
    out, err = proc.communicate(timeout=TIMEOUT)
    assert proc.returncode == 2 and out == "" and message in err, err


@pytest.mark.parametrize(
    "options, error",
    [
        ({"tls_cert": "x"}, "tls_cert and tls_key go together"),
        ({"port": None}, "nothing to listen on"),
        ({"max_reply": 0}, "max_reply must be at least 1"),
        ({"max_clients": 0}, "max_clients must be at least 1"),
        ({"idle_timeout": 0}, "idle_timeout must be positive"),
        ({"request_timeout": 0}, "request_timeout must be positive"),
        ({"max_unauthenticated_request": 0}, "max_unauthenticated_request must be at least 1"),
        ({"shutdown_timeout": -1}, "shutdown_timeout must be a number of seconds, 0 or more"),
    ],
)
def test_start_refuses_bad_options_at_the_call(options, error):
    with pytest.raises(ValueError, match=error):
        nivra.server.start(**options)


# start() both ways.


async def echo_through(server) -> bytes:
    reader, writer = await asyncio.open_connection(server.host, server.port)
    writer.write(frame("echo", "hi"))
    reply = await reader.readexactly(len(frame("ok", "hi")))
    writer.close()
    await writer.wait_closed()
    return reply


@pytest.mark.parametrize("form", ["async with start()", "await start()", "async with await start()"])
def test_start_works_awaited_and_as_a_context_manager(form):
    async def main():
        if form == "async with start()":
            async with nivra.server.start(port=0) as server:
                assert await echo_through(server) == frame("ok", "hi")
        elif form == "await start()":
            server = await nivra.server.start(port=0)
            assert await echo_through(server) == frame("ok", "hi")
            await server.stop()
        else:
            async with await nivra.server.start(port=0) as server:
                assert await echo_through(server) == frame("ok", "hi")
        with pytest.raises(OSError):
            await asyncio.open_connection(server.host, server.port)

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        asyncio.run(main())
        gc.collect()


def test_start_dropped_unused_starts_nothing_and_warns():
    with pytest.warns(RuntimeWarning, match="never awaited nor entered"):
        nivra.server.start(port=0)
        gc.collect()


def test_stop_leaves_no_connection_open_behind_it():
    # Connections arriving while the server stops, some accepted just before:
    # each is served or refused, and none keeps its socket after stop().
    from nivra.server.handler import ClientHandler

    def open_server_transports():
        gc.collect()
        return [
            o
            for o in gc.get_objects()
            if isinstance(o, asyncio.BaseTransport)
            and isinstance(getattr(o, "_protocol", None), ClientHandler)
            and getattr(o, "_sock", None) is not None
        ]

    async def main(turns):
        server = await nivra.server.start(port=0)
        clients = []
        for _ in range(10):
            sock = socket.socket()
            sock.setblocking(False)
            sock.connect_ex((server.host, server.port))
            clients.append(sock)
        for _ in range(turns):
            await asyncio.sleep(0)
        await server.stop()
        for sock in clients:
            sock.close()

    for turns in range(6):
        asyncio.run(main(turns))
        assert open_server_transports() == [], turns


# Before authenticating: small requests only, and not for long.


def echo_of_size(size: int) -> bytes:
    """An echo request framed in exactly ``size`` bytes."""
    data = b"x" * (size - len(frame("echo", "")))
    while len(frame("echo", data)) > size:
        data = data[:-1]
    return frame("echo", data)


UNAUTHENTICATED = nivra.server.DEFAULT_MAX_UNAUTHENTICATED_REQUEST


@pytest.mark.parametrize(
    "password, send, replies, closed",
    [
        # At the limit: read, and refused for want of authentication.
        ("pw", echo_of_size(UNAUTHENTICATED), [[b"client_error", b"authentication required"]], False),
        # Refused from the length header alone, no data sent.
        ("pw", b"50331648\n", [[b"client_error", b"request larger than %d bytes" % UNAUTHENTICATED]], True),
        (
            "pw",
            echo_of_size(UNAUTHENTICATED + 1),
            [[b"client_error", b"request larger than %d bytes" % UNAUTHENTICATED]],
            True,
        ),
        # Authenticated (even in the same write): the server's own limit.
        ("pw", frame("auth", "pw") + frame("set", "k", b"v" * 2**20), [[b"ok"], [b"ok"]], False),
        (
            "pw",
            frame("auth", "no") + frame("set", "k", b"v" * 2**20),
            [[b"fail", b"invalid password"], [b"client_error", b"request larger than %d bytes" % UNAUTHENTICATED]],
            True,
        ),
        # Without a password there is nothing to wait for.
        (None, frame("set", "k", b"v" * 2**20), [[b"ok"]], False),
    ],
    ids=["at-the-limit", "header", "one-byte-over", "after-auth", "after-failed-auth", "no-password"],
)
def test_requests_before_authentication_are_small(start_server, connect, password, send, replies, closed):
    server = start_server(password=password)
    client = connect(server)
    try:
        client.send(send)
    except (BrokenPipeError, ConnectionResetError):
        # The server answers an oversized request and closes while the rest
        # of it may still be on its way: its replies are still to be read.
        assert closed
    for expected in replies:
        assert client.read_reply() == expected
    if closed:
        assert client.closed()
    else:
        assert client.request("echo", "on") in ([b"ok", b"on"], [b"client_error", b"authentication required"])


def timeout_reports(caplog, what: str) -> list[int]:
    """The counts of the log lines reporting ``what``."""
    counts = []
    for record in caplog.records:
        message = record.getMessage()
        if what in message:
            counts.append(int(message.split(what, 1)[1].split()[0]))
    return counts


def closed_while_dripping(clients: list[RawClient], drip: bytes) -> bool:
    """Sends ``drip`` on each client in turn (a byte every few milliseconds
    each) until the server has closed them all; False after TIMEOUT."""
    open_ = list(clients)
    deadline = time.monotonic() + TIMEOUT
    while open_ and time.monotonic() < deadline:
        for client in list(open_):
            try:
                client.send(drip)
                client.sock.setblocking(False)
                try:
                    gone = client.sock.recv(1) == b""
                except BlockingIOError:
                    gone = False
                finally:
                    client.sock.settimeout(TIMEOUT)
            except (BrokenPipeError, ConnectionResetError):
                gone = True
            if gone:
                open_.remove(client)
        time.sleep(0.02)
    return not open_


def test_a_request_dripped_past_request_timeout_closes_its_connection(start_server, connect, caplog):
    # Each byte resets idleness: only the deadline of the request stops it.
    server = start_server(request_timeout=0.3, idle_timeout=TIMEOUT)
    with caplog.at_level(logging.WARNING, logger="nivra.server"):
        drippers = [connect(server) for _ in range(6)]
        for client in drippers:
            client.send(b"3\nget\n100000\n")
        assert closed_while_dripping(drippers, b"x")
        assert connect(server).request("ping") == [b"ok"]
        start_server.stop(server)
    counts = timeout_reports(caplog, "request_timeout (0.3 s)")
    assert sum(counts) == 6 and len(counts) < 6  # counted, at most once a second


def test_request_timeout_runs_from_the_first_byte_of_each_request(start_server, connect):
    server = start_server(request_timeout=0.5)
    client = connect(server)
    time.sleep(0.6)  # idle, with no request begun: not a late request
    # Requests arriving in halves, each within the deadline, together past it.
    for i in range(6):
        request = frame("echo", i)
        client.send(request[:5])
        time.sleep(0.12)
        client.send(request[5:])
        assert client.read_reply() == [b"ok", b"%d" % i]


def test_clients_not_authenticated_within_request_timeout_are_closed(start_server, connect, caplog):
    server = start_server(password="pw", request_timeout=0.3)
    with caplog.at_level(logging.WARNING, logger="nivra.server"):
        authenticated = connect(server)
        assert authenticated.request("auth", "pw") == [b"ok"]
        stranger = connect(server)
        # Busy, but never authenticated: closed all the same.
        assert closed_while_dripping([stranger], frame("ping"))
        assert authenticated.request("ping") == [b"ok"]
        start_server.stop(server)
    assert sum(timeout_reports(caplog, "not authenticated within request_timeout (0.3 s)")) == 1


# TLS handshakes: counted, and given a deadline.


def stalled_handshake(server) -> socket.socket:
    """A connection to a TLS server that never sends its hello."""
    return socket.create_connection((server.host, server.port), timeout=TIMEOUT)


def closed_by_server(sock: socket.socket) -> bool:
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


def wait_for_clients(server, count: int) -> None:
    deadline = time.monotonic() + TIMEOUT
    while server.client_count() != count:
        assert time.monotonic() < deadline, server.client_count()
        time.sleep(0.01)


def test_tls_handshakes_in_progress_count_toward_max_clients(start_server, certificate):
    cert, key = certificate
    server = start_server(tls_cert=cert, tls_key=key, max_clients=2)
    stalled = [stalled_handshake(server) for _ in range(2)]
    wait_for_clients(server, 2)
    extra = stalled_handshake(server)
    assert closed_by_server(extra)
    for sock in stalled + [extra]:
        sock.close()
    wait_for_clients(server, 0)
    assert asyncio.run(tls_round_trip(server.host, server.port, client_context(cert))) == [
        frame("ok"),
        frame("ok", "v"),
    ]


@pytest.mark.parametrize("deadline", ["request_timeout", "idle_timeout"])
def test_a_stalled_tls_handshake_is_abandoned_at_the_smaller_deadline(start_server, certificate, caplog, deadline):
    cert, key = certificate
    options = {"request_timeout": TIMEOUT, "idle_timeout": TIMEOUT, deadline: 0.2}
    with caplog.at_level(logging.WARNING, logger="nivra.server"):
        server = start_server(tls_cert=cert, tls_key=key, **options)
        stalled = [stalled_handshake(server) for _ in range(3)]
        for sock in stalled:
            assert closed_by_server(sock)
            sock.close()
        wait_for_clients(server, 0)
        start_server.stop(server)
    assert sum(timeout_reports(caplog, "TLS handshake not finished within 0.2 s")) == 3


def test_stop_abandons_the_tls_handshakes_in_progress(start_server, certificate):
    cert, key = certificate
    server = start_server(tls_cert=cert, tls_key=key)
    stalled = [stalled_handshake(server) for _ in range(3)]
    wait_for_clients(server, 3)
    start_server.stop(server)
    assert server.client_count() == 0
    for sock in stalled:
        assert closed_by_server(sock)
        sock.close()


def test_requests_sent_with_the_end_of_the_tls_handshake_are_answered(start_server, certificate):
    # The first request may be decrypted in the same step as the handshake
    # ends, before the server holds the TLS transport: it must not be
    # answered in the clear.
    cert, key = certificate
    server = start_server(tls_cert=cert, tls_key=key)
    context = client_context(cert)

    async def round_trips():
        return [await tls_round_trip(server.host, server.port, context) for _ in range(30)]

    assert asyncio.run(round_trips()) == [[frame("ok"), frame("ok", "v")]] * 30


# The unix socket's mode, set where nobody else can reach.


def test_unix_socket_mode_is_never_set_through_a_name_another_user_could_replace(tmp_path, monkeypatch):
    # The socket's directory is shared (writable by all, like /tmp): a
    # simulated other user swaps a link to a file of ours in for every name
    # the server binds there.
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o777)
    victim = tmp_path / "victim"
    victim.write_text("secret")
    victim.chmod(0o600)
    bound = []

    class Swapping(socket.socket):
        def bind(self, address):
            super().bind(address)
            bound.append(address)
            if isinstance(address, str) and os.stat(os.path.dirname(address)).st_mode & 0o002:
                os.unlink(address)
                os.symlink(victim, address)

    monkeypatch.setattr(socket, "socket", Swapping)
    path = str(shared / "s")
    try:
        asyncio.run(start_and_stop(port=None, unix_socket=path, unix_socket_mode=0o666))
    except OSError:
        pass  # refusing to start is fine too
    assert bound
    assert stat.S_IMODE(os.stat(victim).st_mode) == 0o600
    assert os.listdir(shared) == []  # nothing left behind


def test_unix_socket_is_bound_privately_and_leaves_nothing_behind(start_server, socket_path):
    directory = os.path.dirname(socket_path)
    before = set(os.listdir(directory))
    server = start_server(port=None, unix_socket=socket_path, unix_socket_mode=0o640)
    assert set(os.listdir(directory)) == before | {"s"}
    assert stat.S_IMODE(os.lstat(socket_path).st_mode) == 0o640
    start_server.stop(server)
    assert set(os.listdir(directory)) == before


def test_tls_handshakes_on_a_server_running_on_uvloop(certificate):
    # uvloop starts reading a new connection after connection_made, so the
    # client's first handshake bytes can reach the plain connection before
    # the TLS protocol takes over: they must be handed on, not lost (which
    # stalls that handshake until its deadline).
    uvloop = pytest.importorskip("uvloop")
    cert, key = certificate
    loop = uvloop.new_event_loop()
    thread = threading.Thread(target=loop.run_forever, daemon=True)
    thread.start()
    try:
        server = asyncio.run_coroutine_threadsafe(
            nivra.server.start(host="127.0.0.1", port=0, tls_cert=cert, tls_key=key, request_timeout=1.0), loop
        ).result(TIMEOUT)
        context = client_context(cert)

        async def round_trips():
            return [await tls_round_trip(server.host, server.port, context) for _ in range(30)]

        try:
            assert asyncio.run(round_trips()) == [[frame("ok"), frame("ok", "v")]] * 30
        finally:
            asyncio.run_coroutine_threadsafe(server.stop(), loop).result(TIMEOUT)
    finally:
        loop.call_soon_threadsafe(loop.stop)
        thread.join(TIMEOUT)
        loop.close()
