"""The command set: an in-memory keyspace and one session per client.

Each command takes the request's blocks and returns the reply's blocks;
the first reply block is the status word.
"""

from __future__ import annotations

import hmac
import re
import sys
from collections.abc import Callable

import nivra
from nivra.wire import CLIENT_ERROR, FAIL, NO_PASSWORD_REPLY, NOT_FOUND, OK

__all__ = ["Session", "COMMANDS"]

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
    ``password`` the server's password (None: no authentication needed),
    ``clients`` reports the number of connected clients for ``info``, and
    ``on_authenticated`` (if given) is called once, when an ``auth`` succeeds,
    before the next request is read.
    """

    __slots__ = ("store", "password", "clients", "authenticated", "on_authenticated")

    def __init__(
        self,
        store: dict[bytes, bytes],
        password: bytes | None = None,
        clients: Callable[[], int] = lambda: 1,
        on_authenticated: Callable[[], None] | None = None,
    ) -> None:
        self.store = store
        self.password = password
        self.clients = clients
        self.authenticated = password is None
        self.on_authenticated = on_authenticated

    def execute(self, request: list[bytes]) -> list[bytes]:
        """Answer one decoded request (command name, then arguments)."""
        try:
            handler, least, most = COMMANDS[request[0]]
        except (KeyError, IndexError):
            return client_error(f"unknown command '{_name(request[0])}'" if request else "empty request")
        if not self.authenticated and handler is not _auth:
            return list(NO_PASSWORD_REPLY)
        if not least <= len(request) <= most:
            return client_error(f"wrong number of arguments for '{_name(request[0])}'")
        return handler(self, request)


# Each handler takes the session and the whole request (the command name
# first, so the arguments start at index 1: no slice per request).


def _auth(session: Session, request: list[bytes]) -> list[bytes]:
    # Without a server password every client is already authenticated.
    if session.password is None:
        return [OK]
    if hmac.compare_digest(request[1], session.password):
        if not session.authenticated:
            session.authenticated = True
            if session.on_authenticated is not None:
                session.on_authenticated()
        return [OK]
    return fail("invalid password")


def _ping(session: Session, request: list[bytes]) -> list[bytes]:
    return [OK]


def _echo(session: Session, request: list[bytes]) -> list[bytes]:
    return [OK, *request[1:]]


def _info(session: Session, request: list[bytes]) -> list[bytes]:
    return [
        OK,
        b"version",
        nivra.__version__.encode(),
        b"keys",
        b"%d" % len(session.store),
        b"clients",
        b"%d" % session.clients(),
    ]


def _get(session: Session, request: list[bytes]) -> list[bytes]:
    value = session.store.get(request[1])
    return [NOT_FOUND] if value is None else [OK, value]


def _set(session: Session, request: list[bytes]) -> list[bytes]:
    session.store[request[1]] = request[2]
    return [OK]


def _del(session: Session, request: list[bytes]) -> list[bytes]:
    existed = session.store.pop(request[1], None) is not None
    return [OK, b"1" if existed else b"0"]


def _exists(session: Session, request: list[bytes]) -> list[bytes]:
    return [OK, b"1" if request[1] in session.store else b"0"]


def _incr(session: Session, request: list[bytes]) -> list[bytes]:
    amount: int | None = 1
    if len(request) == 3:
        amount = _integer(request[2])
    if amount is None:
        return fail("amount is not a 64-bit decimal integer")
    stored = session.store.get(request[1], b"0")
    current = _integer(stored)
    if current is None:
        return fail("value is not a 64-bit decimal integer")
    result = current + amount
    if not _INT64_MIN <= result <= _INT64_MAX:
        return fail("increment would overflow")
    encoded = b"%d" % result
    session.store[request[1]] = encoded
    return [OK, encoded]


def _dbsize(session: Session, request: list[bytes]) -> list[bytes]:
    return [OK, b"%d" % len(session.store)]


def _flushdb(session: Session, request: list[bytes]) -> list[bytes]:
    session.store.clear()
    return [OK]


def _multi_get(session: Session, request: list[bytes]) -> list[bytes]:
    # The reply holds references to stored values; its framed size is
    # bounded where it is written (the server's max_reply).
    reply = [OK]
    store = session.store
    for key in request[1:]:
        value = store.get(key)
        if value is not None:
            reply += (key, value)
    return reply


def _multi_set(session: Session, request: list[bytes]) -> list[bytes]:
    if len(request) % 2 == 0:
        return client_error("multi_set needs key and value pairs")
    session.store.update(zip(request[1::2], request[2::2]))
    return [OK]


def _multi_del(session: Session, request: list[bytes]) -> list[bytes]:
    pop = session.store.pop
    return [OK, b"%d" % sum(pop(key, None) is not None for key in request[1:])]


_ANY = sys.maxsize

# name -> (handler, least and most blocks in the request, the name included)
COMMANDS: dict[bytes, tuple[Callable[[Session, list[bytes]], list[bytes]], int, int]] = {
    b"auth": (_auth, 2, 2),
    b"ping": (_ping, 1, 1),
    b"echo": (_echo, 1, _ANY),
    b"info": (_info, 1, 1),
    b"get": (_get, 2, 2),
    b"set": (_set, 3, 3),
    b"del": (_del, 2, 2),
    b"exists": (_exists, 2, 2),
    b"incr": (_incr, 2, 3),
    b"dbsize": (_dbsize, 1, 1),
    b"flushdb": (_flushdb, 1, 1),
    b"multi_get": (_multi_get, 2, _ANY),
    b"multi_set": (_multi_set, 3, _ANY),
    b"multi_del": (_multi_del, 2, _ANY),
}
