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
    code = (
        "import sys, nivra\n"
        "print(sorted(m for m in sys.modules if m.startswith('nivra.')))\n"
        "nivra.Connection\n"
        "print('nivra.asyncio.connection' in sys.modules)\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["[]", "True"]
    assert result.stderr == ""


def test_stub_lists_the_same_names():
    stub = Path(nivra.__file__).with_suffix(".pyi")
    tree = ast.parse(stub.read_text())
    listed = next(node.value for node in tree.body if isinstance(node, ast.Assign) and node.targets[0].id == "__all__")
    imported = {alias.asname for node in tree.body if isinstance(node, ast.ImportFrom) for alias in node.names}
    assert ast.literal_eval(listed) == nivra.__all__
    assert imported == set(HOMES)


@pytest.mark.skipif(not os.environ.get("NIVRA_INSTALLED_WHEEL"), reason="checks an installed wheel (make test-wheel)")
def test_installed_wheel_holds_the_library_only():
    from importlib import metadata

    files = [str(path) for path in metadata.files("nivra") or []]
    assert any(path.startswith("nivra/client.py") for path in files)
    assert not [path for path in files if "_testing" in path or "demo" in path]
    info = metadata.metadata("nivra")
    assert info["Requires-Python"] == ">=3.11" and info["Version"] == nivra.__version__
    assert "License :: OSI Approved :: MIT License" in info.get_all("Classifier")
    assert info["License"] == "MIT"


def test_sdist_holds_what_building_and_testing_need_and_no_bench_snapshot(tmp_path):
    build = pytest.importorskip("scikit_build_core.build", reason="scikit-build-core is not installed")
    root = Path(__file__).resolve().parent.parent
    if not (root / "pyproject.toml").is_file():
        pytest.skip("needs the source tree")
    import tarfile

    previous = os.getcwd()
    os.chdir(root)
    try:
        name = build.build_sdist(str(tmp_path))
    finally:
        os.chdir(previous)
    with tarfile.open(tmp_path / name) as archive:
        files = {member.name.split("/", 1)[1] for member in archive.getmembers() if "/" in member.name}
    assert {
        "pyproject.toml",
        "CMakeLists.txt",
        "README.md",
        "LICENSE",
        "CHANGELOG.md",
        "native/testing/testing.cpp",
        "native/testing/_testing.pyi",
        "src/nivra/client.py",
        "tests/conftest.py",
        "examples/web_service.py",
    } <= files
    assert not [f for f in files if f.startswith("bench/") and f.endswith((".png", ".json", ".md"))]
    assert not [f for f in files if f.startswith(("build/", ".venv"))]
