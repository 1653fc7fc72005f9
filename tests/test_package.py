"""The package top: the public names, loaded on first use."""

import ast
import importlib
import os
import subprocess
import sys
from pathlib import Path

import pytest

import nivra

# Public name -> the module that defines it, as the package declares them.
HOMES = nivra._EXPORTS


@pytest.mark.parametrize("name, home", HOMES.items())
def test_public_name_is_the_object_of_its_module(name, home):
    assert getattr(nivra, name) is getattr(importlib.import_module(home), name)
    assert name in nivra.__all__
    assert name in dir(nivra)


def test_the_client_classes_are_exported():
    assert {"Connection", "ConnectionPool", "encode_command"} <= set(nivra.__all__)


def test_from_import_and_star_import():
    namespace: dict[str, object] = {}
    exec("from nivra import Connection, ConnectionPool\nfrom nivra import *", namespace)
    assert namespace["Connection"] is nivra.Connection
    assert set(nivra.__all__) <= set(namespace)


def test_unknown_name_raises_attribute_error():
    with pytest.raises(AttributeError, match="module 'nivra' has no attribute 'Conection'"):
        nivra.Conection  # noqa: B018


def test_import_nivra_loads_no_native_module():
    code = ("import sys, nivra\n"
            "print(sorted(m for m in sys.modules if m.startswith('nivra.')))\n"
            "nivra.Connection\n"
            "print('nivra.asyncio.connection' in sys.modules)\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["[]", "True"]
    assert result.stderr == ""


def test_stub_lists_the_same_names():
    stub = Path(nivra.__file__).with_suffix(".pyi")
    tree = ast.parse(stub.read_text())
    listed = next(node.value for node in tree.body
                  if isinstance(node, ast.Assign) and node.targets[0].id == "__all__")
    imported = {alias.asname for node in tree.body if isinstance(node, ast.ImportFrom)
                for alias in node.names}
    assert ast.literal_eval(listed) == nivra.__all__
    assert imported == set(HOMES)


@pytest.mark.skipif(not os.environ.get("NIVRA_INSTALLED_WHEEL"),
                    reason="checks an installed wheel (make test-wheel)")
def test_installed_wheel_holds_the_library_only():
    from importlib import metadata

    files = [str(path) for path in metadata.files("nivra") or []]
    assert any(path.startswith("nivra/client.py") for path in files)
    assert not [path for path in files if "_testing" in path or "demo" in path]
    info = metadata.metadata("nivra")
    assert info["Requires-Python"] == ">=3.11" and info["Version"] == nivra.__version__
    assert "License :: OSI Approved :: MIT License" in info.get_all("Classifier")
    assert info["License"] == "MIT"
