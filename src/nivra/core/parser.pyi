from typing import ClassVar, final

from typing_extensions import Buffer as _BytesLike, CapsuleType

class ProtocolError(ConnectionError):
    offset: int | None

@final
class Buffer:
    __native_methods__: ClassVar[CapsuleType]
    def __init__(self) -> None: ...

@final
class Parser:
    __native_methods__: ClassVar[CapsuleType]
    def __init__(self) -> None: ...

@final
class Reader:
    __native_methods__: ClassVar[CapsuleType]
    def __init__(self) -> None: ...
    def feed(self, data: _BytesLike, /) -> None: ...
    def get(self) -> list[bytes] | None: ...
    def clear(self) -> None: ...

__native_sizes__: dict[str, int]
