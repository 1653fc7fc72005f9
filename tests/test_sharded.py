"""ShardedClient: placement (stable, the same in every process and Python
version), typed commands over three reference servers, multi-key split and
order, health (a node killed mid-load and restarted, with and without
ejection; every node down), argument checks."""

from __future__ import annotations

import asyncio
import glob
import json
import os
import shutil
import socket
import subprocess
import sys
from pathlib import Path

import pytest

import nivra
from nivra import ShardedClient
from nivra.placement import Placement, key_hash, node_seed, score
from scripted_server import run

ROOT = Path(__file__).resolve().parent.parent
WAIT = 10.0  # bound of every wait for a change of health


def address(server) -> str:
    return f"{server.host}:{server.port}"


def encoded(key: str | bytes) -> bytes:
    return key.encode() if isinstance(key, str) else key


# ---- placement: pure computation -----------------------------------------------------------

NAMES = [f"127.0.0.1:{7001 + i}" for i in range(11)]


@pytest.mark.parametrize("before, after", [(10, 11), (10, 9)], ids=["10 to 11", "10 to 9"])
def test_changing_the_node_count_moves_the_share_theory_predicts(before, after):
    keys = [b"key:%d" % i for i in range(100_000)]
    old, new = Placement(NAMES[:before]), Placement(NAMES[:after])
    old_names, new_names = [old.names[old.owner(k)] for k in keys], [new.names[new.owner(k)] for k in keys]
    moved = [(a, b) for a, b in zip(old_names, new_names) if a != b]
    theory = 1 / after if after > before else 1 / before
    assert abs(len(moved) / len(keys) - theory) < 0.02
    if after > before:
        assert {b for _, b in moved} == {NAMES[before]}  # keys only move to the new node
    else:
        assert {a for a, _ in moved} == {NAMES[before - 1]}  # only the removed node's keys move


def test_weights_give_proportional_shares():
    placement = Placement(NAMES[:3], [1.0, 2.0, 1.0])
    counts = [0, 0, 0]
    for i in range(40_000):
        counts[placement.owner(b"w:%d" % i)] += 1
    for count, share in zip(counts, (0.25, 0.5, 0.25)):
        assert abs(count / 40_000 - share) < 0.02


# Key -> node (port of 127.0.0.1:700x) for fixed names; any change here moves
# the keys of every deployment, so it must never change.
GOLDEN_NAMES = NAMES[:5]
GOLDEN_KEYS = ["", "a", "user:1", "user:2", "\u00e9t\u00e9", "\\x00\\xff", "key-12345", "x" * 100,
               "session:9f8e", "0"]
GOLDEN = {
    "plain": ["7005", "7002", "7004", "7005", "7002", "7001", "7003", "7001", "7001", "7005"],
    "weighted 1, 2, 0.5": ["7002", "7002", "7003", "7002", "7002", "7001", "7003", "7001", "7001", "7001"],
}
GOLDEN_HASHES = {"key_hash(b'a')": 0x2F42665B399EF840, "node_seed('127.0.0.1:7001')": 0x4C0258DC018FA303,
                 "score(0, 0)": 0xE220A8397B1DCDAF}  # the first SplitMix64 output from seed 0

PLACEMENT_SCRIPT = """
import json, sys
from nivra.placement import Placement, key_hash, node_seed, score
names, keys = json.loads(sys.argv[1]), json.loads(sys.argv[2])
keys = [k.encode("latin-1").decode("unicode_escape").encode("latin-1") if k.startswith("\\\\x") else k.encode()
        for k in keys]
plain, weighted = Placement(names), Placement(names[:3], [1, 2, 0.5])
print(json.dumps({
    "plain": [plain.names[plain.owner(k)].split(":")[1] for k in keys],
    "weighted 1, 2, 0.5": [weighted.names[weighted.owner(k)].split(":")[1] for k in keys],
    "hashes": [key_hash(b"a"), node_seed("127.0.0.1:7001"), score(0, 0)],
}))
"""


def golden_key(key: str) -> bytes:
    # "\x00\xff" is written escaped above so that it survives JSON and argv.
    return key.encode("latin-1").decode("unicode_escape").encode("latin-1") if key.startswith("\\x") else key.encode()


def test_placement_matches_the_golden_table_here():
    plain, weighted = Placement(GOLDEN_NAMES), Placement(GOLDEN_NAMES[:3], [1, 2, 0.5])
    keys = [golden_key(k) for k in GOLDEN_KEYS]
    assert [plain.names[plain.owner(k)].split(":")[1] for k in keys] == GOLDEN["plain"]
    assert [weighted.names[weighted.owner(k)].split(":")[1] for k in keys] == GOLDEN["weighted 1, 2, 0.5"]
    assert [key_hash(b"a"), node_seed("127.0.0.1:7001"), score(0, 0)] == list(GOLDEN_HASHES.values())


