from nivra.asyncio.connection import Connection as Connection, ConnectionPool as ConnectionPool
from nivra.core.encode import encode_command as encode_command
from nivra.core.parser import ProtocolError as ProtocolError, Reader as Reader
from nivra.core.response import ResponseError as ResponseError

__version__: str
__all__ = [
    "Connection",
    "ConnectionPool",
    "encode_command",
    "Reader",
    "ProtocolError",
    "ResponseError",
    "__version__",
]
