"""The replies of one pipeline, taken as they arrive.

A pipeline is one entry of its connection; its Batch takes as many replies
as it sent commands, over any number of reads, and converts each chunk at
once, so that what stays alive until the end is the results, not the
replies. A batch of commands whose only success is ``[b"ok"]`` (sets, say)
takes its ``[b"ok"]`` replies straight from the reader's bytes, building
nothing, and keeps nothing.
"""

from __future__ import annotations

import asyncio
from collections.abc import Callable
from itertools import islice
from typing import Any

from nivra._link import skip_replies
from nivra.core.parser import Reader

from .errors import ResponseError
from .replies import OK_REPLY
from .wire import OK

__all__ = ["Batch"]

# [b"ok"] as framed on the wire: one block, then the message's end.
_OK_FRAMED = b"%d\n%s\n\n" % (len(OK), OK)


class Batch:
    """``converters`` has one item per command sent; ``constants`` holds the
    results known without asking (index -> value); ``done_only``: every
    command succeeds with [b"ok"] and gives None."""

    __slots__ = ("converters", "constants", "raise_on_error", "done_only", "all_ok", "taken", "results", "error")

    def __init__(
        self,
        converters: list[Callable[[list[bytes]], Any]],
        constants: dict[int, Any],
        raise_on_error: bool,
        done_only: bool,
    ) -> None:
        self.converters = converters
        self.constants = constants
        self.raise_on_error = raise_on_error
        self.done_only = done_only
        self.reset()

    def reset(self) -> None:
        """Forget the replies taken (the pipeline is sent again)."""
        self.all_ok = self.done_only  # every reply so far was [b"ok"]: nothing kept yet
        self.taken = 0
        self.results: list[Any] = []
        self.error: BaseException | None = None

    def take(self, reader: Reader, first: list[bytes] | None = None) -> bool:
        """Take the replies the reader holds, up to the batch's count (after
        ``first``, one already taken); True once all have come."""
        if self.all_ok:
            if first is not None and first == OK_REPLY:
                self.taken += 1
                first = None
            if first is None:
                self.taken += skip_replies(reader, _OK_FRAMED, len(self.converters) - self.taken)
        missing = len(self.converters) - self.taken
        chunk = [] if first is None else [first]
        # get() until it returns None, in one C-level loop.
        chunk += islice(iter(reader.get, None), missing - len(chunk))
        if chunk:
            start = self.taken
            self.taken += len(chunk)
            if not (self.all_ok and chunk.count(OK_REPLY) == len(chunk)):
                if self.all_ok:  # the replies before this chunk were all [b"ok"]
                    self.all_ok = False
                    self.results = [None] * start
                self._convert(chunk, self.converters[start : self.taken])
        return self.taken == len(self.converters)

    def _convert(self, chunk: list[list[bytes]], converters: list[Callable[[list[bytes]], Any]]) -> None:
        try:
            self.results += [convert(reply) for convert, reply in zip(converters, chunk)]
            return
        except Exception:
            pass
        for convert, reply in zip(converters, chunk):  # again, keeping each failure in place
            try:
                self.results.append(convert(reply))
            except Exception as failure:
                self.results.append(failure)
                if self.error is None and (self.raise_on_error or not isinstance(failure, ResponseError)):
                    self.error = failure

    def settle(self, future: asyncio.Future[list[Any]]) -> None:
        """Complete ``future`` with the results (or the error to raise)."""
        if self.error is not None:
            future.set_exception(self.error)
            return
        results = [None] * self.taken if self.all_ok else self.results
        for index in sorted(self.constants):
            results.insert(index, self.constants[index])
        future.set_result(results)
