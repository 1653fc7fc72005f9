"""One source of documentation: the docstrings of the objects users import.

The stubs (what editors show) carry the same docstrings as the running code
(what ``help()`` and the reference pages show), and every public method of
the client classes has one, typed commands included.
"""

from __future__ import annotations

import ast
import importlib
import inspect
import pydoc
from pathlib import Path

import pytest

import nivra
from nivra import Client, Pipeline, ShardedClient

PACKAGE = Path(nivra.__file__).parent
# Stubs of Python modules; each documented name in them must say the same at run time.
STUBBED = ["nivra.client", "nivra.sharded", "nivra.placement"]


def documented(module: str) -> list[tuple[str, str]]:
    """(dotted name, docstring) of every class and function its stub documents;
    of overloads, the first one's."""
    stub = PACKAGE.joinpath(*module.split(".")[1:]).with_suffix(".pyi")
    found: dict[str, str] = {}

    def visit(body: list[ast.stmt], prefix: str) -> None:
        for node in body:
            if isinstance(node, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
                name = prefix + node.name
                doc = ast.get_docstring(node)
                if doc is not None and name not in found:
                    found[name] = doc
                if isinstance(node, ast.ClassDef):
                    visit(node.body, name + ".")

    visit(ast.parse(stub.read_text(encoding="utf-8")).body, "")
    return list(found.items())


CASES = [(module, name, doc) for module in STUBBED for name, doc in documented(module)]


@pytest.mark.parametrize("module, name, doc", CASES, ids=[f"{m}.{n}" for m, n, _ in CASES])
def test_stub_docstring_is_the_runtime_docstring(module, name, doc):
    target: object = importlib.import_module(module)
    for part in name.split("."):
        target = inspect.getattr_static(target, part)
        if isinstance(target, (classmethod, staticmethod)):
            target = target.__func__
    assert inspect.cleandoc(getattr(target, "__doc__", None) or "") == doc


def public_methods(cls: type) -> list[str]:
    return [
        name
        for name, value in inspect.getmembers(cls)
        if (not name.startswith("_") or name in ("__init__", "__aenter__", "__aexit__")) and callable(value)
    ]


@pytest.mark.parametrize("cls", [Client, Pipeline, ShardedClient], ids=lambda c: c.__name__)
def test_help_shows_a_docstring_for_every_public_method(cls):
    missing = [
        name
        for name in public_methods(cls)
        if not (getattr(cls, name).__doc__ or "").strip()
        or getattr(cls, name).__doc__ == getattr(object, name, None).__doc__
    ]
    assert missing == []
    shown = pydoc.render_doc(cls, renderer=pydoc.plaintext)
    assert "The values of keys, in their order" in shown or cls is Pipeline


def test_pipeline_commands_say_they_queue_and_run_the_client_code():
    assert Pipeline.get.__doc__ == "Queue a get of key."
    assert Client.get.__doc__ == "The value of key, or None when it does not exist."
    assert Pipeline.get.__code__ is Client.get.__code__


@pytest.mark.parametrize("alias", ["Client[bytes]", "Client[str]", "Pipeline[bytes]", "ShardedClient[str]"])
def test_generic_names_of_the_stubs_work_at_run_time(alias):
    value = eval(alias, vars(nivra) | {"Client": Client, "Pipeline": Pipeline, "ShardedClient": ShardedClient})
    origin = {"Client": Client, "Pipeline": Pipeline, "ShardedClient": ShardedClient}[alias.split("[")[0]]
    assert value.__origin__ is origin and len(value.__args__) == 1
    assert isinstance(origin.__new__(origin), value.__origin__)


def test_a_parametrised_client_is_a_client():
    client = Client[str]("127.0.0.1", 7036, decode_responses=True)
    assert type(client) is Client and client.decode_responses
