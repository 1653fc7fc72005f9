"""Command line: options, password source, event loop, signals."""

from __future__ import annotations

import argparse
import asyncio
import logging
import os
import signal
import sys

from nivra.password_file import read_password_file

from .listener import DEFAULT_HOST, DEFAULT_MAX_REQUEST, DEFAULT_PORT, start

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


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python -m nivra.server",
        description="In-memory key-value server speaking the nivra protocol.",
        epilog=f"The password is read from --password-file or from ${PASSWORD_ENV}; "
        "it is never taken on the command line.",
    )
    parser.add_argument("--host", default=DEFAULT_HOST, help="address to listen on (default %(default)s)")
    parser.add_argument("--port", type=port_number, default=DEFAULT_PORT,
                        help="port to listen on, 0 for a free one (default %(default)s)")
    parser.add_argument("--max-request", type=byte_count, default=DEFAULT_MAX_REQUEST, metavar="BYTES",
                        help="largest request accepted (default %(default)s)")
    parser.add_argument("--password-file", metavar="FILE",
                        help="file holding the password (a final line feed is not part of it)")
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
    server = await start(args.host, args.port, password, args.max_request)
    # Signals are handled before the port is announced: a parent may signal at once.
    print(f"nivra server listening on {server.host}:{server.port}", flush=True)
    try:
        await stopping.wait()
    finally:
        await server.stop()


def main(argv: list[str] | None = None) -> int:
    """Run the server until SIGINT or SIGTERM; return the exit code."""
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
    except UsageError as exc:
        print(f"nivra.server: {exc}", file=sys.stderr)
        return 2
    try:
        with asyncio.Runner(loop_factory=loop_factory) as runner:
            runner.run(_serve(args, password))
    except OSError as exc:
        print(f"nivra.server: cannot listen on {args.host}:{args.port}: {exc.strerror or exc}", file=sys.stderr)
        return 1
    return 0
