"""Request encoding: one command and its arguments as one packet."""

def encode_command(command: str, args: tuple[bytes | str | int, ...]) -> bytes:
    """The request packet of one command, ready to write to the server.

    One block ``<length>\\n<data>\\n`` per field, the command name first, then
    the arguments in order, then one more ``\\n``. The data is copied as it
    is (line feeds and zero bytes included).

    Args:
        command: The command name, exactly a str, sent as UTF-8; ``delete``
            is sent as ``del``.
        args: The arguments, exactly a tuple: bytes (exactly, as they are),
            str (as UTF-8) or int (as its decimal text; True and False as
            their names).

    Raises:
        TypeError: "Argument 'command' has incorrect type (expected str, got
            bytes)" and the like for `command` and `args`; "Expected bytes,
            got float" for an argument of another type.
    """
