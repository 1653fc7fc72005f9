"""The examples of the README and of the documentation pages (docs/*.md), run
as written and compared with what they show.

How a page marks its examples (every fenced block carries one of these;
blocks of directives, such as ``{toctree}``, are not examples):

``console``
    A shell session. A line starting with ``$ `` is a command (a line ending
    with ``\\`` continues on the next); the lines after it, up to the next
    command or the end of the block, are what it prints, standard output and
    standard error together. ``...`` stands for any text (a line of output
    that changes from run to run, say).
``console background``
    A command that keeps running, for a terminal of its own (a server). It is
    started in a shell of its own before the page's sessions run, and must
    print what the block shows; it is stopped with SIGINT once they are done.
    The test starts it on a free port (adding ``--port 0``) and puts that
    port in place of the one the command names (``--port N``, or the default
    7036) wherever the page's examples mention it.
``python``
    Python code. A block of ``>>>`` examples is run as a doctest. Any other
    block is a whole program: it runs, in its place in the page's session, as
    ``python`` there would run it, and must exit with status 0. When each of
    its ``print(...)`` lines ends with a comment (``print(x)  # b'hello'``),
    what it prints must be those comments, in order, and nothing else.
``text``
    Anything else (formats, synopses): not run.

Each page runs in one bash shell of its own, the way a reader types its
examples into a new shell at the top of a fresh clone: what a command sets
(an activated environment, a variable) holds for the next ones. That clone
is a scratch directory with the repository's files and, as ``.venv``, the
environment this suite runs in, so no build happens here. The shell inherits
no virtual environment, no Python settings of this run and no NIVRA_
variables (passwords); HOME is empty. The README starts from there; the
documentation pages assume nivra is installed, so their shell starts with
that environment activated. A command the suite cannot run is listed in
``NOT_RUN`` with the reason, and shows up as a skipped test; an entry no page
has any more fails.
"""

from __future__ import annotations

import doctest
import functools
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
from dataclasses import dataclass, field
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
PAGES = [README, *sorted((ROOT / "docs").glob("*.md"))]
DEFAULT_PORT = "7036"
TIMEOUT = 60.0

NOT_RUN = {
    "make install": "builds the package into .venv, which this suite is already running in",
    "make run": "builds the package into .venv, which this suite is already running in; "
    "the example it runs is run by test_examples",
    "make test": "runs this suite",
    "make docs": "builds the site; CI runs it",
    "make docs-check": "opens the built site in a browser; CI runs it",
    "pip install 'nivra[otel]' opentelemetry-sdk opentelemetry-exporter-otlp-proto-grpc": (
        "installs packages from PyPI; the suite runs offline"
    ),
}

KINDS = {"console", "console background", "python", "text"}
PORT_OPTION = re.compile(r"--port\s+(\d+)")


def name(page: Path) -> str:
    return str(page.relative_to(ROOT))


@dataclass
class Command:
    page: Path
    line: int  # where it starts in the page
    text: str
    expected: list[str] = field(default_factory=list)
    script: bool = False  # a Python program, run by the session's python

    @property
    def bare(self) -> str:
        """The command without a trailing comment."""
        return re.sub(r"\s+#[^'\"]*$", "", self.text)

    @property
    def id(self) -> str:
        shown = "python program" if self.script else f"$ {self.text}"
        return f"{name(self.page)}:{self.line}: {shown}"[:90]


@dataclass
class Block:
    page: Path
    line: int  # of the opening fence
    kind: str
    body: list[str]


def blocks(page: Path) -> list[Block]:
    found, current = [], None
    for number, line in enumerate(page.read_text(encoding="utf-8").splitlines(), 1):
        if line.startswith("```"):
            if current is None:
                current = Block(page, number, line[3:].strip(), [])
            else:
                found.append(current)
                current = None
        elif current is not None:
            current.body.append(line)
    assert current is None, f"{name(page)}:{current.line}: fenced block never closed"
    return [b for b in found if not b.kind.startswith("{")]  # directives


def commands(block: Block) -> list[Command]:
    found: list[Command] = []
    continued = False
    for offset, line in enumerate(block.body, block.line + 1):
        if continued:
            found[-1].text += "\n" + line
        elif line.startswith("$ "):
            found.append(Command(block.page, offset, line[2:]))
        else:
            assert found, f"{name(block.page)}:{offset}: output before any command"
            found[-1].expected.append(line)
        continued = line.endswith("\\")
    return found


PRINTED = re.compile(r"^\s*print\(.*\)\s+#\s?(.*)$")


