"""The README's shell examples, run as written and compared with what it shows.

How the README marks its examples (every fenced block carries one of these):

``console``
    A shell session. A line starting with ``$ `` is a command (a line ending
    with ``\\`` continues on the next); the lines after it, up to the next
    command or the end of the block, are what it prints, standard output and
    standard error together. ``...`` stands for any text (a line of output
    that changes from run to run, say).
``console background``
    A command that keeps running, for a terminal of its own (a server). It is
    started in a shell of its own before the sessions run, and must print what
    the block shows; it is stopped with SIGINT once they are done. The test
    starts it on a free port (adding ``--port 0``) and puts that port in place
    of the default port 7036 wherever the sessions mention it.
``python``
    Python code; blocks of ``>>>`` examples are run as doctests.
``text``
    Anything else (formats, synopses): not run.

Every ``console`` session runs, in the order of the README, in one bash shell,
the way a reader types them into a new shell at the top of a fresh clone: what
a command sets (an activated environment, a variable) holds for the next ones.
That clone is a scratch directory with the repository's files and, as
``.venv``, the environment this suite runs in, so no build happens here. The
shell inherits no virtual environment, no Python settings of this run and no
NIVRA_ variables (passwords); HOME is empty. A command the suite cannot run is listed in
``NOT_RUN`` with the reason, and shows up as a skipped test; an entry the
README no longer has fails.
"""

from __future__ import annotations

import doctest
import os
import re
import signal
import socket
import subprocess
import sys
import threading
from dataclasses import dataclass, field
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
DEFAULT_PORT = "7036"
TIMEOUT = 60.0

NOT_RUN = {
    "make run": "builds the package into .venv, which this suite is already running in; "
                "the example it runs is run by test_examples",
    "make test": "runs this suite",
}

KINDS = {"console", "console background", "python", "text"}


@dataclass
class Command:
    line: int  # where it starts in the README
    text: str
    expected: list[str] = field(default_factory=list)

    @property
    def bare(self) -> str:
        """The command without a trailing comment."""
        return re.sub(r"\s+#[^'\"]*$", "", self.text)

    @property
    def id(self) -> str:
        return f"L{self.line}: {self.text}"[:80]


@dataclass
class Block:
    line: int  # of the opening fence
    kind: str
    body: list[str]


def blocks(text: str) -> list[Block]:
    found, current = [], None
    for number, line in enumerate(text.splitlines(), 1):
        if line.startswith("```"):
            if current is None:
                current = Block(number, line[3:].strip(), [])
            else:
                found.append(current)
                current = None
        elif current is not None:
            current.body.append(line)
    assert current is None, f"README.md:{current.line}: fenced block never closed"
    return found


def commands(block: Block) -> list[Command]:
    found: list[Command] = []
    continued = False
    for offset, line in enumerate(block.body, block.line + 1):
        if continued:
            found[-1].text += "\n" + line
        elif line.startswith("$ "):
            found.append(Command(offset, line[2:]))
        else:
            assert found, f"README.md:{offset}: output before any command"
            found[-1].expected.append(line)
        continued = line.endswith("\\")
    return found


ALL_BLOCKS = blocks(README.read_text(encoding="utf-8"))
SESSION = [c for b in ALL_BLOCKS if b.kind == "console" for c in commands(b)]
BACKGROUND = [commands(b) for b in ALL_BLOCKS if b.kind == "console background"]


def test_every_block_says_what_it_is():
    unmarked = [f"README.md:{b.line}: {b.kind!r}" for b in ALL_BLOCKS if b.kind not in KINDS]
    assert not unmarked, f"mark each fenced block as one of {sorted(KINDS)}: {unmarked}"


def test_the_commands_not_run_are_in_the_readme():
    shown = {c.bare for c in SESSION}
    assert set(NOT_RUN) <= shown, f"no longer in the README: {set(NOT_RUN) - shown}"


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


# Set for this run, not in a reader's shell (the suite itself may run in
# asyncio's debug mode, whose slow-callback reports would reach the output).
DROPPED = {"VIRTUAL_ENV", "PYTHONPATH", "PYTHONHOME", "PYTHONASYNCIODEBUG", "PYTHONDEVMODE",
           "PYTHONWARNINGS", "PS1"}


