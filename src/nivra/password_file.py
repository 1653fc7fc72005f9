"""Reading a password from a file, shared by the client and the server."""

from __future__ import annotations


def read_password_file(path: str) -> bytes:
    """The file's bytes without one trailing line end (LF or CRLF).

    Raises OSError when the file cannot be read and ValueError when it holds
    no password.
    """
    with open(path, "rb") as f:
        data = f.read()
    if data.endswith(b"\n"):
        data = data[:-1]
        if data.endswith(b"\r"):
            data = data[:-1]
    if not data:
        raise ValueError("the password file is empty")
    return data
