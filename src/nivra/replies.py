"""Turning a reply into the value of its command.

A converter takes the decoded reply (a list of bytes, the status word first)
and returns the typed value, or raises: ResponseError for a failure status,
NivraError for a reply that does not fit the command. One set of converters
returns bytes, the other str (``decode_responses``).
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from typing import Any

from ._link import DONE, FLAG, TEXT, VALUE
from ._link import Convert as Native
from .errors import AuthenticationError, NivraError, ResponseError
from .wire import FAILURES, NO_PASSWORD_REPLY, NOT_FOUND, OK, OK_REPLY

__all__ = ["Converters", "unexpected", "OK_REPLY"]

Convert = Callable[[list[bytes]], Any]


def unexpected(command: str, reply: list[bytes]) -> Exception:
    """The error for a reply that is not a success of ``command``."""
    if reply == NO_PASSWORD_REPLY:
        return AuthenticationError(
            f"the server requires a password ({command} was refused): give the Client a password "
            f"(password=, password_file= or a URL nivra://:password@host)"
        )
    if len(reply) == 2 and reply[0] in FAILURES:
        return ResponseError(reply[1].decode("utf-8", "replace"), reply[0].decode("ascii"), command)
    status = reply[0][:40] if reply else b"(empty reply)"
    return NivraError(f"unexpected reply to {command}: status {status!r} with {max(len(reply) - 1, 0)} field(s)")


def _decode(field: bytes) -> str:
    return field.decode()


def _keep(field: bytes) -> bytes:
    return field


class Converters:
    """The converters of every typed command, for bytes or str values."""

    def __init__(self, decode: bool) -> None:
        text: Callable[[bytes], Any] = _decode if decode else _keep
        self.text = text

        def value(reply: list[bytes]) -> Any:
            if len(reply) == 2 and reply[0] == OK:
                return reply[1] if not decode else reply[1].decode()
            if reply == [NOT_FOUND]:
                return None
            raise unexpected("get", reply)

        def done(command: str) -> Convert:
            def convert(reply: list[bytes]) -> None:
                if reply != OK_REPLY:
                    raise unexpected(command, reply)

            return convert

        def integer(command: str) -> Convert:
            def convert(reply: list[bytes]) -> int:
                if len(reply) == 2 and reply[0] == OK:
                    try:
                        return int(reply[1])
                    except ValueError:
                        pass
                raise unexpected(command, reply)

            return convert

        def flag(command: str) -> Convert:
            def convert(reply: list[bytes]) -> bool:
                if len(reply) == 2 and reply[0] == OK and reply[1] in (b"0", b"1"):
                    return reply[1] == b"1"
                raise unexpected(command, reply)

            return convert

        def ping(reply: list[bytes]) -> bool:
            if reply != [OK]:
                raise unexpected("ping", reply)
            return True

        def echo(reply: list[bytes]) -> Any:
            if len(reply) == 2 and reply[0] == OK:
                return text(reply[1])
            raise unexpected("echo", reply)

        def info(reply: list[bytes]) -> dict[str, str]:
            if reply and reply[0] == OK and len(reply) % 2 == 1:
                fields = [f.decode("utf-8", "replace") for f in reply[1:]]
                return dict(zip(fields[::2], fields[1::2]))
            raise unexpected("info", reply)

        def raw(command: str) -> Convert:
            def convert(reply: list[bytes]) -> list[Any]:
                if reply and reply[0] in FAILURES:
                    raise unexpected(command, reply)
                return [text(f) for f in reply] if decode else reply

            return convert

        self.raw = raw
        # The common ones are converted natively; any other reply goes to
        # the Python converter, which raises the right error.
        self.get = Native(TEXT if decode else VALUE, value)
        self.set = Native(DONE, done("set"))
        self.multi_set = Native(DONE, done("multi_set"))
        self.flushdb = Native(DONE, done("flushdb"))
        # Converters whose only success is [b"ok"], giving None: a batch of
        # them all answered so is settled at once.
        self.done_converters = frozenset({self.set, self.multi_set, self.flushdb})
        self.delete = Native(FLAG, flag("delete"))
        self.exists = Native(FLAG, flag("exists"))
        self.incr = integer("incr")
        self.multi_del = integer("multi_del")
        self.dbsize = integer("dbsize")
        self.ping = ping
        self.echo = echo
        self.info = info

    def multi_get(self, keys: Sequence[bytes]) -> Convert:
        """The values of ``keys`` (encoded), in their order, None where missing."""
        text = self.text

        def convert(reply: list[bytes]) -> list[Any]:
            if not reply or reply[0] != OK or len(reply) % 2 == 0:
                raise unexpected("multi_get", reply)
            found = dict(zip(reply[1::2], reply[2::2]))
            return [None if (v := found.get(k)) is None else text(v) for k in keys]

        return convert

    def multi_get_into(
        self,
        keys: Sequence[bytes],
        positions: Sequence[int],
        values: list[Any],
        placed: Callable[[int], None],
        index: int,
    ) -> Convert:
        """The values of ``keys`` (encoded) put into ``values`` at
        ``positions`` (missing ones left as they are); then ``placed(index)``
        is called. Converts to None."""
        text = None if self.text is _keep else self.text

        def convert(reply: list[bytes]) -> None:
            if not reply or reply[0] != OK or len(reply) % 2 == 0:
                raise unexpected("multi_get", reply)
            if reply[1::2] == keys:  # every key found, in the order asked: no lookups
                found = reply[2::2]
                for position, value in zip(positions, found if text is None else map(text, found)):
                    values[position] = value
            else:
                pairs = dict(zip(reply[1::2], reply[2::2]))
                for key, position in zip(keys, positions):
                    value = pairs.get(key)
                    if value is not None:
                        values[position] = value if text is None else text(value)
            placed(index)

        return convert
