"""The client misused: a password kept out of every text a misuse or a
failure produces, bad option values refused, connection failures logged
without flooding, and errors that say what to do."""

from __future__ import annotations

import asyncio
import logging
import math
import subprocess
import sys
import traceback
import types
from urllib.parse import quote

import pytest

import nivra
import nivra.log_limit
from nivra import Client, ShardedClient
from nivra.client_url import parse_url
from nivra.log_limit import LogLimit
from nivra.redact import mask
from support import run

# A password whose halves are both distinctive: a reserved character between
# them cuts it in two when a URL is split in the wrong place.
HEAD, TAIL = "Qx7Kv2Head", "Lm9Zt4Tail"
SECRET = HEAD + TAIL


def leaks(texts: list[str]) -> list[str]:
    return [text for text in texts if HEAD in text or TAIL in text]


def describe(error: BaseException) -> list[str]:
    """Every text an error shows: str, repr and the formatted chain."""
    return [str(error), repr(error), "".join(traceback.format_exception(error))]


# Built with the password (and a refusing port, for those accepted).
REFUSED = {
    "URL as host": (lambda p: Client(f"nivra://:{SECRET}@127.0.0.1:{p}"), "Client.from_url"),
    "mistyped scheme as host, one slash": (lambda p: Client(f"nivra:/:{SECRET}@127.0.0.1:{p}"), "from_url"),
    "mistyped scheme as host, no colon": (lambda p: Client(f"nivra//:{SECRET}@127.0.0.1:{p}"), "from_url"),
    "password@host as host": (lambda p: Client(f":{SECRET}@127.0.0.1"), "from_url"),
    "url: '/' in the password": (lambda p: Client.from_url(f"nivra://:{HEAD}/{TAIL}@127.0.0.1:{p}"), "percent-encoded"),
    "url: '?' in the password": (lambda p: Client.from_url(f"nivra://:{HEAD}?{TAIL}@127.0.0.1:{p}"), "percent-encoded"),
    "url: '#' in the password": (lambda p: Client.from_url(f"nivra://:{HEAD}#{TAIL}@127.0.0.1:{p}"), "percent-encoded"),
    "url: '/' in a unix URL's password": (
        lambda p: Client.from_url(f"nivra+unix://:{HEAD}/{TAIL}@/tmp/s"),
        "percent-encoded",
    ),
    "url: one slash": (lambda p: Client.from_url(f"nivra:/:{SECRET}@127.0.0.1:{p}"), "two slashes"),
    "url: no colon": (lambda p: Client.from_url(f"nivra//:{SECRET}@127.0.0.1:{p}"), "URL scheme must be"),
    "url: unknown scheme": (lambda p: Client.from_url(f"http://:{SECRET}@h"), "URL scheme must be"),
    "url: user name": (lambda p: Client.from_url(f"nivra://{HEAD}:{TAIL}@h"), "not a user name"),
    "url: characters urlsplit refuses": (lambda p: Client.from_url(f"nivra://:{SECRET}\uff20h:{p}"), "not allowed"),
    "url: broken [address]": (lambda p: Client.from_url(f"nivra://:{SECRET}@[::1:{p}"), "[address]"),
    "url: port": (lambda p: Client.from_url(f"nivra://:{HEAD}@h:{TAIL}"), "port"),
    "url: bad number": (lambda p: Client.from_url(f"nivra://:{SECRET}@h?retries=x"), "must be a number"),
    "url: unknown option": (lambda p: Client.from_url(f"nivra://:{SECRET}@h?colour=red"), "unknown URL option"),
    "url: nan timeout": (lambda p: Client.from_url(f"nivra://:{SECRET}@h?command_timeout=nan"), "finite"),
    "nodes: one slash": (lambda p: ShardedClient([f"nivra:/:{SECRET}@127.0.0.1:{p}"]), "nivra://"),
    "nodes: no colon": (lambda p: ShardedClient([f"nivra//:{SECRET}@127.0.0.1:{p}"]), "nivra://"),
    "nodes: URL in a tuple": (lambda p: ShardedClient([(f"nivra://:{SECRET}@127.0.0.1", p)]), "nivra://"),
    "nodes: bad weight": (lambda p: ShardedClient({f"nivra://:{SECRET}@127.0.0.1:{p}": -1}), "weight"),
    "nodes: weight not a number": (lambda p: ShardedClient({f"nivra://:{SECRET}@h:{p}": f"{SECRET}@x"}), "weight"),
    "nodes: bad weight of a tuple": (lambda p: ShardedClient([(f"nivra://:{SECRET}@h", p, math.nan)]), "weight"),
    "nodes: bytes": (lambda p: ShardedClient([f"nivra://:{SECRET}@127.0.0.1:{p}".encode()]), "a node is"),
    "nodes: list": (lambda p: ShardedClient([[f"nivra://:{SECRET}@127.0.0.1", p]]), "a node is"),
    "nodes: bad URL": (lambda p: ShardedClient([f"nivra://:{HEAD}/{TAIL}@127.0.0.1:{p}"]), "percent-encoded"),
}


