"""Command-line client: one command from the command line, or an interactive prompt.

    nivra-cli [URL | --host HOST --port PORT | --unix-socket PATH] [--tls] [--tls-ca FILE]
              [password option] [--raw] [COMMAND [ARG ...]]

With a command, it is sent, its reply printed, and the exit code tells how it
went: 0 for ``ok`` and ``not_found``, 1 for a failure status (``error``,
``fail``, ``client_error``, or any other reply), 2 when the server cannot be
reached or the command line is wrong (a reply of an unexpected form is
reported on stderr, exit code 1). Without one, commands are read from a
prompt (line editing and history where the ``readline`` module exists): a
failure is shown and the prompt goes on, a dropped connection is opened again
for the next command, and a server that the first command cannot reach ends
the session with exit code 2. It talks to the server through a `nivra.Client`
with one connection that sends each command once (no resends); ``auth`` typed
at the prompt serves the connections opened after it too.

The server is named by a URL (``nivra://host:port``, ``nivras://`` for TLS,
``nivra+unix:///path``) or by options. The password comes from
``--password-file``, from ``$NIVRA_PASSWORD`` or from the terminal
(``--ask-password``); it is never taken on the command line (a URL holding
one is refused: the process list and the shell history would show it) and
never shown.
"""

from __future__ import annotations

import argparse
import asyncio
import getpass
import os
import re
import shlex
import socket
import ssl
import sys
import warnings
from collections.abc import Sequence
from typing import Any, NoReturn

from nivra.client import Client
from nivra.client_url import parse_url
from nivra.core.parser import ProtocolError
from nivra.errors import AuthenticationError, ConnectionError, NivraError, ResponseError, TimeoutError
from nivra.password_file import read_password_file
from nivra.redact import mask
from nivra.wire import CLIENT_ERROR, DEFAULT_PORT, NO_PASSWORD_MESSAGE, OK, SUCCESSES, host_port

__all__ = ["main", "format_field", "format_reply"]

PROG = "nivra-cli"
PASSWORD_ENV = "NIVRA_PASSWORD"
HISTORY_FILE = "~/.nivra_history"
HISTORY_LENGTH = 1000
DEFAULT_TIMEOUT = 10.0

EXIT_OK = 0
EXIT_FAILURE = 1
EXIT_ERROR = 2

PASSWORD_SOURCES = f"use --password-file FILE, ${PASSWORD_ENV} or --ask-password"
DEFAULT_HOST = "127.0.0.1"
URL_PATTERN = re.compile(r"^nivra(s|\+unix)?://", re.IGNORECASE)
# Said when a connection without TLS ends or garbles the first reply: what a
# TLS server does with a request it cannot read.
TLS_HINT = "the server may expect TLS: try --tls (and --tls-ca FILE for a private CA)"


class CliError(Exception):
    """A usage or connection problem: one line on stderr, exit code 2 (or
    ``code``: 1 for a reply of an unexpected form)."""

    def __init__(self, message: str, code: int = EXIT_ERROR) -> None:
        super().__init__(message)
        self.code = code


class Unreachable(CliError):
    """The server could not be reached or talked to (refused, invalid
    password, connection lost, no reply)."""


# ---- showing replies -----------------------------------------------------------


def one_line(text: str) -> str:
    """``text`` with every unprintable character escaped (so no line breaks)."""
    if text.isprintable():
        return text
    return "".join(c if c.isprintable() else c.encode("unicode_escape").decode("ascii") for c in text)


def format_field(field: bytes) -> str:
    """A reply field for people: printable UTF-8 text in double quotes (with
    ``"`` and ``\\`` escaped, so it can be typed back at the prompt), anything
    else as an escaped bytes literal such as ``b'\\x00\\xff'``."""
    try:
        text = field.decode("utf-8")
    except UnicodeDecodeError:
        return repr(field)
    if not text.isprintable():
        return repr(field)
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def format_reply(reply: Sequence[bytes]) -> list[str]:
    """The lines showing a reply: the status word, then the fields (numbered
    ``1)``, ``2)``, ... when there are several)."""
    if not reply:
        return ["(empty reply)"]
    lines = [one_line(reply[0].decode("utf-8", "backslashreplace"))]
    fields = reply[1:]
    if len(fields) == 1:
        lines.append(format_field(fields[0]))
    else:
        width = len(str(len(fields)))
        lines += [f"{number:>{width}}) {format_field(field)}" for number, field in enumerate(fields, 1)]
    return lines


