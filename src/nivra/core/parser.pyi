from typing import final

from typing_extensions import Buffer as _BytesLike

class ProtocolError(ConnectionError):
    offset: int | None

@final
class Buffer:
    def __init__(self) -> None: ...

@final
class Parser:
    def __init__(self) -> None: ...

@final
class Reader:
    def __init__(self) -> None: ...
    def feed(self, data: _BytesLike, /) -> None: ...
    def get(self) -> list[bytes] | None: ...
    def clear(self) -> None: ...

__native_sizes__: dict[str, int]
