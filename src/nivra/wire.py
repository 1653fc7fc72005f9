"""The wire's constants and small policies, in one place.

Status words, the default port, how a server's address is written and which
answer accepts a password: the client, the sharded client, the CLI and the
reference server all take them from here. The native core reads the same
values from ``native/core/wire.hpp`` (a test compiles that header against
this module, so the two cannot drift apart).
"""

from __future__ import annotations

from collections.abc import Sequence

__all__ = [
    "OK",
    "NOT_FOUND",
    "ERROR",
    "FAIL",
    "CLIENT_ERROR",
    "SUCCESSES",
    "FAILURES",
    "OK_REPLY",
    "NO_PASSWORD_MESSAGE",
    "NO_PASSWORD_REPLY",
    "DEFAULT_PORT",
    "host_port",
    "password_accepted",
]

# Status words: the first field of every reply.
OK = b"ok"
NOT_FOUND = b"not_found"
ERROR = b"error"
FAIL = b"fail"
CLIENT_ERROR = b"client_error"
SUCCESSES = (OK, NOT_FOUND)
FAILURES = (ERROR, FAIL, CLIENT_ERROR)  # each carries one field, the message
OK_REPLY = [OK]  # compared with, never handed out

# A protected server's answer to a request from a client that gave no password.
NO_PASSWORD_MESSAGE = b"authentication required"
NO_PASSWORD_REPLY = [CLIENT_ERROR, NO_PASSWORD_MESSAGE]

DEFAULT_PORT = 7036


def host_port(host: str, port: int | None) -> str:
    """``host:port`` as people and logs see it: an IPv6 address in brackets
    (``[::1]:7036``), so that the port cannot be read as part of it."""
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


def password_accepted(reply: Sequence[bytes]) -> bool:
    """Whether the answer to ``auth`` accepts the password: exactly ``ok``
    alone. Anything else (a failure, an odd or empty reply) refuses it."""
    return list(reply) == OK_REPLY