@pytest.mark.parametrize("make, hint", REFUSED.values(), ids=REFUSED)
def test_misuse_is_refused_without_showing_the_password(make, hint, refusing_port, caplog):
    caplog.set_level(logging.DEBUG)
    with pytest.raises((ValueError, TypeError)) as caught:
        make(refusing_port)
    assert hint in str(caught.value)
    assert not leaks([*describe(caught.value), caplog.text])


def test_the_command_line_client_refuses_a_url_as_host_without_showing_it():
    result = subprocess.run(
        [sys.executable, "-m", "nivra.cli", "--host", f"nivra://:{SECRET}@127.0.0.1", "ping"],
        capture_output=True,
        stdin=subprocess.DEVNULL,
        timeout=30,
    )
    assert result.returncode == 2 and b"not a URL" in result.stderr
    assert not leaks([result.stdout.decode(), result.stderr.decode()])


def test_the_command_line_client_never_shows_a_url_given_as_its_socket_path(tmp_path):
    # The socket does not exist: the error names it, masked.
    path = f"nivra+unix://:{SECRET}@{tmp_path}/missing.sock"
    result = subprocess.run(
        [sys.executable, "-m", "nivra.cli", "--unix-socket", path, "ping"],
        capture_output=True,
        stdin=subprocess.DEVNULL,
        timeout=30,
    )
    assert result.returncode == 2 and b"cannot connect to unix socket" in result.stderr
    assert not leaks([result.stdout.decode(), result.stderr.decode()])


# Accepted forms, with the password (or what looks like one) in them. Most
# are used against a refusing port or a missing socket, so that every failure
# path runs; "live" ones against a server that checks the password.
ACCEPTED = {
    "url": lambda e: Client.from_url(f"nivra://:{SECRET}@127.0.0.1:{e.port}?retries=1&retry_backoff=0.001"),
    "url, unescaped '@' and ':' taken as the password's": lambda e: Client.from_url(
        f"nivra://:{HEAD}@:{TAIL}@127.0.0.1:{e.port}?retries=0"
    ),
    "unix URL": lambda e: Client.from_url(f"nivra+unix://:{SECRET}@{e.dir}/absent.sock?retries=0"),
    "URL given as a unix socket path": lambda e: Client(unix_socket=f"nivra+unix://:{SECRET}@{e.dir}/absent"),
    "nodes": lambda e: ShardedClient(
        [f"nivra://:{SECRET}@127.0.0.1:{e.port}", ("localhost", e.port)], failure_threshold=1, retries=0
    ),
    "unix node": lambda e: ShardedClient({f"nivra+unix://:{SECRET}@{e.dir}/absent.sock": 2.0}, retries=0),
    "live url": lambda e: Client.from_url(f"nivra://:{quote(SECRET + '/@:', safe='')}@{e.live}"),
    "live nodes": lambda e: ShardedClient([f"nivra://:{quote(SECRET + '/@:', safe='')}@{e.live}"]),
    "live, wrong password": lambda e: Client.from_url(f"nivra://:{HEAD}@{e.live}?retries=0"),
}


@pytest.mark.parametrize("make", ACCEPTED.values(), ids=ACCEPTED)
def test_a_client_made_with_a_password_never_shows_it(make, refusing_port, tmp_path, start_server, caplog):
    caplog.set_level(logging.DEBUG)
    server = start_server(password=SECRET + "/@:")
    env = types.SimpleNamespace(port=refusing_port, dir=tmp_path, live=f"{server.host}:{server.port}")
    client = make(env)

    async def main():
        asyncio.get_running_loop().set_debug(True)
        texts = [repr(client), str(client)]
        async with client:
            for call in (lambda: client.get("k"), lambda: client.ping(), lambda: client.set("k", "v")):
                try:
                    texts.append(repr(await call()))
                except (nivra.NivraError, OSError) as error:
                    texts += describe(error)
            texts += [repr(client), str(client.stats())]
        return texts

    texts = run(main())
    assert len(texts) >= 7  # every call answered or failed, and was seen
    assert not leaks([*texts, caplog.text, *(repr(record.__dict__) for record in caplog.records)])


def test_a_password_with_reserved_characters_works_once_percent_encoded(start_server):
    password = f"{HEAD}/?#@:%{TAIL}"
    server = start_server(password=password)
    url = f"nivra://:{quote(password, safe='')}@{server.host}:{server.port}"
    assert parse_url(url)["password"] == password

    async def main():
        async with Client.from_url(url) as client:
            return await client.ping()

    assert run(main()) is True


