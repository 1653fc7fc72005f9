"""Warnings that could come in floods, logged at most once a second per subject.

A server that is down fails every request that tries to connect to it; one
log line per failure would bury everything else. ``LogLimit.warning`` logs
the first message about a subject (an address) and drops the similar ones
that follow within ``interval`` seconds; the next one it logs says how many
were dropped.
"""

from __future__ import annotations

import logging
import time
from collections.abc import Hashable

__all__ = ["LogLimit"]

# Looked up at each call, so that tests can stand in a clock of their own.
monotonic = time.monotonic


class LogLimit:
    """At most one warning per ``interval`` seconds per subject."""

    def __init__(self, logger: logging.Logger, interval: float = 1.0) -> None:
        self.logger = logger
        self.interval = interval
        # subject -> [when its last warning was logged, warnings dropped since]
        self.last: dict[Hashable, list[float]] = {}

    def warning(self, subject: Hashable, message: str) -> None:
        now = monotonic()
        last = self.last.get(subject)
        if last is not None and now - last[0] < self.interval:
            last[1] += 1
            return
        if last is not None and last[1]:
            message = f"{message} ({int(last[1])} similar messages suppressed)"
        self.last[subject] = [now, 0]
        self.logger.warning("%s", message)
