"""The option tables of the documentation pages against the code.

Each table lists what the code takes: every constructor parameter, server
flag, URL option and stats() field is in its table, every name in a table is
one the code takes, and a default a table states is the code's default. The
reference page has an entry for every public name of the package.
"""

from __future__ import annotations

import argparse
import ast
import inspect
import re
from pathlib import Path

import pytest

import nivra
import nivra.cli
import nivra.server
from nivra import Client, ShardedClient
from nivra.client_url import _FLAGS, _INTEGERS, _NUMBERS, _TEXTS
from nivra.server import cli as server_cli
from nivra.server import listener
from nivra.sharded import NODE_COMMAND_TIMEOUT

DOCS = Path(__file__).resolve().parent.parent / "docs"
CODE = re.compile(r"`([^`]*)`")


def table(page: str, section: str) -> list[list[str]]:
    """The rows (cells as text) of the first table under the heading section."""
    lines = (DOCS / page).read_text(encoding="utf-8").splitlines()
    start = lines.index(section)
    rows: list[list[str]] = []
    for line in lines[start + 1 :]:
        if line.startswith("#"):
            break
        stripped = line.strip()
        if stripped.startswith("|"):
            rows.append([cell.strip() for cell in stripped.strip("|").split("|")])
        elif rows:
            break
    assert len(rows) > 2, f"{page}: no table under {section!r}"
    return rows[2:]  # past the header and its rule


def documented_defaults(rows: list[list[str]]) -> dict[str, str | None]:
    """Name -> the default its row states (None: the row states none). A row
    may name several options (`a`, `b`, or `a` / `b`), with one default for
    all or one each."""
    found: dict[str, str | None] = {}
    for row in rows:
        names = CODE.findall(row[0])
        defaults = CODE.findall(row[1]) if len(row) > 2 else []
        if not defaults:
            defaults = [row[1]] if len(row) > 2 and row[1] else []
        for index, name in enumerate(names):
            if len(defaults) == len(names):
                found[name] = defaults[index]
            else:
                found[name] = defaults[0] if len(defaults) == 1 else None
    return found


def keyword_defaults(function: object, *, skip: tuple[str, ...] = ()) -> dict[str, object]:
    return {
        name: parameter.default
        for name, parameter in inspect.signature(function).parameters.items()
        if parameter.kind is not inspect.Parameter.VAR_KEYWORD and name not in skip
    }


CLIENT_TABLE = documented_defaults(table("client.md", "## Options"))
SHARDED_TABLE = documented_defaults(table("sharded.md", "## Nodes and options"))
CLIENT_OPTIONS = keyword_defaults(Client.__init__, skip=("self",))
SHARDED_OPTIONS = keyword_defaults(ShardedClient.__init__, skip=("self", "nodes"))


@pytest.mark.parametrize(
    "documented, options, page",
    [
        (CLIENT_TABLE, CLIENT_OPTIONS, "client.md"),
        (SHARDED_TABLE, SHARDED_OPTIONS, "sharded.md"),
    ],
    ids=["Client", "ShardedClient"],
)
def test_every_constructor_option_has_its_row_and_default(documented, options, page):
    missing = sorted(set(options) - set(documented))
    assert not missing, f"{page}: options missing from the table: {missing}"
    for name, default in options.items():
        stated = documented[name]
        assert stated is not None, f"{page}: {name} has no default in the table"
        assert ast.literal_eval(stated) == default, f"{page}: {name} is documented as {stated}, is {default!r}"


def test_no_row_names_an_option_the_code_does_not_take():
    assert sorted(set(CLIENT_TABLE) - set(CLIENT_OPTIONS)) == []
    # A ShardedClient passes any other keyword to its nodes' Clients.
    per_node = set(SHARDED_TABLE) - set(SHARDED_OPTIONS) - {"any other keyword"}
    assert sorted(per_node - set(CLIENT_OPTIONS)) == []


def test_the_nodes_default_command_timeout_is_the_one_documented():
    assert ast.literal_eval(SHARDED_TABLE["command_timeout"]) == NODE_COMMAND_TIMEOUT
    assert ShardedClient(["127.0.0.1:7036"]).node_client("127.0.0.1:7036")._command_timeout == NODE_COMMAND_TIMEOUT


