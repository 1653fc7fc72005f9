"""The example session: encodes a few commands and shows their request packets."""

from nivra.core import encode_command

SAMPLES = [
    ("get", ("k1",)),
    ("set", ("greeting", "h\u00e9llo")),
    ("set", ("counter", 42)),
    ("set", ("blob", b"a\nb\x00c")),
    ("delete", ("k1",)),
    ("info", ()),
]


def show(command, args):
    packet = encode_command(command, args)
    print(f"{command} {args!r}: {len(packet)} bytes")
    print(f"  hex:  {packet.hex(' ')}")
    print(f"  text: {packet!r}")


def main():
    for command, args in SAMPLES:
        show(command, args)


if __name__ == "__main__":
    main()
