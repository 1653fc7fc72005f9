"""Command line: options, password source, event loop, signals."""

from __future__ import annotations

import argparse
import asyncio
import logging
import os
import resource
import signal
import ssl
import sys

from nivra.password_file import read_password_file
from nivra.wire import host_port

from .listener import (
    DEFAULT_HOST,
    DEFAULT_MAX_CLIENTS,
    DEFAULT_MAX_REPLY,
    DEFAULT_MAX_REQUEST,
    DEFAULT_MAX_UNAUTHENTICATED_REQUEST,
    DEFAULT_PORT,
    DEFAULT_REQUEST_TIMEOUT,
    DEFAULT_SHUTDOWN_TIMEOUT,
    DEFAULT_UNIX_SOCKET_MODE,
    start,
    tls_context,
)

__all__ = ["main"]

PASSWORD_ENV = "NIVRA_SERVER_PASSWORD"


class UsageError(Exception):
    """A problem with the options; reported on stderr, exit code 2."""


def port_number(text: str) -> int:
    port = int(text)
    if not 0 <= port <= 65535:
        raise argparse.ArgumentTypeError("port must be in 0..65535")
    return port


def byte_count(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError("must be at least 1")
    return value


def seconds(text: str) -> float:
    value = float(text)
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError("must be a positive number of seconds")
    return value


def grace_seconds(text: str) -> float:
    value = float(text)
    if not 0 <= value < float("inf"):
        raise argparse.ArgumentTypeError("must be a number of seconds, 0 or more")
    return value


def file_mode(text: str) -> int:
    try:
        mode = int(text, 8)
    except ValueError:
        raise argparse.ArgumentTypeError("must be an octal mode such as 600") from None
    if not 0 <= mode <= 0o777:
        raise argparse.ArgumentTypeError("must be an octal mode in 0..777")
    return mode


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python -m nivra.server",
        description="In-memory key-value server speaking the nivra protocol.",
        epilog=f"The password is read from --password-file or from ${PASSWORD_ENV}; "
        "it is never taken on the command line.",
    )
    parser.add_argument("--host", help=f"address to listen on (default {DEFAULT_HOST})")
    parser.add_argument(
        "--port", type=port_number, help=f"port to listen on, 0 for a free one (default {DEFAULT_PORT})"
    )
    parser.add_argument(
        "--unix-socket",
        metavar="PATH",
        help="listen on this unix socket: instead of TCP, or beside it when --host or --port is given; removed on exit",
    )
    parser.add_argument(
        "--unix-socket-mode",
        type=file_mode,
        default=DEFAULT_UNIX_SOCKET_MODE,
        metavar="MODE",
        help="octal permissions of the unix socket (default 600)",
    )
    parser.add_argument("--tls-cert", metavar="FILE", help="PEM certificate chain: serve TLS (with --tls-key)")
    parser.add_argument("--tls-key", metavar="FILE", help="PEM private key of --tls-cert")
    parser.add_argument(
        "--max-request",
        type=byte_count,
        default=DEFAULT_MAX_REQUEST,
        metavar="BYTES",
        help="largest request accepted (default %(default)s)",
    )
    parser.add_argument(
        "--max-unauthenticated-request",
        type=byte_count,
        default=DEFAULT_MAX_UNAUTHENTICATED_REQUEST,
        metavar="BYTES",
        help="with a password, largest request accepted before the client has authenticated (default %(default)s)",
    )
    parser.add_argument(
        "--max-reply",
        type=byte_count,
        default=DEFAULT_MAX_REPLY,
        metavar="BYTES",
        help="largest reply built; larger ones fail with client_error (default %(default)s)",
    )
    parser.add_argument(
        "--max-clients",
        type=byte_count,
        default=DEFAULT_MAX_CLIENTS,
        metavar="N",
        help="clients served at once; more are closed at once (default %(default)s)",
    )
    parser.add_argument(
        "--idle-timeout",
        type=seconds,
        metavar="SECONDS",
        help="close clients that send nothing for this long (default: never)",
    )
    parser.add_argument(
        "--request-timeout",
        type=seconds,
        default=DEFAULT_REQUEST_TIMEOUT,
        metavar="SECONDS",
        help="close clients whose request is not complete this long after its first byte, "
        "or (with a password) not authenticated this long after connecting; TLS "
        "handshakes get the smaller of this and --idle-timeout (default %(default)g)",
    )
    parser.add_argument(
        "--shutdown-timeout",
        type=grace_seconds,
        default=DEFAULT_SHUTDOWN_TIMEOUT,
        metavar="SECONDS",
        help="on SIGINT or SIGTERM, how long requests already read get "
        "to be answered before every connection is closed (default %(default)g)",
    )
    parser.add_argument(
        "--password-file", metavar="FILE", help="file holding the password (a final line feed is not part of it)"
    )
    parser.add_argument("--uvloop", action="store_true", help="run on uvloop")
    return parser


