"""The command-line client, run as `python -m nivra.cli` against loopback servers."""

from __future__ import annotations

import ast
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

import pytest
from hypothesis import given
from hypothesis import strategies as st

from nivra.cli import format_field
from scripted_server import ScriptedServer
from support import frame

TIMEOUT = 30.0
PASSWORD = "s3cret é"


def run_cli(
    *args: str, env: dict[str, str] | None = None, stdin: str | None = None, detach: bool = False
) -> subprocess.CompletedProcess[bytes]:
    """Run the client; NIVRA_PASSWORD comes only from ``env``. ``detach`` runs
    it without a controlling terminal (so a password prompt reads stdin)."""
    full_env = {k: v for k, v in os.environ.items() if k != "NIVRA_PASSWORD"}
    full_env.update(env or {})
    return subprocess.run(
        [sys.executable, "-m", "nivra.cli", *args],
        input=stdin.encode() if stdin is not None else None,
        stdin=subprocess.DEVNULL if stdin is None else None,
        capture_output=True,
        env=full_env,
        timeout=TIMEOUT,
        start_new_session=detach,
    )


def one_error_line(result: subprocess.CompletedProcess[bytes]) -> str:
    """The single line the client wrote on stderr (no traceback, nothing else)."""
    err = result.stderr.decode()
    assert "Traceback" not in err
    assert err.endswith("\n") and err.count("\n") == 1, err
    return err.rstrip("\n")


@pytest.fixture
def seeded(server):
    server.store.update({b"text": "héllo".encode(), b"blob": b"\x00\xff", b"lines": b"a\nb"})
    return server


# ---- replies and exit codes -------------------------------------------------------------


@pytest.mark.parametrize(
    "args, code, out, err",
    [
        (["set", "k", "v"], 0, "ok\n", ""),
        (["ping"], 0, "ok\n", ""),
        (["get", "text"], 0, 'ok\n"héllo"\n', ""),
        (["get", "blob"], 0, "ok\nb'\\x00\\xff'\n", ""),
        (["get", "lines"], 0, "ok\nb'a\\nb'\n", ""),
        (["get", "missing"], 0, "not_found\n", ""),
        (["echo", "a", "", 'say "hi" \\'], 0, 'ok\n1) "a"\n2) ""\n3) "say \\"hi\\" \\\\"\n', ""),
        (["echo", "-5", "--port", "x"], 0, 'ok\n1) "-5"\n2) "--port"\n3) "x"\n', ""),
        (["echo", *"abcdefghij"], 0, "ok\n" + "".join(f'{i:>2}) "{c}"\n' for i, c in enumerate("abcdefghij", 1)), ""),
        (["incr", "text"], 1, "", "fail: value is not a 64-bit decimal integer"),
        (["nosuch"], 1, "", "client_error: unknown command 'nosuch'"),
        (["set", "k"], 1, "", "client_error: wrong number of arguments for 'set'"),
    ],
)
def test_one_shot_shows_the_reply_and_exits_by_its_status(seeded, args, code, out, err):
    result = run_cli("--port", str(seeded.port), *args)
    assert (result.returncode, result.stdout.decode()) == (code, out)
    if err:
        assert one_error_line(result) == err
    else:
        assert result.stderr == b""


def test_raw_prints_the_fields_exactly(seeded):
    result = run_cli("--port", str(seeded.port), "--raw", "multi_get", "blob", "lines")
    assert result.returncode == 0
    assert result.stdout == b"blob\n\x00\xff\nlines\na\nb\n"


def test_arguments_reach_the_server_as_utf8(server):
    result = run_cli("--port", str(server.port), "set", "ключ", "zé \x01")
    assert result.returncode == 0
    assert server.store["ключ".encode()] == "zé \x01".encode()


def test_interactive_session_reads_commands_and_goes_on_after_failures(seeded, tmp_path):
    script = 'set k "two words"\nget k\nincr k\necho "unclosed\n\nget missing\nquit\nget text\n'
    result = run_cli("--port", str(seeded.port), stdin=script, env={"HOME": str(tmp_path)})
    assert result.returncode == 0
    assert result.stdout.decode() == 'ok\nok\n"two words"\nnot_found\n'
    err = result.stderr.decode()
    assert err == "fail: value is not a 64-bit decimal integer\nnivra-cli: No closing quotation\n"


# ---- connection and usage errors: exit code 2, one line -----------------------------------


@pytest.mark.parametrize("mode", ["one command", "at the prompt"])
def test_refused_connection(refusing_port, mode):
    # At the prompt, a server never reached ends the session at the first command.
    command, stdin = (["ping"], None) if mode == "one command" else ([], "ping\nping\n")
    result = run_cli("--port", str(refusing_port), *command, stdin=stdin)
    assert result.returncode == 2 and result.stdout == b""
    assert one_error_line(result) == f"nivra-cli: cannot connect to 127.0.0.1:{refusing_port}: Connection refused"


