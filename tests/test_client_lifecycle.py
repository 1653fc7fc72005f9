"""Client lifecycle: closing, event loops, forked children, and the unix
socket and TLS transports (the reference server's own protocol served over
them by a small fixture)."""

from __future__ import annotations

import asyncio
import os
import ssl
import subprocess
import sys
import threading

import pytest

import nivra
from faults import FaultServer
from nivra import Client
from support import TIMEOUT, run, wait_until


@pytest.fixture
def faults():
    server = FaultServer()
    server.store[b"key"] = b"value"
    yield server
    server.close()
    assert not server.errors, server.errors


def test_close_waits_for_pending_replies(faults):
    faults.inject("stall")

    async def main():
        client = Client(faults.host, faults.port)
        call = client.get("key")
        await wait_until(lambda: faults.requests)
        closing = asyncio.ensure_future(client.close())
        await asyncio.sleep(0.05)
        assert not closing.done()
        faults.release()
        await closing
        return await call, client.stats()

    value, stats = run(main())
    assert value == b"value" and stats["connections_open"] == 0 and stats["pending"] == 0


def test_close_is_bounded_and_fails_what_is_left(faults):
    faults.inject("stall")

    async def main():
        client = Client(faults.host, faults.port, close_timeout=0.1)
        call = client.get("key")
        await wait_until(lambda: faults.requests)
        await client.close()
        with pytest.raises(nivra.ConnectionError, match="the client was closed"):
            await call
        faults.release()
        return client.stats()

    stats = run(main())
    assert stats["connections_open"] == 0 and stats["pending"] == 0


def test_closed_client_can_be_used_again_on_another_loop(server):
    client = Client(server.host, server.port)

    async def main(value):
        async with client:
            await client.set("k", value)
            return await client.get("k")

    assert run(main("one")) == b"one"
    assert run(main("two")) == b"two"
    assert client.stats()["connects"] == 2


def test_use_from_another_event_loop_names_both_threads(server):
    client = Client(server.host, server.port)

    async def ping():
        return await client.ping()

    loop = asyncio.new_event_loop()
    try:
        loop.run_until_complete(ping())  # binds the client to this loop, still open
        raised: list[BaseException] = []

        def other():
            try:
                run(ping())
            except BaseException as error:
                raised.append(error)

        thread = threading.Thread(target=other, name="worker-thread-7")
        thread.start()
        thread.join(TIMEOUT)
        assert len(raised) == 1 and type(raised[0]) is RuntimeError
        message = str(raised[0])
        assert threading.current_thread().name in message and "worker-thread-7" in message
        assert loop.run_until_complete(ping())  # its own loop still works
    finally:
        loop.run_until_complete(client.close())
        loop.close()


@pytest.mark.parametrize("connections", [1, 2])
def test_use_from_another_loop_of_the_same_thread_is_refused_while_the_first_is_open(server, connections):
    # The first loop is open but not running: the same thread runs another.
    client = Client(server.host, server.port, connections=connections)

    async def ping():
        return await client.ping()

    first = asyncio.new_event_loop()
    try:
        first.run_until_complete(ping())
        with pytest.raises(RuntimeError, match="one Client per event loop"):
            run(ping())
        assert first.run_until_complete(ping())  # its own loop still works
        assert client.stats()["requests"] == 2
    finally:
        first.run_until_complete(client.close())
        first.close()


def test_client_whose_loop_is_closed_can_be_closed_and_reused_from_another(server):
    client = Client(server.host, server.port)

    async def ping():
        return await client.ping()

    run(ping())  # asyncio.run closes that loop, the client stays bound to it
    with pytest.raises(RuntimeError):
        run(ping())
    run(client.close())
    assert run(ping()) and client.stats()["connects"] == 2


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork")
def test_forked_child_opens_its_own_connection_and_leaves_the_parents_alone(server):
    async def main():
        async with Client(server.host, server.port) as client:
            await client.set("parent", "1")
            pid = os.fork()
            if pid == 0:  # the child: a fresh loop, a fresh connection
                code = 1
                try:
                    asyncio.events._set_running_loop(None)
                    code = 0 if asyncio.run(child(client)) else 3
                finally:
                    os._exit(code)
            _, status = await asyncio.to_thread(os.waitpid, pid, 0)
            # The parent's connection is untouched by the child's life and exit.
            value = await client.get("child")
            await wait_until(lambda: server.client_count() <= 1)  # the child's connection, closing
            return os.waitstatus_to_exitcode(status), value, client.stats()["connects"], server.client_count()

    async def child(client):
        await client.set("child", "2")
        return await client.get("parent") == b"1"

    code, value, connects, clients = run(main())
    assert code == 0 and value == b"2" and connects == 1 and clients == 1


# ---- unix socket and TLS --------------------------------------------------------------------


