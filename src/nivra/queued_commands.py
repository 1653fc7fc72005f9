"""The typed commands as a pipeline queues them.

A pipeline's commands are the client's own methods (one body, in
typed_commands) with the pipeline's wording in their docstrings, so that
``help(Pipeline.get)`` says what the call does there. Each is a copy of the
client's function object sharing its code: no extra call on the way.
"""

from __future__ import annotations

import types
from typing import Any

from .typed_commands import Commands

__all__ = ["QueuedCommands"]

# Command -> what queueing it does.
_WORDING = {
    "get": "Queue a get of key.",
    "set": "Queue a set of key to value.",
    "delete": "Queue a delete of key.",
    "exists": "Queue an exists of key.",
    "incr": "Queue an incr of key by amount (a pipeline holding one is never resent).",
    "multi_get": "Queue a multi_get of keys.",
    "multi_set": "Queue a multi_set of mapping.",
    "multi_del": "Queue a multi_del of keys.",
    "dbsize": "Queue a dbsize.",
    "ping": "Queue a ping.",
    "echo": "Queue an echo of message.",
    "info": "Queue an info.",
    "flushdb": "Queue a flushdb.",
    "execute_command": "Queue any command with its args.",
}


def _reworded(function: Any, owner: str, doc: str) -> Any:
    copy = types.FunctionType(
        function.__code__, function.__globals__, function.__name__, function.__defaults__, function.__closure__
    )
    copy.__kwdefaults__ = function.__kwdefaults__
    copy.__annotations__ = dict(function.__annotations__)
    copy.__module__ = function.__module__
    copy.__qualname__ = f"{owner}.{function.__name__}"
    copy.__doc__ = doc
    return copy


class QueuedCommands(Commands):
    """The typed commands of a pipeline: each queues its command and returns the pipeline."""

    __slots__ = ()


for _name, _doc in _WORDING.items():
    setattr(QueuedCommands, _name, _reworded(getattr(Commands, _name), "QueuedCommands", _doc))
del _name, _doc
