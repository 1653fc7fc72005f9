"""Module loading: once per process, the same object on re-import, no second interpreter."""

import ctypes
import gc
import importlib
import importlib.util
import subprocess
import sys
import textwrap
import types

import pytest

NATIVE_MODULES = [
    "nivra.core.encode",
    "nivra.core.parser",
    "nivra.core.response",
    "nivra.core.rendezvous",
    "nivra.asyncio.connection",
]


@pytest.mark.parametrize("name", NATIVE_MODULES)
def test_reimport_yields_the_same_module(name):
    first = importlib.import_module(name)
    del sys.modules[name]
    try:
        again = importlib.import_module(name)
    finally:
        sys.modules[name] = first
    assert again is first


@pytest.mark.parametrize("name", NATIVE_MODULES)
def test_reimport_loses_no_memory(name):
    # Each import of the existing module gets a fresh module-state block from
    # the interpreter; the block it replaces must be freed, not lost.
    def reimport(times):
        first = importlib.import_module(name)
        try:
            for _ in range(times):
                del sys.modules[name]
                importlib.import_module(name)
        finally:
            sys.modules[name] = first

    reimport(50)
    gc.collect()
    before = sys.getallocatedblocks()
    reimport(1000)
    gc.collect()
    assert sys.getallocatedblocks() - before < 300


@pytest.mark.parametrize("name", NATIVE_MODULES)
def test_exec_into_another_module_object_is_refused(name):
    module = importlib.import_module(name)
    api = ctypes.pythonapi
    api.PyModule_GetDef.restype = ctypes.c_void_p
    api.PyModule_GetDef.argtypes = [ctypes.py_object]
    api.PyModule_ExecDef.restype = ctypes.c_int
    api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
    definition = api.PyModule_GetDef(module)
    assert definition
    with pytest.raises(RuntimeError) as info:
        api.PyModule_ExecDef(types.ModuleType(name), definition)
    short = name.rsplit(".", 1)[1]
    assert str(info.value) == (f"Module '{short}' has already been imported. Re-initialisation is not supported.")
    # The executed module still works.
    assert module.__name__ == name


# The interpreters module: _interpreters from 3.13 on, _xxsubinterpreters before.
INTERPRETERS = next((m for m in ("_interpreters", "_xxsubinterpreters") if importlib.util.find_spec(m)), None)


@pytest.mark.skipif(INTERPRETERS is None, reason="no interpreters module")
@pytest.mark.parametrize("name", NATIVE_MODULES)
def test_second_interpreter_is_refused(name):
    # A legacy (shared-GIL) interpreter reaches the module's own check.
    if INTERPRETERS == "_interpreters":
        run_in_second = f"""
            sub = interpreters.create("legacy")
            try:
                failure = interpreters.run_string(sub, "import {name}")
                print(failure.formatted if failure is not None else "loaded")
            finally:
                interpreters.destroy(sub)
            """
    else:
        run_in_second = f"""
            try:
                sub = interpreters.create(isolated=False)
            except TypeError:
                sub = interpreters.create()
            try:
                interpreters.run_string(sub, "import {name}")
            except interpreters.RunFailedError as error:
                print(error)
            else:
                print("loaded")
            finally:
                interpreters.destroy(sub)
            """
    code = f"import {name}\nimport {INTERPRETERS} as interpreters\n" + textwrap.dedent(run_in_second)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert "ImportError" in result.stdout
    assert result.stdout.strip().endswith(
        ": Interpreter change detected - this module can only be loaded into one interpreter per process."
    )


@pytest.mark.parametrize("name", NATIVE_MODULES)
def test_spec_attributes_copied_to_module(name):
    module = importlib.import_module(name)
    assert module.__file__ == module.__spec__.origin
    assert module.__package__ == name.rsplit(".", 1)[0]
    assert type(module.__loader__).__name__ == "ExtensionFileLoader"
    assert module.__loader__.name == name
    assert not hasattr(module, "__path__")