def interpreters() -> list[str]:
    """This interpreter, and the other supported versions found on this machine."""
    found = [sys.executable]
    for version in ("3.11", "3.12", "3.13"):
        if f"{sys.version_info[0]}.{sys.version_info[1]}" == version:
            continue
        paths = sorted(glob.glob(os.path.expanduser(f"~/.pyenv/versions/{version}*/bin/python{version}")))
        path = paths[-1] if paths else shutil.which(f"python{version}")
        if path:
            found.append(path)
    return found


@pytest.mark.parametrize("python", interpreters(), ids=lambda p: Path(p).name)
def test_placement_is_the_same_in_other_processes_and_python_versions(python):
    # A new process has another str hash seed; the placement must not care.
    env = {**os.environ, "PYTHONPATH": str(ROOT / "src"), "PYTHONHASHSEED": "12345"}
    if python != sys.executable:
        # Another interpreter runs only the pure-Python placement here: a
        # sanitizer preloaded for this one (make sanitize) would report that
        # interpreter's own exit-time allocations.
        for name in ("LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC"):
            env.pop(name, None)
    result = subprocess.run([python, "-c", PLACEMENT_SCRIPT, json.dumps(GOLDEN_NAMES), json.dumps(GOLDEN_KEYS)],
                            capture_output=True, text=True, timeout=60, env=env, cwd=ROOT)
    assert result.returncode == 0, result.stderr
    out = json.loads(result.stdout)
    assert out.pop("hashes") == list(GOLDEN_HASHES.values())
    assert out == GOLDEN


# ---- commands over three servers -----------------------------------------------------------

@pytest.fixture
def three(start_server):
    return [start_server() for _ in range(3)]


def test_keys_live_on_their_node_and_multi_key_commands_keep_the_callers_order(three):
    keys = [f"key:{i}" for i in range(60)]

    async def main():
        async with ShardedClient([address(s) for s in three]) as client:
            assert await client.multi_set({k: f"value of {k}" for k in keys}) is None
            order = keys[::-1] + ["missing"] + keys[:5]
            values = await client.multi_get(order)
            singles = await asyncio.gather(*(client.get(k) for k in order))
            deleted = await client.multi_del(keys[:10] + ["missing"])
            return client.nodes, {k: client.node_for(k) for k in keys}, values, singles, deleted, \
                await client.dbsize()

    names, placed, values, singles, deleted, sizes = run(main())
    expected = [None if k == "missing" else f"value of {k}".encode() for k in keys[::-1] + ["missing"] + keys[:5]]
    assert values == singles == expected
    assert deleted == 10
    for server, name in zip(three, names):
        mine = {k.encode() for k, node in placed.items() if node == name}
        assert set(server.store) == mine - {k.encode() for k in keys[:10]}
        assert mine  # 60 keys over 3 nodes: every node has some
    assert sizes == {name: len(server.store) for name, server in zip(names, three)}


def test_commands_without_a_key_go_to_every_node(three):
    async def main():
        async with ShardedClient([address(s) for s in three], decode_responses=True) as client:
            await client.set("k", "v")
            return (client.nodes, await client.ping(), await client.echo("hi"), await client.flushdb(),
                    await client.dbsize(), await client.info(), await client.execute("dbsize"),
                    await client.execute("get", "k"))

    names, pings, echoes, flushed, sizes, infos, raw, get = run(main())
    assert pings == dict.fromkeys(names, True) and echoes == dict.fromkeys(names, "hi")
    assert flushed == dict.fromkeys(names, None) and sizes == dict.fromkeys(names, 0)
    assert list(infos) == list(names) and all(isinstance(info, dict) for info in infos.values())
    assert raw == dict.fromkeys(names, ["ok", "0"]) and get == ["not_found"]


@pytest.mark.parametrize("method, args, outcome", [
    ("multi_get", ([],), []),
    ("multi_set", ({},), None),
    ("multi_del", ([],), 0),
    ("multi_get", ([b"a", bytearray(b"a"), "a"],), [None, None, None]),
    ("multi_get", (["a", 1],), TypeError("keys\\[1\\] must be bytes or str, not int")),
    ("multi_get", ("abc",), TypeError("keys must be an iterable of keys")),
    ("multi_set", ({"a": None},), TypeError("mapping\\['a'\\] must be bytes, str or int, not NoneType")),
    ("get", (1.5,), TypeError("key must be bytes or str, not float")),
    ("incr", ("a", "1"), TypeError("amount must be int, not str")),
])
def test_edge_cases_and_argument_errors_match_the_client(three, method, args, outcome):
    async def main():
        async with ShardedClient([address(s) for s in three]) as client:
            return await getattr(client, method)(*args)

    if isinstance(outcome, Exception):
        with pytest.raises(type(outcome), match=str(outcome)):
            run(main())
    else:
        assert run(main()) == outcome