@pytest.mark.parametrize(
    "text, masked",
    [
        ("nivra://:pw@h:1", "nivra://***@h:1"),
        ("nivra:/:pw@h", "nivra:/***@h"),
        ("nivra//:p@w@h", "nivra//***@h"),
        (":pw@h", "***@h"),
        ("unix socket /tmp/a@b", "***@b"),
        ("h:1", "h:1"),
    ],
)
def test_mask_hides_everything_before_the_last_at(text, masked):
    assert mask(text) == masked


# ---- option values ----------------------------------------------------------------------------

FLOAT_OPTIONS = ("connect_timeout", "command_timeout", "retry_backoff", "close_timeout")
NOT_FINITE = (math.nan, math.inf, -math.inf)


@pytest.mark.parametrize("value", NOT_FINITE, ids=str)
@pytest.mark.parametrize("option", FLOAT_OPTIONS)
def test_timeouts_that_are_not_finite_are_refused_naming_the_option(option, value):
    for make in (
        lambda: Client(**{option: value}),
        lambda: Client.from_url(f"nivra://h?{option}={value}"),
        lambda: ShardedClient(["h:1"], **{option: value}),
    ):
        with pytest.raises(ValueError, match=f"^{option} must be a finite number"):
            make()


@pytest.mark.parametrize("value", NOT_FINITE, ids=str)
@pytest.mark.parametrize("option", ("health_backoff", "health_backoff_max", "health_timeout"))
def test_sharded_float_options_that_are_not_finite_are_refused(option, value):
    with pytest.raises(ValueError, match=f"^{option} must be a finite number above 0"):
        ShardedClient(["h:1"], **{option: value})


def test_big_integers_are_still_numbers():
    assert Client(command_timeout=10**400).stats()["requests"] == 0


@pytest.mark.parametrize("value", [123, 1.5, [b"/tmp/s"]], ids=repr)
def test_unix_socket_of_a_wrong_type_is_a_type_error_naming_it(value):
    with pytest.raises(TypeError, match="^unix_socket must be a path"):
        Client(unix_socket=value)


# ---- log floods -------------------------------------------------------------------------------


class Clock:
    def __init__(self) -> None:
        self.now = 1000.0

    def __call__(self) -> float:
        return self.now


@pytest.fixture
def clock(monkeypatch):
    clock = Clock()
    monkeypatch.setattr(nivra.log_limit, "monotonic", clock)
    return clock


def test_log_limit_logs_once_per_interval_per_subject_and_counts_the_rest(clock, caplog):
    caplog.set_level(logging.WARNING, logger="test.limit")
    limit = LogLimit(logging.getLogger("test.limit"))
    steps = [(0.0, "a"), (0.5, "a"), (0.5, "b"), (0.9, "a"), (1.0, "a"), (1.2, "a"), (3.0, "a"), (3.0, "b")]
    for at, subject in steps:
        clock.now = 1000.0 + at
        limit.warning(subject, f"down {subject}")
    assert [record.getMessage() for record in caplog.records] == [
        "down a",
        "down b",
        "down a (2 similar messages suppressed)",  # at 1.0: 0.5 and 0.9 dropped
        "down a (1 similar messages suppressed)",  # at 3.0: 1.2 dropped
        "down b",
    ]


def test_a_server_that_is_down_is_logged_once_a_second_not_once_a_request(clock, refusing_port, caplog):
    caplog.set_level(logging.DEBUG, logger="nivra")

    async def main():
        async with Client("127.0.0.1", refusing_port, retries=0) as client:
            for _ in range(3):
                for _ in range(20):
                    with pytest.raises(nivra.ConnectionError):
                        await client.get("k")
                clock.now += 1.0

    run(main())
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert len(warnings) == 3, warnings
    assert all(w.startswith(f"cannot connect to 127.0.0.1:{refusing_port}") for w in warnings)
    assert warnings[1].endswith("(19 similar messages suppressed)")


# ---- hints ------------------------------------------------------------------------------------

TLS_ALERT = bytes([0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x46])  # fatal protocol_version


def test_a_plain_client_answered_with_a_tls_record_is_told_to_use_tls(scripted):
    def tls_server(peer, server):
        peer.sock.recv(64)  # the plain request, read as a broken record header
        peer.send(TLS_ALERT)
        peer.wait_closed()

    server = scripted(tls_server)

    async def main():
        async with Client(server.host, server.port) as client:
            with pytest.raises(nivra.ConnectionError) as caught:
                await client.ping()
            return caught.value, client.stats()

    error, stats = run(main())
    assert "TLS" in str(error) and "nivras://" in str(error) and "ssl=" in str(error)
    assert stats["retries"] == 0  # a TLS server will not answer a resend either
