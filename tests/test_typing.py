"""Type checking: the command-line client and the example session pass
`mypy --strict`, and the installed stubs of the native modules agree with the
modules themselves (names, parameters, defaults)."""

from __future__ import annotations

import importlib.util
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("mypy")

ROOT = Path(__file__).resolve().parent.parent
TIMEOUT = 300.0


def run(args: list[str], cwd: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, capture_output=True, text=True, timeout=TIMEOUT)


def test_cli_and_examples_pass_mypy_strict(tmp_path):
    result = run(
        [
            "mypy",
            "--strict",
            "--cache-dir",
            str(tmp_path),
            "src/nivra/cli.py",
            "examples/tour.py",
            "examples/sharded.py",
            "examples/web_service.py",
            "src/nivra/client.py",
            "src/nivra/link.py",
            "src/nivra/typed_commands.py",
            "src/nivra/replies.py",
            "src/nivra/client_url.py",
            "src/nivra/batch.py",
            "src/nivra/errors.py",
            "src/nivra/sharded.py",
            "src/nivra/shard_node.py",
            "src/nivra/placement.py",
        ],
        cwd=ROOT,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_installed_stubs_match_the_modules(tmp_path):
    # Run away from the source tree: what is checked is what was installed.
    modules = [
        "nivra.asyncio.connection",
        "nivra.core.encode",
        "nivra.core.response",
        "nivra.core.parser",
        "nivra.core.rendezvous",
        "nivra.client",
        "nivra.errors",
        "nivra.sharded",
        "nivra.placement",
    ]
    if importlib.util.find_spec("nivra._testing") is not None:  # not in a wheel
        modules.append("nivra._testing")
    result = run(["mypy.stubtest", *modules], cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


# Lines marked "# error" must be reported by mypy, all others must pass.
POOL_USE = """\
from nivra import Connection, ConnectionPool

ConnectionPool(max_connections=4, host="127.0.0.1", port=7036, password=None)
ConnectionPool(socket_keepalive=True, socket_keepalive_options={6: 1}, socket_recv_size=4096)
ConnectionPool(prot=7036)  # error
ConnectionPool(port="7036")  # error
ConnectionPool(max_connections=2, hots="127.0.0.1")  # error
Connection(prot=7036)  # error
"""


def test_stubs_catch_misspelt_and_mistyped_pool_arguments(tmp_path):
    (tmp_path / "use.py").write_text(POOL_USE)
    result = run(["mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), "use.py"], cwd=tmp_path)
    reported = {
        int(line.split(":")[1])
        for line in result.stdout.splitlines()
        if line.startswith("use.py:") and ": error:" in line
    }
    expected = {number for number, line in enumerate(POOL_USE.splitlines(), 1) if line.endswith("# error")}
    assert reported == expected, result.stdout


STUBS = sorted((ROOT / "src" / "nivra").rglob("*.pyi"))


def documented(stub: Path):
    """(name, docstring, parameter names) of the module, and of every public
    class and function of a stub (dunder methods such as __init__ count)."""
    import ast

    tree = ast.parse(stub.read_text())
    yield stub.name, ast.get_docstring(tree), []

    def walk(body, prefix):
        for node in body:
            if isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
                yield f"{prefix}{node.name}", ast.get_docstring(node), []
                yield from walk(node.body, f"{prefix}{node.name}.")
            elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
                if node.name.startswith("_") and not node.name.endswith("__"):
                    continue
                arguments = node.args
                names = [a.arg for a in [*arguments.posonlyargs, *arguments.args, *arguments.kwonlyargs]]
                names += [a.arg for a in (arguments.vararg, arguments.kwarg) if a is not None]
                yield f"{prefix}{node.name}", ast.get_docstring(node), [n for n in names if n not in ("self", "cls")]

    yield from walk(tree.body, "")


@pytest.mark.parametrize("stub", [s for s in STUBS if not s.name.startswith("_")], ids=lambda s: s.name)
def test_every_public_name_and_parameter_of_the_stubs_is_documented(stub):
    missing = []
    for name, docstring, parameters in documented(stub):
        if not docstring:
            missing.append(f"{name}: no docstring")
            continue
        missing += [f"{name}: parameter {p} not described" for p in parameters if p not in docstring]
    assert not missing, missing