def show_reply(reply: Sequence[bytes] | ResponseError, raw: bool) -> int:
    """Print a reply, or a failure status as ``status: message`` on stderr;
    return its exit code."""
    if isinstance(reply, ResponseError):
        print(f"{reply.status}: {one_line(reply.message)}", file=sys.stderr)
        return EXIT_FAILURE
    if raw:
        out = sys.stdout.buffer
        for field in reply[1:]:
            out.write(field + b"\n")
        out.flush()
    else:
        print("\n".join(format_reply(reply)), flush=True)
    return EXIT_OK if reply and reply[0] in SUCCESSES else EXIT_FAILURE


# ---- options ---------------------------------------------------------------------------


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        # One line, not the usage block.
        self.exit(EXIT_ERROR, f"{self.prog}: {message} (see --help)\n")


class _RefusePassword(argparse.Action):
    """``--password VALUE``: refused without repeating the value."""

    def __call__(
        self,
        parser: argparse.ArgumentParser,
        namespace: argparse.Namespace,
        values: Any,
        option_string: str | None = None,
    ) -> None:
        parser.error(f"the password is not taken on the command line; {PASSWORD_SOURCES}")


def _port(text: str) -> int:
    try:
        port = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a port number: {text!r}") from None
    if not 1 <= port <= 65535:
        raise argparse.ArgumentTypeError(f"port out of range 1..65535: {port}")
    return port


def _seconds(text: str) -> float:
    try:
        seconds = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not seconds >= 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more: {text!r}")
    return seconds


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog=PROG,
        usage="%(prog)s [URL | --host HOST --port PORT | --unix-socket PATH] [--tls] [--tls-ca FILE]\n"
        "                 [--password-file FILE | --ask-password] [--timeout SECONDS] [--raw]\n"
        "                 [COMMAND [ARG ...]]",
        allow_abbrev=False,  # --password must never pass for --password-file
        description="Send a command to a nivra server and show the reply; "
        "without a command, read commands from a prompt.",
        epilog="URL: nivra://host[:port], nivras://host[:port] (TLS) or nivra+unix:///path, "
        "before the command. "
        f"The password comes from --password-file, from ${PASSWORD_ENV} or from the "
        "terminal (--ask-password); it is never taken on the command line. "
        "Exit codes: 0 ok or not_found, 1 a failure status, 2 a usage or connection error.",
    )
    parser.add_argument("--host", help=f"server address (default {DEFAULT_HOST})")
    parser.add_argument("--port", type=_port, help=f"server port (default {DEFAULT_PORT})")
    parser.add_argument("--unix-socket", metavar="PATH", help="connect to this unix socket instead")
    parser.add_argument(
        "--tls",
        action="store_true",
        help="use TLS, verifying the server's certificate and name against the system's certificate authorities",
    )
    parser.add_argument(
        "--tls-ca",
        metavar="FILE",
        help="use TLS, trusting the certificate authorities in this PEM file "
        "(a private CA, or a self-signed certificate)",
    )
    source = parser.add_mutually_exclusive_group()
    source.add_argument(
        "--password-file", metavar="FILE", help="file holding the password (a final line feed is not part of it)"
    )
    source.add_argument(
        "--ask-password", action="store_true", help="ask for the password on the terminal, without echo"
    )
    parser.add_argument("--password", nargs="?", action=_RefusePassword, help=argparse.SUPPRESS)
    parser.add_argument(
        "--timeout",
        type=_seconds,
        default=DEFAULT_TIMEOUT,
        metavar="SECONDS",
        help="limit for connecting and for each reply, 0 for none (default %(default)s)",
    )
    parser.add_argument(
        "--raw",
        action="store_true",
        help="print the reply fields exactly as received, one per line, without status or quoting",
    )
    parser.add_argument(
        "command",
        nargs=argparse.REMAINDER,
        metavar="COMMAND [ARG ...]",
        help="command and arguments, sent as UTF-8 text (none: interactive)",
    )
    return parser