# Defaults applied after parsing (the parser's own default is None).
APPLIED_LATER = {
    ("server", "--host"): listener.DEFAULT_HOST,
    ("server", "--port"): listener.DEFAULT_PORT,
    ("cli", "--host"): nivra.cli.DEFAULT_HOST,
    ("cli", "--port"): nivra.cli.DEFAULT_PORT,
}
NO_DEFAULT = ("none", "never", "off", "")


def flags(parser: argparse.ArgumentParser) -> dict[str, argparse.Action]:
    return {
        action.option_strings[-1]: action
        for action in parser._actions
        if action.option_strings and action.help != argparse.SUPPRESS and "--help" not in action.option_strings
    }


def flag_rows(page: str, section: str) -> dict[str, str]:
    """--flag -> the default its row states, as written (`--tls-cert FILE
    --tls-key FILE` names two flags)."""
    found = {}
    for row in table(page, section):
        for word in row[0].strip("`").split():
            if word.startswith("--"):
                found[word] = row[1].strip("`")
    return found


def parsed_default(action: argparse.Action, text: str) -> object:
    """A documented default read as the parser reads its flag ("64 MiB",
    "10,000", "600" for a mode)."""
    text = text.replace(",", "")
    match = re.fullmatch(r"(\d+) MiB", text)
    if match:
        text = str(int(match.group(1)) * 2**20)
    try:
        return action.type(text) if action.type is not None else text
    except (ValueError, argparse.ArgumentTypeError):
        return text  # compared, and shown, as written


@pytest.mark.parametrize(
    "which, parser, section",
    [
        ("server", server_cli._parser(), "## The reference server"),
        ("cli", nivra.cli._parser(), "## The command-line client"),
    ],
    ids=["server", "nivra-cli"],
)
def test_every_flag_has_its_row_and_default(which, parser, section):
    rows = flag_rows("server-and-cli.md", section)
    actions = flags(parser)
    assert sorted(set(actions) - set(rows)) == [], "flags missing from the table"
    assert sorted(set(rows) - set(actions)) == [], "rows for flags that do not exist"
    for flag, action in actions.items():
        stated = rows[flag]
        default = APPLIED_LATER.get((which, flag), action.default)
        if default is None or default is False:
            assert stated.lower() in NO_DEFAULT, f"{flag}: documented default {stated!r}, has none"
        else:
            assert str(stated) and parsed_default(action, stated) == default, (
                f"{flag}: documented as {stated!r}, is {default!r}"
            )


def test_every_keyword_of_the_in_process_server_is_named():
    text = (DOCS / "server-and-cli.md").read_text(encoding="utf-8")
    paragraph = text[text.index("In-process, `start(...)`") :]
    paragraph = paragraph[: paragraph.index("\n\n")]
    named = set(re.findall(r"`(\w+)=`", paragraph))
    assert sorted(set(keyword_defaults(nivra.server.start)) - named) == []


def test_every_url_option_is_in_the_url_table():
    rows = table("connecting.md", "## URLs")
    documented = {name for row in rows for name in CODE.findall(row[0])}
    assert documented == {*_INTEGERS, *_NUMBERS, *_FLAGS, *_TEXTS}
    # Every URL option is a Client option.
    assert documented <= set(CLIENT_OPTIONS)


def test_every_stats_field_is_described():
    fields = {name for row in table("operations.md", "## `stats()` fields") for name in CODE.findall(row[0])}
    assert fields == set(Client().stats())
    node_fields = {name for row in table("sharded.md", "## `stats()`") for name in CODE.findall(row[0])}
    sharded = ShardedClient(["127.0.0.1:7036"]).stats()["127.0.0.1:7036"]
    assert node_fields == set(sharded) - set(Client().stats())


def test_every_public_name_is_in_the_reference():
    text = (DOCS / "reference.md").read_text(encoding="utf-8")
    entries = set(re.findall(r"^\.\. auto\w+:: nivra\.(\w+)$", text, re.MULTILINE))
    assert sorted(set(nivra.__all__) - {"__version__"} - entries) == []