@pytest.mark.parametrize(
    "args, message",
    [
        (["--port", "99999", "ping"], "port out of range"),
        (["--port", "0", "ping"], "port out of range"),
        (["--port", "seven", "ping"], "not a port number"),
        (["--timeout", "-1", "ping"], "must be 0 or more"),
        (["--frobnicate", "ping"], "unrecognized arguments: --frobnicate"),
        (["--password", "hunter2", "ping"], "not taken on the command line"),
        (["--password=hunter2", "ping"], "not taken on the command line"),
        (["auth", "hunter2"], "not taken on the command line"),
        (["--password-file", "/nonexistent/hunter2", "ping"], "cannot read the password file"),
        (["--password-file", "x", "--ask-password", "ping"], "not allowed with"),
    ],
)
def test_usage_errors(server, args, message):
    result = run_cli("--port", str(server.port), *args)
    assert result.returncode == 2 and result.stdout == b""
    line = one_error_line(result)
    assert line.startswith("nivra-cli: ") and message in line
    assert "hunter2" not in line


def _garbage(peer, _server):
    peer.read_request()
    peer.send(b"x\n")


def _hang_up(peer, _server):
    peer.read_request()


def _odd_status(peer, _server):
    peer.read_request()
    peer.send(frame(b"maybe", b"x"))


def _empty_reply(peer, _server):
    peer.read_request()
    peer.send(b"\n")


def _bare_failure(peer, _server):
    peer.read_request()
    peer.send(frame(b"fail"))


@pytest.mark.parametrize(
    "handler, code, out, message",
    [
        (_garbage, 2, "", "bad reply from"),
        (_hang_up, 2, "", "lost: Server closed"),
        (_odd_status, 1, 'maybe\n"x"\n', None),
        (_empty_reply, 1, "(empty reply)\n", None),
        (_bare_failure, 1, "", "unexpected reply to ping: status b'fail' with 0 field(s)"),
    ],
)
def test_misbehaving_server(handler, code, out, message):
    server = ScriptedServer(handler)
    try:
        result = run_cli("--port", str(server.port), "ping")
    finally:
        server.close()
    assert (result.returncode, result.stdout.decode()) == (code, out)
    if message:
        assert message in one_error_line(result)
    else:
        assert result.stderr == b""


# ---- password sources ------------------------------------------------------------------------


@pytest.fixture
def locked(start_server):
    server = start_server(password=PASSWORD)
    server.store[b"k"] = b"v"
    return server


@pytest.mark.parametrize("source", ["file", "environment", "prompt"])
def test_password_sources(locked, tmp_path, source):
    args, env, stdin = ["--port", str(locked.port)], {}, None
    if source == "file":
        (tmp_path / "password").write_text(PASSWORD + "\n", encoding="utf-8")
        args += ["--password-file", str(tmp_path / "password")]
    elif source == "environment":
        env["NIVRA_PASSWORD"] = PASSWORD
    else:
        args.append("--ask-password")
        stdin = PASSWORD + "\n"
    result = run_cli(*args, "get", "k", env=env, stdin=stdin, detach=True)
    assert (result.returncode, result.stdout.decode()) == (0, 'ok\n"v"\n')
    assert PASSWORD not in result.stderr.decode() and "Traceback" not in result.stderr.decode()


def test_auth_at_the_prompt_serves_the_connections_opened_after_it(locked):
    # The password typed at the prompt (read from stdin without a terminal)
    # is accepted, then sent again by each new connection.
    result = run_cli("--port", str(locked.port), stdin=f"get k\nauth\n{PASSWORD}\nget k\n", detach=True)
    assert result.stdout.decode() == 'ok\nok\n"v"\n'
    assert result.stderr.decode().startswith("client_error: authentication required\n")
    assert PASSWORD not in result.stderr.decode()


def test_wrong_password_is_refused_without_showing_it(locked):
    result = run_cli("--port", str(locked.port), "get", "k", env={"NIVRA_PASSWORD": "hunter2"})
    assert (result.returncode, result.stdout) == (2, b"")
    assert one_error_line(result) == "nivra-cli: Invalid password"


def test_without_a_password_commands_are_refused(locked):
    result = run_cli("--port", str(locked.port), "get", "k")
    assert (result.returncode, result.stdout) == (1, b"")
    assert one_error_line(result) == "client_error: authentication required"


# ---- the field form --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "field, shown",
    [
        (b"plain", '"plain"'),
        (b"", '""'),
        ("é ✓".encode(), '"é ✓"'),
        (b"tab\there", "b'tab\\there'"),
        (b"\xc3", "b'\\xc3'"),
        ("zero\u200bwidth".encode(), "b'zero\\xe2\\x80\\x8bwidth'"),
    ],
)
def test_field_form(field, shown):
    assert format_field(field) == shown


