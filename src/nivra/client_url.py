"""Client options from a URL.

``nivra://[:password@]host[:port][?option=value&...]``, ``nivras://`` (TLS)
and ``nivra+unix://[:password@]/path/to/socket[?...]``. Options:
connections, connect_timeout, command_timeout, max_pending, max_backlog,
retries, retry_backoff, close_timeout, idle_timeout, max_lifetime,
health_check_interval, decode_responses, password_file. Error messages
never repeat the URL, which may hold a password.
"""

from __future__ import annotations

from typing import Any
from urllib.parse import parse_qsl, unquote, urlsplit

__all__ = ["parse_url"]

_INTEGERS = ("connections", "max_pending", "max_backlog", "retries")
_NUMBERS = ("connect_timeout", "command_timeout", "retry_backoff", "close_timeout", "idle_timeout",
            "max_lifetime", "health_check_interval")
_OPTIONAL = ("connect_timeout", "command_timeout", "idle_timeout", "max_lifetime", "health_check_interval")
_FLAGS = ("decode_responses",)
_TEXTS = ("password_file",)
_TRUE, _FALSE = ("1", "true", "yes", "on"), ("0", "false", "no", "off")


def _option(name: str, text: str) -> Any:
    try:
        if name in _OPTIONAL and text.lower() in ("", "none"):
            return None
        if name in _INTEGERS:
            return int(text)
        if name in _NUMBERS:
            return float(text)
    except ValueError:
        raise ValueError(f"URL option {name} must be a number, got {text!r}") from None
    if name in _FLAGS:
        if text.lower() in _TRUE:
            return True
        if text.lower() in _FALSE:
            return False
        raise ValueError(f"URL option {name} must be true or false, got {text!r}")
    return text


def parse_url(url: str) -> dict[str, Any]:
    """Client keyword arguments from ``url``."""
    if not isinstance(url, str):
        raise TypeError(f"url must be str, not {type(url).__name__}")
    parts = urlsplit(url)
    scheme = parts.scheme.lower()
    if scheme not in ("nivra", "nivras", "nivra+unix"):
        raise ValueError(f"URL scheme must be nivra://, nivras:// or nivra+unix://, got {scheme!r}")
    options: dict[str, Any] = {}
    if parts.username:
        raise ValueError("a URL carries a password only (nivra://:password@host), not a user name")
    if parts.password is not None:
        options["password"] = unquote(parts.password)
    if scheme == "nivra+unix":
        path = unquote(parts.path)
        if not path:
            raise ValueError("a nivra+unix:// URL needs a socket path")
        options["unix_socket"] = path
    else:
        if parts.path not in ("", "/"):
            raise ValueError("a nivra:// URL has no path")
        try:
            port = parts.port
        except ValueError:
            raise ValueError("the URL's port is not a number from 0 to 65535") from None
        if parts.hostname:
            options["host"] = parts.hostname
        if port is not None:
            options["port"] = port
        if scheme == "nivras":
            options["ssl"] = True
    known = (*_INTEGERS, *_NUMBERS, *_FLAGS, *_TEXTS)
    for name, text in parse_qsl(parts.query, keep_blank_values=True, strict_parsing=False):
        if name not in known:
            raise ValueError(f"unknown URL option {name!r} (known: {', '.join(known)})")
        options[name] = _option(name, text)
    return options
