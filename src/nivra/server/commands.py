"""The command set: an in-memory keyspace and one session per client.

Each command takes the request's argument blocks and returns the reply's
blocks; the first reply block is the status word.
"""

from __future__ import annotations

import hmac
import re
from collections.abc import Callable

import nivra

__all__ = ["Session", "COMMANDS"]

OK = b"ok"
NOT_FOUND = b"not_found"
ERROR = b"error"
FAIL = b"fail"
CLIENT_ERROR = b"client_error"

_INTEGER = re.compile(rb"-?[0-9]{1,19}")
_INT64_MIN = -(2**63)
_INT64_MAX = 2**63 - 1


def client_error(message: str) -> list[bytes]:
    return [CLIENT_ERROR, message.encode()]


def fail(message: str) -> list[bytes]:
    return [FAIL, message.encode()]


def _integer(text: bytes) -> int | None:
    """A signed 64-bit decimal integer, or None."""
    if _INTEGER.fullmatch(text) is None:
        return None
    value = int(text)
    return value if _INT64_MIN <= value <= _INT64_MAX else None


def _name(raw: bytes) -> str:
    """A command name fit for an error message (shortened, escaped)."""
    shown = raw[:40].decode("ascii", "backslashreplace")
    return shown + ("..." if len(raw) > 40 else "")


class Session:
    """Runs the requests of one client connection.

    ``store`` is the keyspace shared by all sessions of a server,
    ``password`` the server's password (None: no authentication needed), and
    ``clients`` reports the number of connected clients for ``info``.
    """

    __slots__ = ("store", "password", "clients", "authenticated")

    def __init__(
        self,
        store: dict[bytes, bytes],
        password: bytes | None = None,
        clients: Callable[[], int] = lambda: 1,
    ) -> None:
        self.store = store
        self.password = password
        self.clients = clients
        self.authenticated = password is None

    def execute(self, request: list[bytes]) -> list[bytes]:
        """Answer one decoded request (command name, then arguments)."""
        if not request:
            return client_error("empty request")
        name, args = request[0], request[1:]
        entry = COMMANDS.get(name)
        if entry is None:
            return client_error(f"unknown command '{_name(name)}'")
        handler, least, most = entry
        if not self.authenticated and handler is not _auth:
            return client_error("authentication required")
        if len(args) < least or (most is not None and len(args) > most):
            return client_error(f"wrong number of arguments for '{_name(name)}'")
        return handler(self, args)


def _auth(session: Session, args: list[bytes]) -> list[bytes]:
    # Without a server password every client is already authenticated.
    if session.password is None:
        return [OK]
    if hmac.compare_digest(args[0], session.password):
        session.authenticated = True
        return [OK]
    return fail("invalid password")


def _ping(session: Session, args: list[bytes]) -> list[bytes]:
    return [OK]


def _echo(session: Session, args: list[bytes]) -> list[bytes]:
    return [OK, *args]


def _info(session: Session, args: list[bytes]) -> list[bytes]:
    return [
        OK,
        b"version", nivra.__version__.encode(),
        b"keys", b"%d" % len(session.store),
        b"clients", b"%d" % session.clients(),
    ]


def _get(session: Session, args: list[bytes]) -> list[bytes]:
    value = session.store.get(args[0])
    return [NOT_FOUND] if value is None else [OK, value]


def _set(session: Session, args: list[bytes]) -> list[bytes]:
    session.store[args[0]] = args[1]
    return [OK]


def _del(session: Session, args: list[bytes]) -> list[bytes]:
    existed = session.store.pop(args[0], None) is not None
    return [OK, b"1" if existed else b"0"]


def _exists(session: Session, args: list[bytes]) -> list[bytes]:
    return [OK, b"1" if args[0] in session.store else b"0"]


def _incr(session: Session, args: list[bytes]) -> list[bytes]:
    amount: int | None = 1
    if len(args) == 2:
        amount = _integer(args[1])
    if amount is None:
        return fail("amount is not a 64-bit decimal integer")
    stored = session.store.get(args[0], b"0")
    current = _integer(stored)
    if current is None:
        return fail("value is not a 64-bit decimal integer")
    result = current + amount
    if not _INT64_MIN <= result <= _INT64_MAX:
        return fail("increment would overflow")
    encoded = b"%d" % result
    session.store[args[0]] = encoded
    return [OK, encoded]


def _dbsize(session: Session, args: list[bytes]) -> list[bytes]:
    return [OK, b"%d" % len(session.store)]


def _flushdb(session: Session, args: list[bytes]) -> list[bytes]:
    session.store.clear()
    return [OK]


def _multi_get(session: Session, args: list[bytes]) -> list[bytes]:
    reply = [OK]
    store = session.store
    for key in args:
        value = store.get(key)
        if value is not None:
            reply += (key, value)
    return reply


def _multi_set(session: Session, args: list[bytes]) -> list[bytes]:
    if len(args) % 2:
        return client_error("multi_set needs key and value pairs")
    session.store.update(zip(args[::2], args[1::2]))
    return [OK]


def _multi_del(session: Session, args: list[bytes]) -> list[bytes]:
    pop = session.store.pop
    return [OK, b"%d" % sum(pop(key, None) is not None for key in args)]


# name -> (handler, least arguments, most arguments or None for no limit)
COMMANDS: dict[bytes, tuple[Callable[[Session, list[bytes]], list[bytes]], int, int | None]] = {
    b"auth": (_auth, 1, 1),
    b"ping": (_ping, 0, 0),
    b"echo": (_echo, 0, None),
    b"info": (_info, 0, 0),
    b"get": (_get, 1, 1),
    b"set": (_set, 2, 2),
    b"del": (_del, 1, 1),
    b"exists": (_exists, 1, 1),
    b"incr": (_incr, 1, 2),
    b"dbsize": (_dbsize, 0, 0),
    b"flushdb": (_flushdb, 0, 0),
    b"multi_get": (_multi_get, 1, None),
    b"multi_set": (_multi_set, 2, None),
    b"multi_del": (_multi_del, 1, None),
}