def read_password(path: str | None) -> bytes | None:
    """The password from ``path``, else from the environment, else None."""
    if path is not None:
        try:
            return read_password_file(path)
        except OSError as exc:
            raise UsageError(f"cannot read the password file: {exc.strerror}") from None
        except ValueError as exc:
            raise UsageError(str(exc)) from None
    value = os.environ.get(PASSWORD_ENV)
    return os.fsencode(value) if value else None


async def _serve(args: argparse.Namespace, password: bytes | None) -> None:
    stopping = asyncio.Event()
    loop = asyncio.get_running_loop()
    for signum in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(signum, stopping.set)
    tcp = args.unix_socket is None or args.host is not None or args.port is not None
    server = await start(
        args.host or DEFAULT_HOST,
        (DEFAULT_PORT if args.port is None else args.port) if tcp else None,
        password,
        args.max_request,
        max_reply=args.max_reply,
        max_clients=args.max_clients,
        idle_timeout=args.idle_timeout,
        max_unauthenticated_request=args.max_unauthenticated_request,
        request_timeout=args.request_timeout,
        shutdown_timeout=args.shutdown_timeout,
        unix_socket=args.unix_socket,
        unix_socket_mode=args.unix_socket_mode,
        tls_cert=args.tls_cert,
        tls_key=args.tls_key,
    )
    # Signals are handled before the address is announced: a parent may signal at once.
    if server.port:
        print(f"nivra server listening on {host_port(server.host, server.port)}", flush=True)
    if server.unix_socket is not None:
        print(f"nivra server listening on unix socket {server.unix_socket}", flush=True)
    try:
        await stopping.wait()
    finally:
        await server.stop()


def _raise_descriptor_limit() -> None:
    """Lets the process open as many descriptors as it is allowed to: each
    client takes one."""
    try:
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft != hard:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    except (OSError, ValueError):
        pass


def main(argv: list[str] | None = None) -> int:
    """Run the server until SIGINT or SIGTERM, then stop it gracefully
    (requests already read are answered); return the exit code."""
    args = _parser().parse_args(argv)
    logging.basicConfig(level=logging.WARNING, format="nivra.server: %(levelname)s: %(message)s")
    try:
        password = read_password(args.password_file)
        loop_factory = None
        if args.uvloop:
            try:
                import uvloop
            except ImportError:
                raise UsageError("--uvloop: uvloop is not installed (pip install uvloop)") from None
            loop_factory = uvloop.new_event_loop
        if (args.tls_cert is None) != (args.tls_key is None):
            raise UsageError("--tls-cert and --tls-key go together")
        if args.tls_cert is not None:
            try:
                tls_context(args.tls_cert, args.tls_key)
            except (OSError, ssl.SSLError) as exc:
                raise UsageError(f"cannot load the TLS certificate or key: {exc.strerror or exc}") from None
    except UsageError as exc:
        print(f"nivra.server: {exc}", file=sys.stderr)
        return 2
    _raise_descriptor_limit()
    try:
        with asyncio.Runner(loop_factory=loop_factory) as runner:
            runner.run(_serve(args, password))
    except OSError as exc:
        where = [host_port(args.host or DEFAULT_HOST, DEFAULT_PORT if args.port is None else args.port)]
        if args.unix_socket is not None:
            where = [args.unix_socket] + where * (args.host is not None or args.port is not None)
        print(f"nivra.server: cannot listen on {' and '.join(where)}: {exc.strerror or exc}", file=sys.stderr)
        return 1
    return 0
