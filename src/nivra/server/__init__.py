"""Reference key-value server speaking the nivra protocol.

In memory, one event loop, loopback by default. In-process use::

    async with nivra.server.start(port=0) as server:   # or: server = await start(...)
        ...  connect to server.host, server.port ...

From the shell: ``python -m nivra.server --help``.
"""

# The public names are listed once, in listener.__all__.
from .listener import *  # noqa: F403
from .listener import __all__  # noqa: F401
