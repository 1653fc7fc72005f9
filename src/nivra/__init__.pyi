from nivra.asyncio.connection import Connection as Connection, ConnectionPool as ConnectionPool
from nivra.core.encode import encode_command as encode_command
from nivra.core.parser import ProtocolError as ProtocolError, Reader as Reader
from nivra.client import Client as Client, Pipeline as Pipeline
from nivra.sharded import ShardedClient as ShardedClient
from nivra.errors import (
    AuthenticationError as AuthenticationError,
    BackpressureError as BackpressureError,
    ConnectionError as ConnectionError,
    NivraError as NivraError,
    ResponseError as ResponseError,
    TimeoutError as TimeoutError,
)

__version__: str
__all__ = [
    "Connection",
    "ConnectionPool",
    "encode_command",
    "Reader",
    "ProtocolError",
    "Client",
    "Pipeline",
    "ShardedClient",
    "NivraError",
    "ConnectionError",
    "TimeoutError",
    "AuthenticationError",
    "BackpressureError",
    "ResponseError",
    "__version__",
]
