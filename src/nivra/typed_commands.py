"""The typed command surface, shared by Client and Pipeline.

Each method checks its arguments (a TypeError names the one that is wrong),
builds the request packet and hands it to ``_call`` with the converter of
its reply and whether the command is safe to send twice. Client._call
returns a future of the value; Pipeline._call queues the command.
"""

from __future__ import annotations

from collections.abc import Iterable, Mapping, Sequence
from typing import Any

from nivra.core.encode import encode_command

from .replies import Converters

__all__ = ["Commands", "SAFE_COMMANDS", "Key", "Value"]

Key = bytes | bytearray | memoryview | str
Value = bytes | bytearray | memoryview | str | int

# Commands that, run twice, leave the same state AND give the same answer:
# once written, only these are resent after a lost connection (a request
# never written always is). Not incr (adds twice), not del or multi_del (the
# second run finds nothing to delete and answers False or a smaller count),
# and not commands we know nothing about.
SAFE_COMMANDS = frozenset(
    {
        "auth",
        "ping",
        "echo",
        "info",
        "get",
        "set",
        "exists",
        "dbsize",
        "flushdb",
        "multi_get",
        "multi_set",
    }
)

_encode = encode_command


def _type_error(name: str, value: object, expected: str) -> TypeError:
    return TypeError(f"{name} must be {expected}, not {type(value).__name__}")


def key_bytes(key: object, name: str = "key") -> bytes | str:
    """A key as encode_command takes it: bytes or str."""
    cls = key.__class__
    if cls is str or cls is bytes:
        return key  # type: ignore[return-value]
    if isinstance(key, (bytes, bytearray, memoryview)):
        return bytes(key)
    if isinstance(key, str):
        return str(key)
    raise _type_error(name, key, "bytes or str")


def value_field(value: object, name: str = "value") -> bytes | str | int:
    """A value as encode_command takes it: bytes, str or int (not bool)."""
    cls = value.__class__
    if cls is bytes or cls is str or cls is int:
        return value  # type: ignore[return-value]
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value)
    if isinstance(value, str):
        return str(value)
    if isinstance(value, int) and not isinstance(value, bool):
        return int(value)
    raise _type_error(name, value, "bytes, str or int")


def key_list(keys: object, name: str = "keys") -> list[bytes | str]:
    if isinstance(keys, (str, bytes, bytearray, memoryview)) or not isinstance(keys, Iterable):
        raise _type_error(name, keys, "an iterable of keys (bytes or str)")
    return [key_bytes(key, f"{name}[{i}]") for i, key in enumerate(keys)]


class Commands:
    """The typed commands; subclasses provide ``_call``, ``_constant`` and ``_replies``."""

    __slots__ = ()
    _replies: Converters

    def _call(self, packet: bytes, convert: Any, safe: bool) -> Any:
        raise NotImplementedError

    def _constant(self, value: object) -> Any:
        raise NotImplementedError

    def get(self, key: Key) -> Any:
        """The value of key, or None when it does not exist."""
        if key.__class__ is not str and key.__class__ is not bytes:
            key = key_bytes(key)
        return self._call(_encode("get", (key,)), self._replies.get, True)

    def set(self, key: Key, value: Value) -> Any:
        """Store value under key."""
        if key.__class__ is not str and key.__class__ is not bytes:
            key = key_bytes(key)
        if value.__class__ is not bytes and value.__class__ is not str:
            value = value_field(value)
        return self._call(_encode("set", (key, value)), self._replies.set, True)

    def delete(self, key: Key) -> Any:
        """Remove key; True if it existed. Not resent once written: its
        answer would change."""
        return self._call(_encode("del", (key_bytes(key),)), self._replies.delete, False)

    def exists(self, key: Key) -> Any:
        """Whether key exists."""
        return self._call(_encode("exists", (key_bytes(key),)), self._replies.exists, True)

    def incr(self, key: Key, amount: int = 1) -> Any:
        """Add amount to the integer stored under key (0 when missing); the
        new value. Never resent after a lost connection."""
        key = key_bytes(key)
        if amount.__class__ is not int:
            if not isinstance(amount, int) or isinstance(amount, bool):
                raise _type_error("amount", amount, "int")
            amount = int(amount)
        args = (key,) if amount == 1 else (key, amount)
        return self._call(_encode("incr", args), self._replies.incr, False)

    def multi_get(self, keys: Iterable[Key]) -> Any:
        """The values of keys, in their order, None where missing."""
        fields = key_list(keys)
        if not fields:
            return self._constant([])
        return self._multi_get(fields)

    def _multi_get(self, fields: Sequence[bytes | str]) -> Any:
        """multi_get of keys already checked (at least one)."""
        wanted = [k.encode() if isinstance(k, str) else k for k in fields]
        return self._call(_encode("multi_get", tuple(fields)), self._replies.multi_get(wanted), True)

    def multi_set(self, mapping: Mapping[Key, Value]) -> Any:
        """Store every key and value of mapping."""
        if not isinstance(mapping, Mapping):
            raise _type_error("mapping", mapping, "a mapping of keys to values")
        fields: list[bytes | str | int] = []
        for key, value in mapping.items():
            fields += (key_bytes(key, "mapping key"), value_field(value, f"mapping[{key!r}]"))
        if not fields:
            return self._constant(None)
        return self._multi_set(fields)

    def _multi_set(self, fields: Sequence[bytes | str | int]) -> Any:
        """multi_set of keys and values already checked, flattened (at least one pair)."""
        return self._call(_encode("multi_set", tuple(fields)), self._replies.multi_set, True)

    def multi_del(self, keys: Iterable[Key]) -> Any:
        """Remove keys; how many existed. Not resent once written."""
        fields = key_list(keys)
        if not fields:
            return self._constant(0)
        return self._multi_del(fields)

    def _multi_del(self, fields: Sequence[bytes | str]) -> Any:
        """multi_del of keys already checked (at least one)."""
        return self._call(_encode("multi_del", tuple(fields)), self._replies.multi_del, False)

    def dbsize(self) -> Any:
        """The number of keys."""
        return self._call(_DBSIZE, self._replies.dbsize, True)

    def ping(self) -> Any:
        """True once the server answers."""
        return self._call(_PING, self._replies.ping, True)

    def echo(self, message: Value) -> Any:
        """The message, sent back by the server."""
        return self._call(_encode("echo", (value_field(message, "message"),)), self._replies.echo, True)

    def info(self) -> Any:
        """The server's information fields."""
        return self._call(_INFO, self._replies.info, True)

    def flushdb(self) -> Any:
        """Remove every key."""
        return self._call(_FLUSHDB, self._replies.flushdb, True)

    def execute_command(self, command: str, *args: Value) -> Any:
        """The same as execute (command, args)."""
        if command.__class__ is not str:
            raise _type_error("command", command, "str")
        fields = tuple(value_field(a, f"args[{i}]") for i, a in enumerate(args))
        name = command.lower()
        return self._call(_encode(command, fields), self._replies.raw(name), name in SAFE_COMMANDS)


_DBSIZE = _encode("dbsize", ())
_PING = _encode("ping", ())
_INFO = _encode("info", ())
_FLUSHDB = _encode("flushdb", ())