def is_doctest(block: Block) -> bool:
    return any(line.startswith(">>> ") for line in block.body)


def program(block: Block) -> Command:
    """A python block as a session step; what it must print, when its prints say."""
    prints = [line for line in block.body if re.match(r"^\s*print\(", line)]
    shown = [PRINTED.match(line) for line in prints]
    expected = [m.group(1) for m in shown if m] if all(shown) and prints else None
    command = Command(block.page, block.line, "\n".join(block.body), expected or [], script=True)
    command.expected = expected if expected is not None else ["..."]
    return command


ALL_BLOCKS = {page: blocks(page) for page in PAGES}
SESSIONS = {
    page: [
        c
        for b in found
        if b.kind in ("console", "python") and not is_doctest(b)
        for c in (commands(b) if b.kind == "console" else [program(b)])
    ]
    for page, found in ALL_BLOCKS.items()
}
BACKGROUND = {
    page: [commands(b) for b in found if b.kind == "console background"] for page, found in ALL_BLOCKS.items()
}
SESSION = [c for page in PAGES for c in SESSIONS[page]]
ALL_BACKGROUND = [(page, index) for page in PAGES for index in range(len(BACKGROUND[page]))]


def test_every_block_says_what_it_is():
    unmarked = [
        f"{name(b.page)}:{b.line}: {b.kind!r}" for found in ALL_BLOCKS.values() for b in found if b.kind not in KINDS
    ]
    assert not unmarked, f"mark each fenced block as one of {sorted(KINDS)}: {unmarked}"


def test_the_commands_not_run_are_in_the_pages():
    shown = {c.bare for c in SESSION}
    assert set(NOT_RUN) <= shown, f"no longer in any page: {set(NOT_RUN) - shown}"


# Set for this run, not in a reader's shell (the suite itself may run in
# asyncio's debug mode, whose slow-callback reports would reach the output).
DROPPED = {"VIRTUAL_ENV", "PYTHONPATH", "PYTHONHOME", "PYTHONASYNCIODEBUG", "PYTHONDEVMODE", "PYTHONWARNINGS", "PS1"}


def clean_environment(home: Path, activated: bool) -> dict[str, str]:
    """What a new login shell would have: no virtual environment on PATH
    (unless ``activated``: then this run's, as its activate script sets it)."""
    venvs = {sys.prefix, os.environ.get("VIRTUAL_ENV", sys.prefix)}
    path = [p for p in os.environ.get("PATH", "").split(os.pathsep) if p and not any(p.startswith(v) for v in venvs)]
    env = {k: v for k, v in os.environ.items() if k not in DROPPED and not k.startswith("NIVRA_")}
    if activated:
        path.insert(0, os.path.join(sys.prefix, "bin"))
        env["VIRTUAL_ENV"] = sys.prefix
    env.update(PATH=os.pathsep.join(path), HOME=str(home), LC_ALL="C.UTF-8")
    return env


def make_clone(where: Path) -> Path:
    clone = where / "clone"
    clone.mkdir()
    for entry in ROOT.iterdir():
        if not entry.name.startswith((".venv", ".git")) and entry.name != "build":
            (clone / entry.name).symlink_to(entry)
    (clone / ".venv").symlink_to(sys.prefix, target_is_directory=True)
    return clone


class Background:
    """One ``console background`` block, running in a shell of its own."""

    def __init__(self, block: list[Command], clone: Path, env: dict[str, str]) -> None:
        self.expected = [line for c in block for line in c.expected]
        text = "\n".join(c.text for c in block)
        named = PORT_OPTION.search(text)
        self.shown_port = named.group(1) if named else DEFAULT_PORT
        self.process = subprocess.Popen(
            ["bash", "-c", text + " --port 0\n"],
            cwd=clone,
            env=env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
            start_new_session=True,
        )
        self.lines: list[str] = []
        self.ready = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self) -> None:
        for line in self.process.stdout:
            self.lines.append(line.rstrip("\n"))
            if len(self.lines) >= len(self.expected):
                self.ready.set()
        self.ready.set()

    def started(self) -> list[str]:
        """What it printed once it has printed as many lines as shown."""
        assert self.ready.wait(TIMEOUT), "the background command printed nothing in time"
        return self.lines[: len(self.expected)]

    def stop(self) -> None:
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGINT)
        try:
            self.process.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait(TIMEOUT)


MARK = "@@example-step-{}@@"
EXIT = "@@example-exit-"


