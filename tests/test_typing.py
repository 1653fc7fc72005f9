"""Type checking: the command-line client and the example session pass
`mypy --strict`, and the installed stubs of the native modules agree with the
modules themselves (names, parameters, defaults)."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("mypy")

ROOT = Path(__file__).resolve().parent.parent
TIMEOUT = 300.0


def run(args: list[str], cwd: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, capture_output=True, text=True,
                          timeout=TIMEOUT)


def test_cli_and_example_session_pass_mypy_strict(tmp_path):
    result = run(["mypy", "--strict", "--cache-dir", str(tmp_path),
                  "src/nivra/cli.py", "src/nivra/demo.py"], cwd=ROOT)
    assert result.returncode == 0, result.stdout + result.stderr


def test_installed_stubs_match_the_modules(tmp_path):
    # Run away from the source tree: what is checked is what was installed.
    modules = ["nivra.asyncio.connection", "nivra._testing", "nivra.core.encode",
               "nivra.core.response", "nivra.core.parser"]
    result = run(["mypy.stubtest", *modules], cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


# Lines marked "# error" must be reported by mypy, all others must pass.
POOL_USE = '''\
from nivra import Connection, ConnectionPool

ConnectionPool(max_connections=4, host="127.0.0.1", port=7036, password=None)
ConnectionPool(socket_keepalive=True, socket_keepalive_options={6: 1}, socket_recv_size=4096)
ConnectionPool(prot=7036)  # error
ConnectionPool(port="7036")  # error
ConnectionPool(max_connections=2, hots="127.0.0.1")  # error
Connection(prot=7036)  # error
'''


def test_stubs_catch_misspelt_and_mistyped_pool_arguments(tmp_path):
    (tmp_path / "use.py").write_text(POOL_USE)
    result = run(["mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), "use.py"], cwd=tmp_path)
    reported = {int(line.split(":")[1]) for line in result.stdout.splitlines()
                if line.startswith("use.py:") and ": error:" in line}
    expected = {number for number, line in enumerate(POOL_USE.splitlines(), 1) if line.endswith("# error")}
    assert reported == expected, result.stdout