@given(st.text())
def test_text_fields_read_back_at_the_prompt(text):
    shown = format_field(text.encode())
    if shown.startswith('"'):
        assert shlex.split(shown) == [text]
    else:
        assert ast.literal_eval(shown) == text.encode()


# ---- naming the server: URL, unix socket, TLS ------------------------------------------------


@pytest.fixture
def socket_path():
    # A short path: unix socket paths are limited to about 100 bytes.
    directory = tempfile.mkdtemp(prefix="nivra-cli-")
    yield os.path.join(directory, "s")
    shutil.rmtree(directory, ignore_errors=True)


@pytest.mark.parametrize("form", ["url", "url with options", "host and port"])
def test_the_server_named_by_url_or_options(seeded, form):
    args = {
        "url": [f"nivra://127.0.0.1:{seeded.port}"],
        "url with options": [f"nivra://127.0.0.1:{seeded.port}/?connect_timeout=2"],
        "host and port": ["--host", "127.0.0.1", "--port", str(seeded.port)],
    }[form]
    result = run_cli(*args, "get", "text")
    assert (result.returncode, result.stdout.decode(), result.stderr) == (0, 'ok\n"héllo"\n', b"")


def test_unix_socket_by_option_and_by_url(start_server, socket_path):
    server = start_server(port=None, unix_socket=socket_path)
    server.store[b"k"] = b"v"
    for args in (["--unix-socket", socket_path], [f"nivra+unix://{socket_path}"]):
        result = run_cli(*args, "get", "k")
        assert (result.returncode, result.stdout.decode(), result.stderr) == (0, 'ok\n"v"\n', b"")


def test_tls_with_a_private_ca_by_option_and_by_url(start_server, certificate):
    cert, key = certificate
    server = start_server(tls_cert=cert, tls_key=key)
    for args in (
        ["--port", str(server.port), "--tls-ca", cert],
        ["--tls-ca", cert, f"nivras://127.0.0.1:{server.port}"],
    ):
        result = run_cli(*args, "ping")
        assert (result.returncode, result.stdout.decode(), result.stderr) == (0, "ok\n", b"")


def test_tls_server_not_trusted_says_how_to_trust_it(start_server, certificate):
    cert, key = certificate
    server = start_server(tls_cert=cert, tls_key=key)
    result = run_cli("--port", str(server.port), "--tls", "ping")
    line = one_error_line(result)
    assert result.returncode == 2 and "certificate is not trusted" in line and "--tls-ca FILE" in line


def test_plain_client_against_a_tls_server_is_told_it_may_expect_tls(start_server, certificate):
    cert, key = certificate
    server = start_server(tls_cert=cert, tls_key=key)
    result = run_cli("--port", str(server.port), "ping")
    assert result.returncode == 2 and "the server may expect TLS: try --tls" in one_error_line(result)


def test_tls_client_against_a_plain_server_is_told_it_may_not_use_tls(server, certificate):
    result = run_cli("--port", str(server.port), "--tls-ca", certificate[0], "ping")
    line = one_error_line(result)
    assert result.returncode == 2 and "the server may not use TLS" in line


def test_a_dropped_connection_after_replies_gives_no_tls_hint():
    def answer_then_hang_up(peer, _server):
        peer.read_request()
        peer.send(frame(b"ok"))
        peer.read_request()

    server = ScriptedServer(answer_then_hang_up)
    try:
        result = run_cli("--port", str(server.port), stdin="ping\nping\n")
    finally:
        server.close()
    assert result.stdout.decode() == "ok\n"
    assert "lost: Server closed" in result.stderr.decode() and "TLS" not in result.stderr.decode()


@pytest.mark.parametrize(
    "args, message",
    [
        (["nivra://:hunter2@127.0.0.1:7036", "ping"], "not taken on the command line"),
        (["nivra://127.0.0.1:7036", "--port", "7036", "ping"], "unknown command '--port'"),  # the command's words
        (["--port", "7036", "nivra://127.0.0.1:7036", "ping"], "a URL or --host/--port/--unix-socket"),
        (["--unix-socket", "/tmp/x", "--host", "h", "ping"], "--unix-socket or --host/--port"),
        (["--port", "7036", "http://127.0.0.1:7036", "ping"], "unknown command"),  # not a URL of ours
        (["nivra://127.0.0.1:7036?frob=1", "ping"], "bad URL: unknown URL option 'frob'"),
        (["--tls-ca", "/nonexistent/ca.pem", "ping"], "cannot read the TLS CA file"),
    ],
)
def test_bad_server_names(server, args, message):
    args = [a.replace("7036", str(server.port)) for a in args]
    result = run_cli(*args)
    assert result.returncode in (1, 2) and result.stdout == b""
    assert "hunter2" not in result.stderr.decode() + result.stdout.decode()
    assert message in result.stderr.decode()
