"""Request encoding, reply reading and reply wrapping."""

from nivra.core.encode import encode_command

__all__ = ["encode_command"]