def with_ports(text: str, ports: dict[str, str]) -> str:
    for shown, real in ports.items():
        text = re.sub(rf"(?<!\d){shown}(?!\d)", real, text)
    return text


def run_session(page: Path, clone: Path, env: dict[str, str], ports: dict[str, str]) -> dict[int, str]:
    """Every step of a page in one bash, in order; what each printed."""
    script = []
    for index, command in enumerate(SESSIONS[page]):
        if command.bare in NOT_RUN:
            continue
        script.append(f"printf '%s\\n' '{MARK.format(index)}'")
        text = with_ports(command.text, ports)
        if command.script:
            script.append(f"{{ python - <<'NIVRA_EXAMPLE_END'\n{text}\nNIVRA_EXAMPLE_END\n}} 2>&1")
            script.append(f"printf '{EXIT}%d\\n' $?")
        else:
            script.append("{ " + text + "\n} 2>&1")
    result = subprocess.run(
        ["bash", "-c", "\n".join(script)],
        cwd=clone,
        env=env,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=TIMEOUT * 3,
    )
    assert result.stderr == "", result.stderr
    outputs: dict[int, str] = {}
    parts = re.split(r"^@@example-step-(\d+)@@\n", result.stdout, flags=re.M)
    assert parts[0] == "", parts[0]
    for index, output in zip(parts[1::2], parts[2::2]):
        outputs[int(index)] = output
    return outputs


@functools.cache
def page_run(page: Path) -> tuple[dict[str, str], list[list[str]], dict[int, str]]:
    """Run a page's examples once: the ports put in place, what each
    background command printed, what each session step printed."""
    if sys.prefix == sys.base_prefix:
        pytest.skip("the examples' commands use a virtual environment; this run has none")
    with tempfile.TemporaryDirectory(prefix="nivra-examples-") as where:
        (Path(where) / "home").mkdir()
        clone = make_clone(Path(where))
        env = clean_environment(Path(where) / "home", activated=page != README)
        running = [Background(block, clone, env) for block in BACKGROUND[page]]
        try:
            ports: dict[str, str] = {}
            shown = []
            for background in running:
                shown.append(background.started())
                # The port it listens on ends its last line shown ("... on HOST:PORT").
                listening = re.search(r":(\d+)$", shown[-1][-1] if shown[-1] else "")
                if listening:
                    ports[background.shown_port] = listening.group(1)
            return ports, shown, run_session(page, clone, env, ports)
        finally:
            for background in running:
                background.stop()


def matches(expected: list[str], got: str, ports: dict[str, str]) -> bool:
    want = "".join(with_ports(line, ports) + "\n" for line in expected)
    return doctest.OutputChecker().check_output(want, got, doctest.ELLIPSIS)


@pytest.mark.parametrize(
    "page, index", ALL_BACKGROUND, ids=[f"{name(p)}:{BACKGROUND[p][i][0].line}" for p, i in ALL_BACKGROUND]
)
def test_background_command_prints_what_is_shown(page, index):
    ports, shown, _ = page_run(page)
    block = BACKGROUND[page][index]
    expected = [line for c in block for line in c.expected]
    got = "".join(line + "\n" for line in shown[index])
    assert matches(expected, got, ports), f"shown:\n{expected}\nprinted:\n{got}"


@pytest.mark.parametrize("command", SESSION, ids=[c.id for c in SESSION])
def test_command_prints_what_is_shown(command):
    if command.bare in NOT_RUN:
        pytest.skip(f"{command.bare}: {NOT_RUN[command.bare]}")
    ports, _, outputs = page_run(command.page)
    got = outputs[SESSIONS[command.page].index(command)]
    where = f"{name(command.page)}:{command.line}"
    if command.script:
        got, _, status = got.rpartition(EXIT)
        assert status.strip() == "0", f"{where}: the program failed:\n{got}"
    assert matches(command.expected, got, ports), (
        f"{where}: {command.text}\nshown:\n" + "\n".join(command.expected) + f"\nprinted:\n{got}"
    )


DOCTESTS = [b for found in ALL_BLOCKS.values() for b in found if b.kind == "python" and is_doctest(b)]


@pytest.mark.parametrize("block", DOCTESTS, ids=[f"{name(b.page)}:{b.line}" for b in DOCTESTS])
def test_python_examples(block):
    test = doctest.DocTestParser().get_doctest(
        "\n".join(block.body), {}, f"{name(block.page)}:{block.line}", str(block.page), block.line
    )
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    runner.run(test)
    assert runner.summarize(verbose=False).failed == 0
