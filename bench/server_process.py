"""The reference server in a child process, so that its CPU time stays out of
the client's figures."""

import contextlib
import re
import subprocess
import sys


@contextlib.contextmanager
def server_process(*extra_args):
    """Yields (host, port) of a reference server running in a subprocess."""
    process = subprocess.Popen(
        [sys.executable, "-m", "nivra.server", "--host", "127.0.0.1", "--port", "0", *extra_args],
        stdout=subprocess.PIPE, text=True,
    )
    try:
        line = process.stdout.readline()
        match = re.search(r"listening on ([\d.]+):(\d+)", line)
        if match is None:
            raise RuntimeError(f"reference server did not start: {line!r}")
        yield match.group(1), int(match.group(2))
    finally:
        process.terminate()
        process.wait(30)
