"""Client options from a URL.

``nivra://[:password@]host[:port][?option=value&...]``, ``nivras://`` (TLS)
and ``nivra+unix://[:password@]/path/to/socket[?...]``. Options:
connections, connect_timeout, command_timeout, max_pending, max_backlog,
retries, retry_backoff, close_timeout, idle_timeout, max_lifetime,
health_check_interval, decode_responses, password_file. Characters of the
password that a URL reserves (``/ ? # @ :`` and ``%``) are percent-encoded
(``p%2Fss`` for ``p/ss``). Error messages never repeat the URL, which may
hold a password, and chain no error that does.
"""

from __future__ import annotations

from typing import Any
from urllib.parse import SplitResult, parse_qsl, unquote, urlsplit

from .redact import masked_repr

__all__ = ["parse_url"]

_INTEGERS = ("connections", "max_pending", "max_backlog", "retries")
_NUMBERS = (
    "connect_timeout",
    "command_timeout",
    "retry_backoff",
    "close_timeout",
    "idle_timeout",
    "max_lifetime",
    "health_check_interval",
)
_OPTIONAL = ("connect_timeout", "command_timeout", "idle_timeout", "max_lifetime", "health_check_interval")
_FLAGS = ("decode_responses",)
_TEXTS = ("password_file",)
_TRUE, _FALSE = ("1", "true", "yes", "on"), ("0", "false", "no", "off")
# What urlsplit strips from the start of a URL.
_STRIPPED = "".join(map(chr, range(33)))
_SCHEMES = "nivra://, nivras:// or nivra+unix://"
_ENCODE = "reserved characters in a password (/ ? # @ :) must be percent-encoded, as %2F %3F %23 %40 %3A"


def _option(name: str, text: str) -> Any:
    if name in _OPTIONAL and text.lower() in ("", "none"):
        return None
    if name in _INTEGERS or name in _NUMBERS:
        try:
            return int(text) if name in _INTEGERS else float(text)
        except ValueError:
            pass
        # Raised here, not in the handler: the parser's error quotes the text.
        raise ValueError(f"URL option {name} must be a number, got {masked_repr(text)}")
    if name in _FLAGS:
        if text.lower() in _TRUE:
            return True
        if text.lower() in _FALSE:
            return False
        raise ValueError(f"URL option {name} must be true or false, got {masked_repr(text)}")
    return text


def _split(url: str) -> SplitResult:
    """urlsplit, whose errors may quote the whole netloc, password included."""
    try:
        return urlsplit(url)
    except ValueError as error:
        ipv6 = "IPv6" in str(error)
    # Raised outside the handler so that no chained error repeats the URL.
    if ipv6:
        raise ValueError("the URL's [address] is malformed")
    raise ValueError(f"the URL holds characters that are not allowed in it; {_ENCODE}")


def _port(parts: SplitResult) -> int | None:
    try:
        return parts.port
    except ValueError:
        pass
    raise ValueError("the URL's port is not a number from 0 to 65535")


def parse_url(url: str) -> dict[str, Any]:
    """Client keyword arguments from ``url``."""
    if not isinstance(url, str):
        raise TypeError(f"url must be str, not {type(url).__name__}")
    parts = _split(url)
    scheme = parts.scheme.lower()
    after = url.lstrip(_STRIPPED)[len(scheme) : len(scheme) + 3]  # what follows the scheme's name
    if scheme not in ("nivra", "nivras", "nivra+unix"):
        named = f", got {scheme!r}" if after == "://" else ""
        raise ValueError(f"URL scheme must be {_SCHEMES}{named}")
    if after != "://":
        raise ValueError(f"a URL starts with {_SCHEMES}, two slashes after the colon")
    if "@" in parts.path or "@" in parts.query or "@" in parts.fragment:
        # A password holding "/", "?" or "#" ends the host part early.
        raise ValueError(f"the URL has an '@' after its host; {_ENCODE}")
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
        port = _port(parts)
        if parts.hostname:
            options["host"] = parts.hostname
        if port is not None:
            options["port"] = port
        if scheme == "nivras":
            options["ssl"] = True
    known = (*_INTEGERS, *_NUMBERS, *_FLAGS, *_TEXTS)
    for name, text in parse_qsl(parts.query, keep_blank_values=True, strict_parsing=False):
        if name not in known:
            raise ValueError(f"unknown URL option {masked_repr(name)} (known: {', '.join(known)})")
        options[name] = _option(name, text)
    return options
