"""Reply values: a reply turned into what its command returns."""

from typing_extensions import CapsuleType

class ResponseError(Exception):
    """A reply that reports a failure (status ``error``, ``fail`` or
    ``client_error``). Its message is the reply's message, decoded as UTF-8
    with invalid bytes replaced.

    Attributes:
        status: The failure status as text (e.g. "fail"), or None on an
            instance made directly.
        command: The command the reply answers, as passed to `wrap_response`.
    """

    status: str | None
    command: object

def wrap_response(command: object, reply: list[bytes]) -> bytes | list[bytes] | bool | None:
    """The value of a command's reply.

    ``[b"ok"]`` gives True; ``[b"ok", field]`` the field; ``[b"ok", f1, f2,
    ...]`` the list of fields; ``[b"not_found"]`` None.

    Args:
        command: The command the reply answers; kept in a `ResponseError`.
        reply: The reply, a list of bytes as `Reader.get` returns it.

    Raises:
        ResponseError: The reply reports a failure.
        ValueError: A malformed reply: empty, an unknown status,
            ``not_found`` with fields, or a failure status without exactly
            one message.
        TypeError: `reply` is not a list, or its status or message is not
            bytes.
    """

__native_functions__: dict[str, CapsuleType]