def clean_environment(home: Path) -> dict[str, str]:
    """What a new login shell would have: no virtual environment on PATH."""
    venvs = {sys.prefix, os.environ.get("VIRTUAL_ENV", sys.prefix)}
    path = [p for p in os.environ.get("PATH", "").split(os.pathsep)
            if p and not any(p.startswith(v) for v in venvs)]
    env = {k: v for k, v in os.environ.items() if k not in DROPPED and not k.startswith("NIVRA_")}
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
        script = "\n".join(c.text for c in block) + " --port 0\n"
        self.process = subprocess.Popen(["bash", "-c", script], cwd=clone, env=env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True, start_new_session=True)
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
        return self.lines[:len(self.expected)]

    def stop(self) -> None:
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGINT)
        try:
            self.process.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait(TIMEOUT)


MARK = "@@readme-command-{}@@"


def run_session(clone: Path, env: dict[str, str], port: str) -> dict[int, str]:
    """Every session command in one bash, in order; what each printed."""
    script = []
    for index, command in enumerate(SESSION):
        if command.bare in NOT_RUN:
            continue
        script.append(f"printf '%s\\n' '{MARK.format(index)}'")
        script.append("{ " + command.text.replace(DEFAULT_PORT, port) + "\n} 2>&1")
    result = subprocess.run(["bash", "-c", "\n".join(script)], cwd=clone, env=env,
                            stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            timeout=TIMEOUT * 2)
    assert result.stderr == "", result.stderr
    outputs: dict[int, str] = {}
    parts = re.split(r"^@@readme-command-(\d+)@@\n", result.stdout, flags=re.M)
    assert parts[0] == "", parts[0]
    for index, output in zip(parts[1::2], parts[2::2]):
        outputs[int(index)] = output
    return outputs


@pytest.fixture(scope="module")
def printed(tmp_path_factory):
    if sys.prefix == sys.base_prefix:
        pytest.skip("the README's commands use a virtual environment; this run has none")
    where = tmp_path_factory.mktemp("readme")
    (where / "home").mkdir()
    clone, env = make_clone(where), clean_environment(where / "home")
    port = DEFAULT_PORT
    running = [Background(block, clone, env) for block in BACKGROUND]
    try:
        shown = []
        for background in running:
            shown.append(background.started())
            # The port it listens on ends its last line shown ("... on HOST:PORT").
            listening = re.search(r":(\d+)$", shown[-1][-1] if shown[-1] else "")
            port = listening.group(1) if listening else port
        yield port, shown, run_session(clone, env, port)
    finally:
        for background in running:
            background.stop()


def matches(expected: list[str], got: str, port: str) -> bool:
    want = "".join(line.replace(DEFAULT_PORT, port) + "\n" for line in expected)
    return doctest.OutputChecker().check_output(want, got, doctest.ELLIPSIS)


@pytest.mark.parametrize("index", range(len(BACKGROUND)))
def test_background_command_prints_what_is_shown(printed, index):
    port, shown, _ = printed
    expected = [line for c in BACKGROUND[index] for line in c.expected]
    got = "".join(line + "\n" for line in shown[index])
    assert matches(expected, got, port), f"shown:\n{expected}\nprinted:\n{got}"


@pytest.mark.parametrize("index", range(len(SESSION)), ids=[c.id for c in SESSION])
def test_command_prints_what_is_shown(printed, index):
    command = SESSION[index]
    if command.bare in NOT_RUN:
        pytest.skip(f"{command.bare}: {NOT_RUN[command.bare]}")
    port, _, outputs = printed
    got = outputs[index]
    assert matches(command.expected, got, port), (
        f"README.md:{command.line}: $ {command.text}\nshown:\n"
        + "\n".join(command.expected) + f"\nprinted:\n{got}")


DOCTESTS = [b for b in ALL_BLOCKS if b.kind == "python" and any(
    line.startswith(">>> ") for line in b.body)]


@pytest.mark.parametrize("block", DOCTESTS, ids=[f"L{b.line}" for b in DOCTESTS])
def test_python_examples(block):
    test = doctest.DocTestParser().get_doctest("\n".join(block.body), {}, f"README.md:{block.line}",
                                               str(README), block.line)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    runner.run(test)
    assert runner.summarize(verbose=False).failed == 0
