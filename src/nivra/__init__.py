"""nivra: a fast asynchronous client for a length-prefixed key-value server."""

__version__ = "0.1.0"
