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
                  "src/nivra/cli.py", "src/nivra/demo.py", "src/nivra/client.py", "src/nivra/link.py",
                  "src/nivra/typed_commands.py", "src/nivra/replies.py", "src/nivra/client_url.py",
                  "src/nivra/errors.py"], cwd=ROOT)
    assert result.returncode == 0, result.stdout + result.stderr


def test_installed_stubs_match_the_modules(tmp_path):
    # Run away from the source tree: what is checked is what was installed.
    modules = ["nivra.asyncio.connection", "nivra._testing", "nivra.core.encode",
               "nivra.core.response", "nivra.core.parser", "nivra.client", "nivra.errors"]
    result = run(["mypy.stubtest", *modules], cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
