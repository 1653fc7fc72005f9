import asyncio
from collections import deque
from collections.abc import Callable
from typing import Any, final

from nivra.core.parser import Reader

class LinkCore:
    reader: Reader
    pending: deque[Any]
    backlog: deque[Any]
    out: list[bytes]
    batch: Any
    preamble: str | None
    owner: Any
    keep: Any
    transport: asyncio.Transport | None
    loop: asyncio.AbstractEventLoop
    max_pending: int
    future_class: type[asyncio.Future[Any]] | None
    requests: int
    answered: int
    discarded: int
    writes: int
    bytes_in: int
    bytes_out: int
    last_read_replies: int
    heard: bool
    flushing: bool
    on_idle: bool
    timed: bool
    checks_health: bool
    loop_thread_id: bool
    def data_received(self, data: bytes | memoryview, /) -> None: ...
    def _received_into(self, buffer: memoryview, nbytes: int, /) -> None: ...
    def submit(self, entry: tuple[Any, Any, bytes, bool, int, float], /) -> None: ...
    def call(self, packet: bytes, convert: Any, safe: bool, /) -> asyncio.Future[Any]: ...
    def request(self, packet: bytes, convert: Any, safe: bool, owner: Any, /) -> asyncio.Future[Any] | None: ...

def configure(batch_type: type, /) -> None: ...
def set_observed(flag: bool, /) -> None: ...
def skip_replies(reader: Reader, reply: bytes, limit: int, /) -> int: ...

VALUE: int
TEXT: int
DONE: int
FLAG: int

@final
class Convert:
    """A converter of a common reply; any other reply goes to fallback."""
    def __new__(cls, kind: int, fallback: Callable[[list[bytes]], Any]) -> Convert: ...
    @property
    def fallback(self) -> Callable[[list[bytes]], Any]: ...
    def __call__(self, reply: list[bytes], /) -> Any: ...

@final
class CommandQueue:
    """A pipeline's queued commands: packets in one buffer, converters, safety."""
    def __new__(
        cls,
        owner: Any,
        get_convert: Callable[[list[bytes]], Any] | None = None,
        set_convert: Callable[[list[bytes]], Any] | None = None,
    ) -> CommandQueue: ...
    def add(self, packet: bytes, convert: Any, safe: bool, /) -> Any: ...
    def take(self) -> tuple[bytes, list[Any], bool]: ...
    def __len__(self) -> int: ...

@final
class FastCommand:
    """A typed get or set whose common call makes its packet natively."""
    def __new__(cls, function: Callable[..., Any], command: str, queued: bool = False) -> FastCommand: ...
    @property
    def __wrapped__(self) -> Callable[..., Any]: ...
    def __get__(self, instance: Any, owner: type | None = None, /) -> Any: ...
    def __call__(self, *args: Any, **kwargs: Any) -> Any: ...
