from nivra.asyncio.connection import Connection as Connection
from nivra.asyncio.connection import ConnectionPool as ConnectionPool
from nivra.client import Client as Client
from nivra.client import Pipeline as Pipeline
from nivra.core.encode import encode_command as encode_command
from nivra.core.parser import ProtocolError as ProtocolError
from nivra.core.parser import Reader as Reader
from nivra.errors import AuthenticationError as AuthenticationError
from nivra.errors import BackpressureError as BackpressureError
from nivra.errors import ConnectionError as ConnectionError
from nivra.errors import NivraError as NivraError
from nivra.errors import ResponseError as ResponseError
from nivra.errors import TimeoutError as TimeoutError
from nivra.sharded import ShardedClient as ShardedClient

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
