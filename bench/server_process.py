"""The reference server in a child process, so that its CPU time stays out of
the client's figures."""

import contextlib
import importlib.util
import os
import re
import subprocess
import sys


@contextlib.contextmanager
def server_process(*extra_args):
    """Yields (host, port) of a reference server running in a subprocess, on
    uvloop when it is installed: on the plain asyncio loop the server spends
    about as much CPU per request as the client at 100 concurrent callers and
    could become the bottleneck of a client benchmark."""
    if "--uvloop" not in extra_args and importlib.util.find_spec("uvloop") is not None:
        extra_args = (*extra_args, "--uvloop")
    with server_process_info(*extra_args) as (host, port, _):
        yield host, port


@contextlib.contextmanager
def server_process_info(*extra_args, module="nivra.server", pythonpath=None):
    """Yields (host, port, pid) of a server run as ``python -m module``, with
    ``pythonpath`` put in front of the import path when given."""
    env = dict(os.environ)
    if pythonpath is not None:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(pythonpath), env.get("PYTHONPATH")]))
    process = subprocess.Popen(
        [sys.executable, "-m", module, "--host", "127.0.0.1", "--port", "0", *extra_args],
        stdout=subprocess.PIPE,
        text=True,
        env=env,
    )
    try:
        line = process.stdout.readline()
        match = re.search(r"listening on ([\d.]+):(\d+)", line)
        if match is None:
            raise RuntimeError(f"{module} did not start: {line!r}")
        yield match.group(1), int(match.group(2)), process.pid
    finally:
        process.terminate()
        process.wait(30)