class ProtocolServer:
    """The reference server's protocol on a unix socket or TLS, in a thread."""

    def __init__(self, unix_path=None, ssl_context=None):
        from nivra.server.handler import ClientHandler
        from nivra.server.listener import Server

        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()

        async def listen():
            state = Server(None, 2**20)
            if unix_path is not None:
                return await self.loop.create_unix_server(lambda: ClientHandler(state), unix_path, ssl=ssl_context)
            return await self.loop.create_server(lambda: ClientHandler(state), "127.0.0.1", 0, ssl=ssl_context)

        self.listener = asyncio.run_coroutine_threadsafe(listen(), self.loop).result(TIMEOUT)
        self.port = self.listener.sockets[0].getsockname()[1] if unix_path is None else None

    def close(self):
        async def stop():
            self.listener.close()

        asyncio.run_coroutine_threadsafe(stop(), self.loop).result(TIMEOUT)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(TIMEOUT)
        self.loop.close()


@pytest.fixture
def protocol_server():
    servers = []

    def start(**options):
        servers.append(ProtocolServer(**options))
        return servers[-1]

    yield start
    for server in servers:
        server.close()


# Larger than one read of any transport: its reply spans several reads into
# the connection's reused buffer, each of which must be kept whole.
LARGE = bytes(range(256)) * 1200


async def round_trip(client):
    async with client:
        await client.set("k", "v")
        await client.set("large", LARGE)
        return await client.get("k"), await client.multi_get(["k", "x"]), await client.get("large") == LARGE


def test_unix_socket_round_trip(protocol_server, tmp_path):
    path = str(tmp_path / "nivra.sock")
    protocol_server(unix_path=path)
    for client in (Client(unix_socket=path), Client.from_url(f"nivra+unix://{path}")):
        assert run(round_trip(client)) == (b"v", [b"v", None], True)


def test_unix_socket_missing_is_a_connection_error_naming_the_path(tmp_path):
    path = str(tmp_path / "absent.sock")
    with pytest.raises(nivra.ConnectionError, match="absent.sock"):
        run(round_trip(Client(unix_socket=path)))


def test_tls_round_trip_with_a_verified_certificate(protocol_server, certificate):
    cert, key = certificate
    served = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    served.load_cert_chain(cert, key)
    server = protocol_server(ssl_context=served)
    trusted = ssl.create_default_context(cafile=str(cert))
    assert run(round_trip(Client("127.0.0.1", server.port, ssl=trusted))) == (b"v", [b"v", None], True)
    # The default context checks the certificate: a self-signed one is refused.
    url = Client.from_url(f"nivras://127.0.0.1:{server.port}?retries=0")
    with pytest.raises(nivra.ConnectionError) as caught:
        run(round_trip(url))
    assert isinstance(caught.value.__cause__, ssl.SSLCertVerificationError)


def test_tls_over_a_unix_socket_checks_the_certificate_against_host(protocol_server, certificate, tmp_path):
    cert, key = certificate
    served = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    served.load_cert_chain(cert, key)
    path = str(tmp_path / "nivra.sock")
    protocol_server(unix_path=path, ssl_context=served)
    trusted = ssl.create_default_context(cafile=str(cert))
    # The certificate names localhost, the default host.
    assert run(round_trip(Client(unix_socket=path, ssl=trusted)))[:2] == (b"v", [b"v", None])
    with pytest.raises(nivra.ConnectionError) as caught:
        run(round_trip(Client("db.invalid", unix_socket=path, ssl=trusted, retries=0)))
    assert isinstance(caught.value.__cause__, ssl.SSLCertVerificationError)


def test_mypy_strict_accepts_the_typed_client(tmp_path):
    pytest.importorskip("mypy")
    example = tmp_path / "example.py"
    example.write_text(EXAMPLE)
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), str(example)],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr


EXAMPLE = """
import asyncio
import nivra
from nivra import Client


async def main() -> None:
    async with Client("127.0.0.1", 7036, command_timeout=1.0) as client:
        await client.set("greeting", "hello")
        value: bytes | None = await client.get("greeting")
        count: int = await client.incr("visits")
        found: bool = await client.exists("greeting")
        values: list[bytes | None] = await client.multi_get(["a", "b"])
        info: dict[str, str] = await client.info()
        reply: list[bytes] = await client.execute("get", "greeting")
        async with client.pipeline() as pipe:
            pipe.set("a", "1").get("a")
        results: list[object] = await pipe.execute()
        try:
            await client.incr("greeting")
        except nivra.ResponseError as error:
            print(error.status, error.message)
        print(value, count, found, values, info, reply, results, client.stats()["requests"])
    text_client = Client.from_url("nivra://127.0.0.1:7036", decode_responses=True)
    async with text_client:
        text: str | None = await text_client.get("greeting")
        print(text)


asyncio.run(main())
"""
