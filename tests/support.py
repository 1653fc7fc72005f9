"""Helpers shared by the test modules (``from support import ...``).

``TIMEOUT``                  how long a test waits on the network before failing rather than hanging.
``LOOP``                     the event loop the suite runs on: "asyncio", or "uvloop" with
                             NIVRA_TEST_LOOP=uvloop (conftest installs its policy).
``run(coroutine)``           runs it on a new event loop of the suite, bounded by ``timeout``.
``wait_until(predicate)``    waits, on the running loop, until ``predicate()`` is true; past
                             ``timeout`` the test fails instead of hanging.
``client_for(server)``       a ``nivra.Client`` of a test server, with options.
``frame(*fields)``           one message in the wire framing.
``drain(reader)``            every complete reply a Reader holds now.
``allocation_growth(...)``   the blocks a workload leaves allocated.
``is_coroutine_function(f)`` the standard library's verdict on f.
``make_certificate(dir)``    a throw-away self-signed certificate (the ``certificate`` fixture).
"""

from __future__ import annotations

import asyncio
import gc
import inspect
import os
import shutil
import subprocess
import sys
from collections.abc import Awaitable, Callable
from pathlib import Path
from typing import Any

TIMEOUT = 30.0

LOOP = os.environ.get("NIVRA_TEST_LOOP", "asyncio") or "asyncio"


def run(coroutine: Awaitable[Any], timeout: float = TIMEOUT) -> Any:
    """asyncio.run with a bound, so that a hang fails the test instead."""

    async def bounded() -> Any:
        return await asyncio.wait_for(coroutine, timeout)

    return asyncio.run(bounded())


async def wait_until(predicate: Callable[[], object], timeout: float = TIMEOUT, interval: float = 0.005) -> bool:
    """Return True once ``predicate()`` is true, checking every ``interval``
    seconds; raise TimeoutError (failing the test) past ``timeout``."""
    async with asyncio.timeout(timeout):
        while not predicate():
            await asyncio.sleep(interval)
    return True


def client_for(server: Any, **options: Any) -> Any:
    """A nivra.Client of ``server`` (anything with ``host`` and ``port``)."""
    from nivra import Client

    return Client(server.host, server.port, **options)


def frame(*fields: bytes | str | int) -> bytes:
    """One message in the wire framing (str as UTF-8, int as decimal text)."""
    out = bytearray()
    for field in fields:
        if isinstance(field, int):
            field = str(field)
        if isinstance(field, str):
            field = field.encode()
        out += b"%d\n%s\n" % (len(field), field)
    return bytes(out + b"\n")


def drain(reader: Any) -> list[list[bytes]]:
    """Every complete reply a Reader holds now."""
    replies = []
    while (reply := reader.get()) is not None:
        replies.append(reply)
    return replies


async def allocation_growth(cycles: Callable[[int], Awaitable[object]], warm_up: int, rounds: int) -> int:
    """Blocks left allocated by ``await cycles(rounds)``, after ``await
    cycles(warm_up)`` has filled the interpreter's free lists and caches."""
    await cycles(warm_up)
    gc.collect()
    before = sys.getallocatedblocks()
    await cycles(rounds)
    gc.collect()
    return sys.getallocatedblocks() - before


def is_coroutine_function(function: Any) -> bool:
    """Whether the standard library takes function for a coroutine function:
    inspect's answer where it knows marked functions (3.12 on), else asyncio's."""
    if sys.version_info >= (3, 12):
        return inspect.iscoroutinefunction(function)
    return asyncio.iscoroutinefunction(function)


def make_certificate(directory: Path) -> tuple[str, str]:
    """A throw-away self-signed certificate for localhost and 127.0.0.1 (its
    own CA) in directory, made by the openssl command or the cryptography
    package, whichever is there: (cert file, key file)."""
    cert, key = directory / "cert.pem", directory / "key.pem"
    if shutil.which("openssl") is not None:
        _certificate_by_openssl(cert, key)
    else:
        import pytest

        pytest.importorskip("cryptography", reason="neither openssl nor cryptography is installed")
        _certificate_by_cryptography(cert, key)
    return str(cert), str(key)


def _certificate_by_openssl(cert: Any, key: Any) -> None:
    subprocess.run(
        [
            "openssl",
            "req",
            "-x509",
            "-newkey",
            "ec",
            "-pkeyopt",
            "ec_paramgen_curve:prime256v1",
            "-nodes",
            "-days",
            "1",
            "-subj",
            "/CN=localhost",
            "-keyout",
            str(key),
            "-out",
            str(cert),
            "-addext",
            "subjectAltName=DNS:localhost,IP:127.0.0.1",
        ],
        check=True,
        capture_output=True,
        timeout=TIMEOUT,
    )


def _certificate_by_cryptography(cert: Any, key: Any) -> None:
    import datetime
    import ipaddress

    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    private = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")])
    now = datetime.datetime.now(datetime.UTC)
    certificate = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(private.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(minutes=5))
        .not_valid_after(now + datetime.timedelta(days=1))
        .add_extension(
            x509.SubjectAlternativeName([x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
            critical=False,
        )
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .sign(private, hashes.SHA256())
    )
    key.write_bytes(
        private.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
        )
    )
    cert.write_bytes(certificate.public_bytes(serialization.Encoding.PEM))