def test_a_cancelled_multi_key_call_leaves_the_client_working(three):
    async def main():
        async with ShardedClient([address(s) for s in three]) as client:
            call = client.multi_get([f"k{i}" for i in range(30)])
            call.cancel()
            await asyncio.sleep(0)
            await client.set("k1", "v")
            values = await client.multi_get(["k1", "k2"])
            await client.ping()  # answered after the replies nobody waits for any more
            return values, client.stats()

    values, stats = run(main())
    assert values == [b"v", None]
    # Each node's part of the cancelled call was cancelled: its reply dropped.
    assert [s["discarded"] for s in stats.values()] == [1, 1, 1]
    assert all(s["pending"] == 0 for s in stats.values())


# ---- health --------------------------------------------------------------------------------

async def wait_for(predicate) -> None:
    async with asyncio.timeout(WAIT):
        while not predicate():
            await asyncio.sleep(0.005)


@pytest.mark.parametrize("eject", [False, True], ids=["fail fast", "eject"])
def test_a_node_killed_mid_load_fails_alone_and_is_readmitted_after_restart(start_server, eject):
    servers = [start_server() for _ in range(3)]
    victim = servers[1]
    events: list[tuple[str, str]] = []
    keys = [f"key-{i}" for i in range(200)]

    async def main():
        client = ShardedClient(
            [address(s) for s in servers], eject_unhealthy=eject, retries=0,
            health_backoff=0.01, health_backoff_max=0.05,
            on_node_unhealthy=lambda name: events.append(("unhealthy", name)),
            on_node_healthy=lambda name: events.append(("healthy", name)))
        name = address(victim)
        on_victim = {k for k in keys if client.node_for(k) == name}
        # A key of the victim that no worker writes.
        down_key = next(k for k in (f"probe-{i}" for i in range(1000)) if client.node_for(k) == name)
        wrong: list[str] = []
        failures: dict[bool, list[Exception]] = {True: [], False: []}  # by: key of the victim
        running = True

        async def worker(number: int) -> None:
            step = 0
            while running:
                key = keys[(number * 31 + step) % len(keys)]
                step += 1
                try:
                    await client.set(key, f"{key}={number}.{step}")
                    value = await client.get(key)
                except nivra.ConnectionError as error:
                    failures[key in on_victim].append(error)
                    await asyncio.sleep(0.001)
                    continue
                if value is not None and not value.startswith(f"{key}=".encode()):
                    wrong.append(f"{key}: {value!r}")

        async with client:
            workers = [asyncio.create_task(worker(n)) for n in range(8)]
            await asyncio.sleep(0.05)
            await asyncio.to_thread(start_server.stop, victim)
            await wait_for(lambda: ("unhealthy", name) in events)
            if eject:
                assert client.node_for(down_key) != name
                await client.set(down_key, f"{down_key}=moved")
                assert await client.get(down_key) == f"{down_key}=moved".encode()
                await client.multi_set({down_key: f"{down_key}=again", "probe-x": "x"})
                assert await client.multi_get(["probe-x", down_key]) == [b"x", f"{down_key}=again".encode()]
            else:
                assert client.node_for(down_key) == name
                with pytest.raises(nivra.ConnectionError, match=f"node {name} is unhealthy"):
                    await client.get(down_key)
                with pytest.raises(nivra.ConnectionError, match=f"node {name} is unhealthy"):
                    await client.multi_get(["probe-x", down_key])
            await asyncio.sleep(0.05)  # load goes on while the node is down
            await asyncio.to_thread(start_server, port=victim.port)
            await wait_for(lambda: ("healthy", name) in events)
            await client.set(down_key, "back")
            readmitted = (client.node_for(down_key), await client.get(down_key))
            await asyncio.sleep(0.02)
            running = False
            await asyncio.gather(*workers)
            stats = client.stats()
        return name, wrong, failures, readmitted, stats

    name, wrong, failures, readmitted, stats = run(main())
    assert not wrong
    assert not failures[False], failures[False][:3]  # the other nodes never failed a request
    assert all(isinstance(error, nivra.ConnectionError) for error in failures[True])
    assert readmitted == (name, b"back")
    assert events == [("unhealthy", name), ("healthy", name)]
    assert stats[name]["healthy"] and stats[name]["times_unhealthy"] == 1
    assert stats[name]["discarded"] == 0  # the check that found it back took its own reply
    assert all(s["healthy"] and s["times_unhealthy"] == 0 for n, s in stats.items() if n != name)