def read_password(options: argparse.Namespace) -> str | None:
    """The password from its source, or None when there is none."""
    if options.password_file is not None:
        try:
            data = read_password_file(options.password_file)
        except OSError as exc:
            raise CliError(f"cannot read the password file: {exc.strerror or exc}") from None
        except ValueError as exc:
            raise CliError(str(exc)) from None
        try:
            return data.decode("utf-8")
        except UnicodeDecodeError:
            raise CliError("the password file is not UTF-8 text") from None
    if options.ask_password:
        try:
            password = _ask(f"Password for {address(options)}: ")
        except (EOFError, KeyboardInterrupt):
            raise CliError("no password given") from None
        if not password:
            raise CliError("no password given")
        return password
    return os.environ.get(PASSWORD_ENV) or None


def _ask(prompt: str) -> str:
    """Read a password from the terminal without echo. Without a terminal,
    getpass reads standard input and says so itself; its Python warning (a
    file name and line) is left out."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", getpass.GetPassWarning)
        return getpass.getpass(prompt)


def address(options: argparse.Namespace) -> str:
    if options.unix_socket is not None:
        return f"unix socket {mask(options.unix_socket)}"
    return host_port(options.host, options.port)


def resolve_target(options: argparse.Namespace, words: list[str]) -> list[str]:
    """Fill in the server from a URL at the head of ``words`` (taken off them)
    or from the options and their defaults; return the command words."""
    if options.host is not None and ("@" in options.host or "/" in options.host):
        # A URL, which may hold a password: refused without repeating it.
        raise CliError("--host takes a host name or an address, not a URL (it holds '@' or '/')")
    if words and URL_PATTERN.match(words[0]):
        url, words = words[0], words[1:]
        if options.host is not None or options.port is not None or options.unix_socket is not None:
            raise CliError("give a URL or --host/--port/--unix-socket, not both")
        try:
            parts = parse_url(url)
        except ValueError as exc:
            raise CliError(f"bad URL: {exc}") from None
        if "password" in parts:
            raise CliError(
                "the password is not taken on the command line (the process list and "
                f"the shell history would show it); {PASSWORD_SOURCES}"
            )
        if parts.get("password_file") is not None and options.password_file is None and not options.ask_password:
            options.password_file = parts["password_file"]
        options.unix_socket = parts.get("unix_socket")
        options.host = parts.get("host", DEFAULT_HOST)
        options.port = parts.get("port", DEFAULT_PORT)
        options.tls = options.tls or bool(parts.get("ssl"))
    elif options.unix_socket is not None and (options.host is not None or options.port is not None):
        raise CliError("give --unix-socket or --host/--port, not both")
    if options.host is None:
        options.host = DEFAULT_HOST
    if options.port is None:
        options.port = DEFAULT_PORT
    return words


def tls_context(options: argparse.Namespace) -> ssl.SSLContext | None:
    """The TLS context asked for (--tls, --tls-ca, a nivras:// URL), or None."""
    if options.tls_ca is not None:
        try:
            return ssl.create_default_context(cafile=options.tls_ca)
        except (OSError, ssl.SSLError) as exc:
            reason = exc.strerror if isinstance(exc, OSError) and exc.strerror else str(exc)
            raise CliError(f"cannot read the TLS CA file: {reason}") from None
    if options.tls:
        return ssl.create_default_context()
    return None


def wire_argument(word: str) -> str | bytes:
    """A word as sent: the text itself, or, for bytes that were not UTF-8 on
    the command line, those bytes unchanged."""
    try:
        word.encode("utf-8")
    except UnicodeEncodeError:
        return word.encode("utf-8", "surrogateescape")
    return word


# ---- talking to the server ---------------------------------------------------------------


def _reason(exc: BaseException) -> str:
    if isinstance(exc, socket.gaierror) and exc.strerror:
        return exc.strerror
    if isinstance(exc, OSError) and exc.errno:
        return os.strerror(exc.errno)
    return str(exc) or type(exc).__name__


class Remote:
    """The server named on the command line, reached through a `nivra.Client`
    with one connection and no resends (a command typed once is sent once);
    the Client's errors become CliError, or a failure reply shown as one."""

    def __init__(self, options: argparse.Namespace, password: str | None) -> None:
        self.where = address(options)
        self.timeout: float | None = options.timeout or None
        self.host: str = options.host
        self.port: int = options.port
        self.unix_socket: str | None = options.unix_socket
        self.tls = tls_context(options)
        self.password = password
        self.client = self._new_client(password)
        self.answered = False  # whether the current connection has given a reply yet
        self.reached = False  # whether any command has had a reply

    def _new_client(self, password: str | None) -> Client[bytes]:  # type: ignore[type-arg, unused-ignore]
        """The Client every command of this session goes through."""
        return Client(
            self.host,
            self.port,
            unix_socket=self.unix_socket,
            ssl=self.tls,
            password=password,
            **self.SETTINGS,
            connect_timeout=self.timeout,
            command_timeout=self.timeout,
        )

    # One connection, each command sent once, nothing waited for on closing.
    SETTINGS: dict[str, Any] = {"connections": 1, "retries": 0, "close_timeout": 0}

    def _hint(self, text: str) -> str:
        """``text``, with the TLS hint when a plain connection failed before any reply."""
        if self.tls is None and not self.answered:
            return f"{text} ({TLS_HINT})"
        return text

    async def execute(self, words: Sequence[str]) -> list[bytes]:
        """Send one command and return its reply. A failure status raises
        ResponseError; anything that is not a reply, CliError."""
        command, *args = words
        if not command:
            raise CliError("empty command name")
        try:
            command.encode("utf-8")
        except UnicodeEncodeError:
            raise CliError("the command name is not UTF-8 text") from None
        # The loop sat idle while the prompt waited: two turns let the
        # connection take in what arrived meanwhile (the end of the stream,
        # when the server has gone), so that a new one is opened for this.
        await asyncio.sleep(0)
        await asyncio.sleep(0)
        before = self.client.stats()
        try:
            reply: list[bytes] = await self.client.execute(command, *(wire_argument(a) for a in args))
        except ResponseError:
            self.answered = self.reached = True
            raise
        except AuthenticationError:
            if self.password is not None:
                raise Unreachable("Invalid password") from None
            # The server's refusal of a client without a password: a reply.
            self.answered = self.reached = True
            raise ResponseError(NO_PASSWORD_MESSAGE.decode(), CLIENT_ERROR.decode(), command) from None
        except NivraError as error:
            if isinstance(error, (ConnectionError, TimeoutError)):
                opening = before["connections_open"] == 0 and self.client.stats()["connects"] == before["connects"]
                message = self._explain(error, opening)
                self.answered = False
                raise Unreachable(message) from None
            self.answered = self.reached = True  # a reply of another form
            raise CliError(str(error), EXIT_FAILURE) from None
        self.answered = self.reached = True
        return reply

    def _explain(self, error: NivraError, opening: bool) -> str:
        """What went wrong with the connection, in the CLI's words."""
        cause = error.__cause__
        if isinstance(error, TimeoutError):
            if opening:
                return f"cannot connect to {self.where}: timed out"
            return f"no reply from {self.where} within {self.timeout:g} s"
        if isinstance(cause, ssl.SSLCertVerificationError):
            return (
                f"cannot connect to {self.where}: the server's certificate is not trusted "
                f"({cause.verify_message}); --tls-ca FILE trusts a private CA"
            )
        if isinstance(cause, ssl.SSLError) and opening:
            return f"cannot connect to {self.where}: TLS failed ({cause.reason or cause}); the server may not use TLS"
        if isinstance(cause, ProtocolError):
            return self._hint(f"bad reply from {self.where}: {cause}")
        if opening and isinstance(cause, OSError):
            return f"cannot connect to {self.where}: {_reason(cause)}"
        reason = "Server closed" if cause is None else _reason(cause)
        return self._hint(f"connection to {self.where} lost: {reason}")

    async def authenticate(self, password: str) -> list[bytes]:
        """``auth`` typed at the prompt: sent on the current connection; once
        accepted, the connections opened from then on send it too."""
        reply = await self.execute(["auth", password])
        if reply[:1] == [OK]:
            self.password = password
            old = self.client
            self.client = self._new_client(password)
            await old.close()
        return reply

    async def close(self) -> None:
        await self.client.close()


async def _one_shot(remote: Remote, words: Sequence[str]) -> list[bytes] | ResponseError:
    try:
        return await remote.execute(words)
    except ResponseError as error:
        return error
    finally:
        await remote.close()


# ---- interactive ---------------------------------------------------------------------------


class _History:
    """Line editing and history through ``readline``, when it exists."""

    def __init__(self) -> None:
        self.path = os.path.expanduser(HISTORY_FILE)
        try:
            import readline
        except ImportError:
            self.readline = None
            return
        self.readline = readline
        readline.set_auto_history(False)  # lines are added by add(), auth never
        readline.set_history_length(HISTORY_LENGTH)
        try:
            readline.read_history_file(self.path)
        except OSError:
            pass

    def add(self, line: str) -> None:
        readline = self.readline
        if readline is None:
            return
        length = readline.get_current_history_length()
        if length == 0 or readline.get_history_item(length) != line:
            readline.add_history(line)

    def save(self) -> None:
        if self.readline is None:
            return
        try:
            fd = os.open(self.path, os.O_WRONLY | os.O_CREAT, 0o600)
            os.close(fd)
            self.readline.write_history_file(self.path)
        except OSError as exc:
            print(f"{PROG}: cannot write the history file: {exc.strerror or exc}", file=sys.stderr)


HELP = """\
Type a command and its arguments as the server knows them, e.g. set greeting "hello world".
Quoting follows the shell: "..." or '...', and \\ before a character.
auth         asks for the password (without echo) and authenticates
help         this text
quit, exit   leave (so does end of input, Ctrl-D)"""


def _interactive(runner: asyncio.Runner, remote: Remote, raw: bool) -> int:
    terminal = sys.stdin.isatty()
    history = _History() if terminal else None
    prompt = f"{remote.where}> " if terminal else ""
    try:
        while True:
            try:
                line = input(prompt)
            except EOFError:
                if terminal:
                    print()
                return EXIT_OK
            except KeyboardInterrupt:
                print()
                continue
            try:
                words = shlex.split(line)
            except ValueError as exc:
                print(f"{PROG}: {exc}", file=sys.stderr)
                continue
            if not words:
                continue
            name = words[0]
            if history is not None and name != "auth":
                history.add(line)
            if name in ("quit", "exit"):
                return EXIT_OK
            if name == "help":
                print(HELP)
                continue
            if name == "auth":
                if len(words) > 1:
                    print(f"{PROG}: type auth alone: the password is asked for without echo", file=sys.stderr)
                    continue
                try:
                    password = _ask("Password: ")
                except (EOFError, KeyboardInterrupt):
                    print()
                    continue
                call = remote.authenticate(password)
            else:
                call = remote.execute(words)
            try:
                reply: list[bytes] | ResponseError = runner.run(call)
            except ResponseError as error:
                reply = error
            except Unreachable as exc:
                print(f"{PROG}: {exc}", file=sys.stderr)
                if not remote.reached:
                    return EXIT_ERROR  # a server never reached ends the session, as at the start
                continue
            except CliError as exc:
                print(f"{PROG}: {exc}", file=sys.stderr)
                continue
            except KeyboardInterrupt:
                print("(interrupted)", file=sys.stderr)
                continue
            show_reply(reply, raw)
    finally:
        if history is not None:
            history.save()


# ---- entry point ---------------------------------------------------------------------------


def _run(argv: Sequence[str] | None) -> int:
    options = _parser().parse_args(argv)
    words: list[str] = options.command
    if words[:1] == ["--"]:
        words = words[1:]
    words = resolve_target(options, words)
    if words[:1] == ["auth"]:
        raise CliError(f"the password is not taken on the command line; {PASSWORD_SOURCES}")
    password = read_password(options)
    remote = Remote(options, password)
    with asyncio.Runner() as runner:
        if words:
            reply = runner.run(_one_shot(remote, words))
            return show_reply(reply, options.raw)
        try:
            return _interactive(runner, remote, options.raw)
        finally:
            runner.run(remote.close())


def main(argv: Sequence[str] | None = None) -> int:
    """Run nivra-cli with the command-line words argv (None: sys.argv[1:]);
    return the exit code: 0 for ok or not_found, 1 for a failure status, 2
    for a usage or connection error."""
    try:
        return _run(argv)
    except CliError as exc:
        print(f"{PROG}: {exc}", file=sys.stderr)
        return exc.code
    except KeyboardInterrupt:
        print(file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader of our output went away: say nothing more.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_FAILURE


if __name__ == "__main__":
    sys.exit(main())
