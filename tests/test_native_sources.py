"""Static checks of the native sources: what must not compile, and the lint
that keeps private CPython symbols out."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
COMPILER = shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")


def compile_errors(source: str) -> str | None:
    """None when source compiles, else the compiler's messages."""
    command = [
        COMPILER,
        "-std=c++20",
        "-fsyntax-only",
        "-x",
        "c++",
        "-",
        f"-I{ROOT / 'native'}",
        f"-I{sysconfig.get_paths()['include']}",
    ]
    # The compiler is not under test: no sanitizer runtime preloaded into it
    # (make sanitize runs the suite with one).
    sanitizer = ("LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS")
    environment = {k: v for k, v in os.environ.items() if k not in sanitizer}
    done = subprocess.run(command, input=source, capture_output=True, text=True, timeout=120, env=environment)
    return None if done.returncode == 0 else done.stderr


@pytest.mark.skipif(COMPILER is None, reason="no C++ compiler")
@pytest.mark.parametrize(
    "parameters, required, ok",
    [(8, 8, True), (9, 0, False), (2, 3, False)],
    ids=["eight", "nine", "more-required-than-given"],
)
def test_a_signature_beyond_its_limits_does_not_compile(parameters, required, ok):
    names = ", ".join(f'"p{i}"' for i in range(parameters))
    source = f'#include "runtime/arguments.hpp"\nnivra::Signature g{{"f", {{{names}}}, {required}}};\n'
    errors = compile_errors(source)
    if ok:
        assert errors is None
    else:
        assert errors is not None and "a Signature" in errors  # refused by its own check


def lint(tree: Path) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, str(ROOT / ".ci" / "lint-native"), str(tree)], capture_output=True, text=True, timeout=60
    )


@pytest.mark.parametrize(
    "line, ok",
    [
        ("PyObject* found = PyObject_GetAttr(type, name);", True),
        ("PyObject* found = _PyType_Lookup(type, name);", False),
        ("if (_Py_IsImmortal(o)) return;", False),
        ("Object value = get_attr(reader, n._buffer);", True),
    ],
)
def test_lint_refuses_private_cpython_symbols(tmp_path, line, ok):
    native = tmp_path / "native"
    native.mkdir()
    (native / "file.cpp").write_text(f"void f() {{\n  {line}\n}}\n")
    done = lint(native)
    assert (done.returncode == 0) is ok, done.stderr
    if not ok:
        assert "native/file.cpp:2: private CPython symbol" in done.stderr


def test_lint_passes_on_the_sources():
    done = lint(ROOT / "native")
    assert done.returncode == 0, done.stderr


@pytest.mark.skipif(COMPILER is None, reason="no C++ compiler")
def test_the_native_wire_constants_equal_the_python_ones():
    from nivra import wire

    checks = [
        f"static_assert(nivra::wire::kDefaultPort == {wire.DEFAULT_PORT});",
        f'static_assert(std::string_view(NIVRA_STRINGIFY(NIVRA_DEFAULT_PORT)) == "{wire.DEFAULT_PORT}");',
        f'static_assert(nivra::wire::kOk == "{wire.OK.decode()}");',
        f'static_assert(nivra::wire::kNotFound == "{wire.NOT_FOUND.decode()}");',
        f'static_assert(nivra::wire::kPasswordAccepted == "{wire.OK_REPLY[0].decode()}");',
        f"static_assert(std::size(nivra::wire::kFailures) == {len(wire.FAILURES)});",
    ]
    checks += [
        f'static_assert(nivra::wire::kFailures[{i}] == "{word.decode()}");' for i, word in enumerate(wire.FAILURES)
    ]
    errors = compile_errors('#include <iterator>\n#include "core/wire.hpp"\n' + "\n".join(checks) + "\n")
    assert errors is None, errors