@pytest.fixture
def refusing_ports():
    """Loopback ports that refuse connections: bound, never listening."""
    sockets = [socket.socket() for _ in range(3)]
    for sock in sockets:
        sock.bind(("127.0.0.1", 0))
    yield [sock.getsockname()[1] for sock in sockets]
    for sock in sockets:
        sock.close()


@pytest.mark.parametrize("eject, message", [(False, "node 127.0.0.1:[0-9]+ is unhealthy"),
                                            (True, "every node is unhealthy")],
                         ids=["fail fast", "eject"])
def test_every_node_down_gives_one_clear_error_and_close_leaves_nothing_running(refusing_ports, eject, message):
    keys = [f"k{i}" for i in range(30)]

    async def main():
        before = asyncio.all_tasks()
        client = ShardedClient([("127.0.0.1", port) for port in refusing_ports], eject_unhealthy=eject,
                               failure_threshold=2, health_backoff=60)
        async with client:
            async with asyncio.timeout(WAIT):
                while any(s["healthy"] for s in client.stats().values()):
                    with pytest.raises(nivra.ConnectionError):
                        await client.multi_get(keys)
            with pytest.raises(nivra.ConnectionError, match=message):
                await client.multi_get(keys)
            with pytest.raises(nivra.ConnectionError, match=message):
                await client.get("k1")
            assert all(node.checking is not None for node in client._nodes)
        await wait_for(lambda: asyncio.all_tasks() == before)
        return client.stats()

    stats = run(main())
    assert all(s["healthy"] and s["connections_open"] == 0 for s in stats.values())  # forgotten by close


# ---- arguments -----------------------------------------------------------------------------

@pytest.mark.parametrize("nodes, options, error, match", [
    ([], {}, ValueError, "at least one node"),
    (["127.0.0.1:1", "127.0.0.1:1"], {}, ValueError, "given twice"),
    (["127.0.0.1:x"], {}, ValueError, "port must be a number"),
    (["127.0.0.1:1"], {"host": "h"}, TypeError, "host is given per node"),
    ([("127.0.0.1", 1, 0)], {}, ValueError, "weight must be a finite number above 0"),
    ({"127.0.0.1:1": float("nan")}, {}, ValueError, "weight"),
    ("127.0.0.1:1", {}, TypeError, "nodes must be a list"),
    ([7036], {}, TypeError, "a node is"),
    (["127.0.0.1:1"], {"failure_threshold": 0}, ValueError, "failure_threshold"),
    (["127.0.0.1:1"], {"on_node_healthy": "yes"}, TypeError, "on_node_healthy must be callable"),
    (["nivra://:secret@127.0.0.1:1?nonsense=1"], {}, ValueError, "unknown URL option"),
])
def test_bad_arguments_are_refused_clearly(nodes, options, error, match):
    with pytest.raises(error, match=match):
        ShardedClient(nodes, **options)


def test_node_forms_names_and_weights():
    client = ShardedClient({"nivra://:secret@127.0.0.1:7001": 2, "127.0.0.1:7002": 1, ("::1", 7003): 1,
                            "nivra+unix:///run/n.sock": 1, "localhost": 1})
    assert client.nodes == ("127.0.0.1:7001", "127.0.0.1:7002", "[::1]:7003", "unix:/run/n.sock",
                            "localhost:7036")
    assert "secret" not in repr(client) and "secret" not in str(client.stats())
    assert client._placement.weights == (2.0, 1.0, 1.0, 1.0, 1.0)
    assert client.node_client("127.0.0.1:7002")._port == 7002
    with pytest.raises(KeyError, match="no node named"):
        client.node_client("nowhere:1")


# ---- typing --------------------------------------------------------------------------------

TYPED_USE = '''
import asyncio
from nivra import Client, ShardedClient


async def main() -> None:
    async with ShardedClient(["127.0.0.1:7001", ("127.0.0.1", 7002, 2.0)], eject_unhealthy=True,
                             on_node_unhealthy=print, command_timeout=1.0) as client:
        value: bytes | None = await client.get("k")
        values: list[bytes | None] = await client.multi_get(["a", "b"])
        sizes: dict[str, int] = await client.dbsize()
        node: str = client.node_for("k")
        one: Client[bytes] = client.node_client(node)
        stats: dict[str, dict[str, int]] = client.stats()
        print(value, values, sizes, one, stats)
    text = ShardedClient({"127.0.0.1:7001": 1.0}, decode_responses=True)
    name: str | None = await text.get("k")
    print(name)


asyncio.run(main())
'''


def test_mypy_strict_accepts_the_typed_sharded_client(tmp_path):
    pytest.importorskip("mypy")
    (tmp_path / "use.py").write_text(TYPED_USE)
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
                             "use.py"], capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
