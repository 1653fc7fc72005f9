"""The client's exceptions: one small hierarchy under NivraError.

Each class also derives from the built-in users already catch, so
``except ConnectionError`` or ``except TimeoutError`` (``asyncio.TimeoutError``
is the built-in) keeps working around a Client.
"""

from __future__ import annotations

import builtins

from nivra.core.response import ResponseError as _ReplyError

__all__ = ["NivraError", "ConnectionError", "TimeoutError", "AuthenticationError", "BackpressureError", "ResponseError"]


class NivraError(Exception):
    """Base of every error the Client raises itself."""


class ConnectionError(NivraError, builtins.ConnectionError):
    """The server could not be reached, or the connection to it was lost.

    ``host`` and ``port`` name the server (``port`` is None for a unix socket,
    whose path is then in ``host``).
    """

    def __init__(self, message: str, host: str | None = None, port: int | None = None) -> None:
        super().__init__(message)
        self.host = host
        self.port = port


class TimeoutError(NivraError, builtins.TimeoutError):
    """A connection was not made, or its password not checked, within
    ``connect_timeout``, or a reply did not come within ``command_timeout``
    of its request."""


class AuthenticationError(NivraError):
    """The server refused the password (or answered its check with something
    other than success), or requires one and the client has none."""


class BackpressureError(NivraError):
    """A request was refused at once, unsent: ``max_backlog`` requests were
    already waiting for their turn to be sent."""


class ResponseError(NivraError, _ReplyError):
    """The server answered with a failure status (``error``, ``fail``,
    ``client_error``): ``status`` is that word, ``message`` its text and
    ``command`` the command's name.

    It is also a ``nivra.core.response.ResponseError``, so code written
    against ``wrap_response`` catches it too.
    """

    def __init__(self, message: str, status: str | None = None, command: str | None = None) -> None:
        super().__init__(message)
        self.message = message
        self.status = status
        self.command = command

    def __str__(self) -> str:
        return f"{self.status}: {self.message}" if self.status else self.message
