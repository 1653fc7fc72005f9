import asyncio
import threading
from typing import Any, TypedDict, Unpack

from nivra.core.parser import Reader

# What a command argument may be: bytes as they are, str as UTF-8, int as its
# decimal text.
_Argument = bytes | str | int

class Connection:
    pid: int
    host: str | None
    port: int
    password: str | None
    socket_keepalive: bool
    socket_keepalive_options: dict[int, int | bytes]
    socket_recv_size: int
    parser: Reader
    reader: asyncio.StreamReader | None
    writer: asyncio.StreamWriter | None
    next_response: list[bytes] | None
    replies_owed: int

    def __init__(
        self,
        host: str | None = "localhost",
        port: int = 7036,
        password: str | None = None,
        socket_keepalive: bool = False,
        socket_keepalive_options: dict[int, int | bytes] | None = None,
        socket_recv_size: int = 65536,
    ) -> None: ...
    def __del__(self) -> None: ...
    def is_connected(self) -> bool: ...
    async def connect(self) -> None: ...
    async def disconnect(self) -> None: ...
    async def in_use(self) -> bool: ...
    async def send_command(self, cmd: str, args: tuple[_Argument, ...]) -> None: ...
    async def read_response(self) -> list[bytes]: ...
    async def read_from_socket(self, wait: bool) -> bool: ...

# The keyword arguments a pool passes on to each Connection it makes.
class _ConnectionKwargs(TypedDict, total=False):
    host: str | None
    port: int
    password: str | None
    socket_keepalive: bool
    socket_keepalive_options: dict[int, int | bytes] | None
    socket_recv_size: int

class ConnectionPool:
    pid: int
    max_connections: int
    connection_kwargs: dict[str, Any]
    fork_lock: threading.Lock
    created_connections: int
    available_connections: list[Connection]
    in_use_connections: set[Connection]
    lock: asyncio.Lock

    def __init__(self, max_connections: int = 0, **connection_kwargs: Unpack[_ConnectionKwargs]) -> None: ...
    def reset(self) -> None: ...
    def checkpid(self) -> None: ...
    def owns_connection(self, connection: Connection) -> bool: ...
    def make_connection(self) -> Connection: ...
    async def get_connection(self) -> Connection: ...
    async def release(self, connection: Connection) -> None: ...
    async def disconnect(self) -> None: ...
