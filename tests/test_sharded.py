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
from support import allocation_growth, frame, run, wait_until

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
GOLDEN_KEYS = ["", "a", "user:1", "user:2", "\u00e9t\u00e9", "\\x00\\xff", "key-12345", "x" * 100, "session:9f8e", "0"]
GOLDEN = {
    "plain": ["7005", "7002", "7004", "7005", "7002", "7001", "7003", "7001", "7001", "7005"],
    "weighted 1, 2, 0.5": ["7002", "7002", "7003", "7002", "7002", "7001", "7003", "7001", "7001", "7001"],
}
GOLDEN_HASHES = {
    "key_hash(b'a')": 0x2F42665B399EF840,
    "node_seed('127.0.0.1:7001')": 0x4C0258DC018FA303,
    "score(0, 0)": 0xE220A8397B1DCDAF,
}  # the first SplitMix64 output from seed 0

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
    result = subprocess.run(
        [python, "-c", PLACEMENT_SCRIPT, json.dumps(GOLDEN_NAMES), json.dumps(GOLDEN_KEYS)],
        capture_output=True,
        text=True,
        timeout=60,
        env=env,
        cwd=ROOT,
    )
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
            return client.nodes, {k: client.node_for(k) for k in keys}, values, singles, deleted, await client.dbsize()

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
            return (
                client.nodes,
                await client.ping(),
                await client.echo("hi"),
                await client.flushdb(),
                await client.dbsize(),
                await client.info(),
                await client.execute("dbsize"),
                await client.execute("get", "k"),
            )

    names, pings, echoes, flushed, sizes, infos, raw, get = run(main())
    assert pings == dict.fromkeys(names, True) and echoes == dict.fromkeys(names, "hi")
    assert flushed == dict.fromkeys(names, None) and sizes == dict.fromkeys(names, 0)
    assert list(infos) == list(names) and all(isinstance(info, dict) for info in infos.values())
    assert raw == dict.fromkeys(names, ["ok", "0"]) and get == ["not_found"]


@pytest.mark.parametrize(
    "method, args, outcome",
    [
        ("multi_get", ([],), []),
        ("multi_set", ({},), None),
        ("multi_del", ([],), 0),
        ("multi_get", ([b"a", bytearray(b"a"), "a"],), [None, None, None]),
        ("multi_get", (["a", 1],), TypeError("keys\\[1\\] must be bytes or str, not int")),
        ("multi_get", ("abc",), TypeError("keys must be an iterable of keys")),
        ("multi_set", ({"a": None},), TypeError("mapping\\['a'\\] must be bytes, str or int, not NoneType")),
        ("get", (1.5,), TypeError("key must be bytes or str, not float")),
        ("incr", ("a", "1"), TypeError("amount must be int, not str")),
    ],
)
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


@pytest.mark.parametrize(
    "answer, error",
    [
        (frame("error", "broken"), nivra.ResponseError),
        (frame("ok", "k1"), nivra.NivraError),  # a key without its value
        (None, nivra.TimeoutError),  # never answered: the node's connection expires
    ],
    ids=["failure status", "malformed reply", "no answer"],
)
def test_one_failing_part_fails_the_multi_key_call_once_the_others_have_answered(start_server, scripted, answer, error):
    def node(peer, _):
        while peer.read_request() is not None:
            if answer is not None:
                peer.pause()  # the other nodes answer first
                peer.send(answer)

    odd = scripted(node)
    servers = [start_server(), start_server()]
    keys = [f"k{i}" for i in range(40)]

    async def main():
        names = [f"127.0.0.1:{odd.port}"] + [address(s) for s in servers]  # its part first
        async with ShardedClient(names, command_timeout=0.5) as client:
            owners = {client.node_for(k) for k in keys}
            healthy = [k for k in keys if client.node_for(k) != names[0]]
            await client.multi_set({k: f"value of {k}" for k in healthy})
            with pytest.raises(error):
                await client.multi_get(keys)
            return owners, healthy, await client.multi_get(healthy)

    owners, healthy, values = run(main())
    assert len(owners) == 3  # every node had a part
    assert values == [f"value of {k}".encode() for k in healthy]


@pytest.mark.parametrize("decode", [False, True], ids=["bytes", "str"])
def test_values_find_their_keys_whatever_order_a_node_answers_in(start_server, scripted, decode):
    def node(peer, _):  # every value, in the reverse of the order asked
        while (request := peer.read_request()) is not None:
            peer.send(frame("ok", *(f for k in request[:0:-1] for f in (k, b"value of " + k))))

    odd = scripted(node)
    keys = [f"k{i}" for i in range(40)]

    async def main():
        names = [f"127.0.0.1:{odd.port}", address(start_server())]
        async with ShardedClient(names, decode_responses=decode) as client:
            theirs = [k for k in keys if client.node_for(k) == names[0]]
            await client.multi_set({k: f"value of {k}" for k in keys if k not in theirs})
            return theirs, await client.multi_get(keys)

    theirs, values = run(main())
    assert len(theirs) > 1 and values == [f"value of {k}" if decode else f"value of {k}".encode() for k in keys]


@pytest.mark.parametrize("decode", [False, True], ids=["bytes", "str"])
def test_keys_of_a_node_that_is_down_go_to_the_next_and_come_back_in_the_callers_order(
    start_server, refusing_ports, decode
):
    server = start_server()
    keys = [f"k{i}" for i in range(40)]

    async def main():
        down = f"127.0.0.1:{refusing_ports[0]}"
        options = {"eject_unhealthy": True, "failure_threshold": 1, "health_backoff": 60, "decode_responses": decode}
        async with ShardedClient([address(server), down], **options) as client:
            owners = {client.node_for(k) for k in keys}
            async with asyncio.timeout(WAIT):
                while client.stats()[down]["healthy"]:
                    with pytest.raises(nivra.ConnectionError):
                        await client.multi_get(keys)
            # Every key now goes to the one node left: the keys it owns and
            # those moved to it make one request, in the caller's order.
            await client.multi_set({k: f"value of {k}" for k in keys})
            return owners, await client.multi_get([*keys, "missing"]), await client.multi_del(keys)

    owners, values, deleted = run(main())
    assert len(owners) == 2
    assert values == [f"value of {k}".encode() if not decode else f"value of {k}" for k in keys] + [None]
    assert deleted == len(keys)


def test_multi_key_calls_answered_or_cancelled_leave_no_memory_behind(three):
    keys = [f"k{i}" for i in range(100)]

    async def main():
        async with ShardedClient([address(s) for s in three]) as client:
            await client.multi_set({k: k for k in keys[::2]})

            async def cycles(count):
                for _ in range(count):
                    await client.multi_get(keys)
                    client.multi_get(keys).cancel()  # its parts cancelled, their replies dropped
                    await client.multi_del(["absent", "missing", "gone"])
                await client.ping()  # every reply of a cancelled call is in

            return await allocation_growth(cycles, 300, 3000)

    assert run(main()) < 100


@pytest.mark.parametrize("busy", [False, True], ids=["idle connections", "requests in flight"])
def test_a_multi_key_calls_parts_all_leave_in_the_turn_that_made_it_without_a_task(three, busy):
    keys = [f"k{i}" for i in range(30)]

    async def main():
        async with ShardedClient([address(s) for s in three]) as client:
            await client.multi_set({k: k for k in keys})
            before = {name: s["writes"] for name, s in client.stats().items()}
            tasks = len(asyncio.all_tasks())
            pings = client.ping() if busy else None  # one request on every connection first
            call = client.multi_get(keys)
            started = len(asyncio.all_tasks()) - tasks
            await asyncio.sleep(0)  # one turn of the loop: its flushes have run, no reply is read yet
            written = {name: s["writes"] - before[name] for name, s in client.stats().items()}
            early = call.done()
            values = await call
            if pings is not None:
                await pings
            return started, written, early, values

    started, written, early, values = run(main())
    assert started == 0 and not early
    # Idle, each part is written at once; behind a request in flight, in the turn's flush.
    assert set(written.values()) == {2 if busy else 1}
    assert values == [k.encode() for k in keys]


# ---- health --------------------------------------------------------------------------------


@pytest.mark.parametrize("eject", [False, True], ids=["fail fast", "eject"])
def test_a_node_killed_mid_load_fails_alone_and_is_readmitted_after_restart(start_server, eject):
    servers = [start_server() for _ in range(3)]
    victim = servers[1]
    events: list[tuple[str, str]] = []
    keys = [f"key-{i}" for i in range(200)]

    async def main():
        client = ShardedClient(
            [address(s) for s in servers],
            eject_unhealthy=eject,
            retries=0,
            health_backoff=0.01,
            health_backoff_max=0.05,
            on_node_unhealthy=lambda name: events.append(("unhealthy", name)),
            on_node_healthy=lambda name: events.append(("healthy", name)),
        )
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
            await wait_until(lambda: ("unhealthy", name) in events)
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
            await wait_until(lambda: ("healthy", name) in events)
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


@pytest.mark.parametrize(
    "eject, message",
    [(False, "node 127.0.0.1:[0-9]+ is unhealthy"), (True, "every node is unhealthy")],
    ids=["fail fast", "eject"],
)
def test_every_node_down_gives_one_clear_error_and_close_leaves_nothing_running(refusing_ports, eject, message):
    keys = [f"k{i}" for i in range(30)]

    async def main():
        before = asyncio.all_tasks()
        client = ShardedClient(
            [("127.0.0.1", port) for port in refusing_ports],
            eject_unhealthy=eject,
            failure_threshold=2,
            health_backoff=60,
        )
        async with client:
            async with asyncio.timeout(WAIT):
                while any(s["healthy"] for s in client.stats().values()):
                    with pytest.raises(nivra.ConnectionError):
                        await client.multi_get(keys)
            with pytest.raises(nivra.ConnectionError, match=message):
                await client.multi_get(keys)
            with pytest.raises(nivra.ConnectionError, match=message):
                await client.get("k1")
            assert all(node.health_task is not None for node in client._nodes)
        await wait_until(lambda: asyncio.all_tasks() == before)
        return client.stats()

    stats = run(main())
    assert all(s["healthy"] and s["connections_open"] == 0 for s in stats.values())  # forgotten by close


# ---- arguments -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "nodes, options, error, match",
    [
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
    ],
)
def test_bad_arguments_are_refused_clearly(nodes, options, error, match):
    with pytest.raises(error, match=match):
        ShardedClient(nodes, **options)


def test_node_forms_names_and_weights():
    client = ShardedClient(
        {
            "nivra://:secret@127.0.0.1:7001": 2,
            "127.0.0.1:7002": 1,
            ("::1", 7003): 1,
            "nivra+unix:///run/n.sock": 1,
            "localhost": 1,
        }
    )
    assert client.nodes == ("127.0.0.1:7001", "127.0.0.1:7002", "[::1]:7003", "unix:/run/n.sock", "localhost:7036")
    assert "secret" not in repr(client) and "secret" not in str(client.stats())
    assert client._placement.weights == (2.0, 1.0, 1.0, 1.0, 1.0)
    assert client.node_client("127.0.0.1:7002")._port == 7002
    with pytest.raises(KeyError, match="no node named"):
        client.node_client("nowhere:1")


# ---- typing --------------------------------------------------------------------------------

TYPED_USE = """
import asyncio
from nivra import Client, ShardedClient


async def main() -> None:
    async with ShardedClient(["127.0.0.1:7001", ("127.0.0.1", 7002, 2.0)], eject_unhealthy=True,
                             on_node_unhealthy=print, on_node_added=print, command_timeout=None) as client:
        value: bytes | None = await client.get("k")
        values: list[bytes | None] = await client.multi_get(["a", "b"])
        sizes: dict[str, int] = await client.dbsize()
        node: str = client.node_for("k")
        one: Client[bytes] = client.node_client(node)
        stats: dict[str, dict[str, int]] = client.stats()
        added: str = await client.add_node(("127.0.0.1", 7003), weight=0.5)
        await client.remove_node(added)
        weights: dict[str, float] = client.weights
        print(value, values, sizes, one, stats, weights)
    text = ShardedClient({"127.0.0.1:7001": 1.0}, decode_responses=True)
    name: str | None = await text.get("k")
    print(name)


asyncio.run(main())
"""


def test_mypy_strict_accepts_the_typed_sharded_client(tmp_path):
    pytest.importorskip("mypy")
    (tmp_path / "use.py").write_text(TYPED_USE)
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), "use.py"],
        capture_output=True,
        text=True,
        timeout=300,
        cwd=tmp_path,
    )
    assert result.returncode == 0, result.stdout + result.stderr


# ---- a node that stops answering -----------------------------------------------------------


class Switch:
    """A loopback proxy in front of a server, switchable at any time:

    - ``forward``: bytes go both ways;
    - ``hold``: replies are kept until ``release()``;
    - ``silent``: a black hole: connections are accepted and read, never
      answered. A connection that was silent once stays so (what it dropped
      would put later replies against the wrong requests); new connections
      made after ``forward`` is set again are answered.
    """

    def __init__(self, target) -> None:
        self.target = (target.host, target.port)
        self.mode = "forward"
        self.held: list[tuple[asyncio.StreamWriter, bytes]] = []
        self.tasks: set[asyncio.Task] = set()
        self.writers: set[asyncio.StreamWriter] = set()

    async def __aenter__(self) -> Switch:
        self.server = await asyncio.start_server(self._serve, "127.0.0.1", 0)
        self.port = self.server.sockets[0].getsockname()[1]
        self.name = f"127.0.0.1:{self.port}"
        return self

    async def __aexit__(self, *exc_info) -> None:
        self.server.close()
        for writer in self.writers:
            writer.transport.abort()
        for task in self.tasks:
            task.cancel()
        await asyncio.gather(*self.tasks, return_exceptions=True)

    def release(self) -> None:
        self.mode = "forward"
        held, self.held = self.held, []
        for writer, data in held:
            writer.write(data)

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        task = asyncio.current_task()
        self.tasks.add(task)
        self.writers.add(writer)
        muted = [self.mode == "silent"]
        upstream = None
        try:
            if not muted[0]:
                up_reader, upstream = await asyncio.open_connection(*self.target)
                self.writers.add(upstream)
                pump = asyncio.create_task(self._replies(up_reader, writer, muted))
                self.tasks.add(pump)
            while data := await reader.read(65536):
                if self.mode == "silent":
                    muted[0] = True
                if not muted[0]:
                    upstream.write(data)
        except (ConnectionError, asyncio.CancelledError):
            pass
        finally:
            writer.transport.abort()
            if upstream is not None:
                upstream.transport.abort()
            self.tasks.discard(task)

    async def _replies(self, up_reader, writer, muted) -> None:
        try:
            while data := await up_reader.read(65536):
                if self.mode == "silent":
                    muted[0] = True
                if muted[0]:
                    continue
                if self.mode == "hold":
                    self.held.append((writer, data))
                else:
                    writer.write(data)
        except (ConnectionError, asyncio.CancelledError):
            pass
        finally:
            writer.transport.abort()


@pytest.fixture
def four(start_server):
    return [start_server() for _ in range(4)]


def value_of(key: str, writer: int, step: int) -> str:
    return f"{key}={writer}.{step}"


class Load:
    """Tasks that set then get keys, each value checked against its own key."""

    def __init__(self, client: ShardedClient, keys: list[str], tasks: int) -> None:
        self.client, self.keys = client, keys
        self.running = True
        self.phase = 0  # set by the test; each failure keeps the phase its call started in
        self.wrong: list[str] = []
        self.failures: list[tuple[str, BaseException, int]] = []
        self.done = 0
        self.workers = [asyncio.create_task(self._work(n)) for n in range(tasks)]

    async def _work(self, number: int) -> None:
        step = 0
        while self.running:
            key = self.keys[(number * 31 + step) % len(self.keys)]
            step += 1
            phase = self.phase
            try:
                await self.client.set(key, value_of(key, number, step))
                value = await self.client.get(key)
            except (nivra.ConnectionError, nivra.TimeoutError) as error:
                self.failures.append((key, error, phase))
                await asyncio.sleep(0.001)
                continue
            self.done += 1
            if value is not None and not value.startswith(f"{key}=".encode()):
                self.wrong.append(f"{key}: {value!r}")

    async def stop(self) -> None:
        self.running = False
        await asyncio.gather(*self.workers)


def recorder(events: list[tuple[str, str]]) -> dict[str, object]:
    return {
        f"on_node_{kind}": (lambda name, kind=kind: events.append((kind, name)))
        for kind in ("added", "unhealthy", "healthy", "removed")
    }


@pytest.mark.parametrize("eject", [False, True], ids=["fail fast", "eject"])
def test_a_node_that_stops_answering_is_found_ejected_and_readmitted_once_it_answers(four, eject):
    events: list[tuple[str, str]] = []
    keys = [f"key-{i}" for i in range(200)]

    async def main():
        before = asyncio.all_tasks()
        async with Switch(four[3]) as switch:
            # The healthy nodes keep the default command_timeout (1 s): a stalled
            # machine must not make them fail; the one that will go silent has
            # a short one, from its URL.
            client = ShardedClient(
                [address(s) for s in four[:3]],
                eject_unhealthy=eject,
                health_backoff=0.01,
                health_backoff_max=0.05,
                **recorder(events),
            )
            async with client:
                name = await client.add_node(f"nivra://{switch.name}?command_timeout=0.5")
                on_victim = {k for k in keys if client.node_for(k) == name}
                down_key = next(k for k in (f"probe-{i}" for i in range(1000)) if client.node_for(k) == name)
                load = Load(client, keys, 20)
                await wait_until(lambda: load.done > 100)
                switch.mode = "silent"
                await wait_until(lambda: ("unhealthy", name) in events)
                down = client.stats()[name]
                if eject:
                    assert client.node_for(down_key) != name
                    await client.set(down_key, "moved")
                    assert await client.multi_get([down_key, "probe-x"]) == [b"moved", None]
                else:
                    assert client.node_for(down_key) == name
                    for call in (client.get(down_key), client.multi_get(["probe-x", down_key])):
                        with pytest.raises(nivra.ConnectionError) as caught:
                            await call
                        assert str(caught.value).startswith(f"node {name} is unhealthy (3 failures in a row: ")
                        assert "no reply within command_timeout (0.5 s)" in str(caught.value)
                # While it is silent, its checks connect and are not answered: it stays down.
                checks = down["health_checks"]
                await wait_until(lambda: client.stats()[name]["health_checks"] >= checks + 2)
                assert not client.stats()[name]["healthy"]
                switch.mode = "forward"
                await wait_until(lambda: ("healthy", name) in events)
                load.phase = 1
                await client.set(down_key, "back")
                readmitted = (client.node_for(down_key), await client.get(down_key))
                done = load.done
                await wait_until(lambda: load.done > done + 100)
                await load.stop()
                await client.remove_node(name)
                after = client.stats()
            # Closed: nothing pending, open or running (but the proxy's own tasks).
            await wait_until(lambda: asyncio.all_tasks() - switch.tasks == before)
            assert all(s["pending"] == s["connections_open"] == 0 for s in client.stats().values())
            return name, on_victim, load, down, readmitted, after

    name, on_victim, load, down, readmitted, after = run(main())
    assert not load.wrong
    assert {key for key, _, _ in load.failures} <= on_victim  # the other nodes never failed a request
    assert not [failure for failure in load.failures if failure[2]]  # none once it was back
    assert down["healthy"] is False and down["times_unhealthy"] == 1
    # Every failure an expiry (a check may have added one since the third).
    assert down["consecutive_failures"] == down["timeouts_in_a_row"] >= 3
    assert readmitted == (name, b"back")
    assert events == [("added", name), ("unhealthy", name), ("healthy", name), ("removed", name)]
    assert name not in after and all(s["healthy"] and s["times_unhealthy"] == 0 for s in after.values())


def test_an_expired_connection_is_one_failure_and_an_answer_ends_the_row(four):
    """Fifty callers waiting on one connection that expires make one failure;
    an answered request starts the count again; connections made in between
    change nothing."""

    async def main():
        async with Switch(four[0]) as switch:
            client = ShardedClient([switch.name], command_timeout=0.3, health_backoff=60)
            name = switch.name
            rows = []

            async def expire_once():
                switch.mode = "silent"
                results = await asyncio.gather(*(client.get(f"k{i}") for i in range(50)), return_exceptions=True)
                assert all(isinstance(r, nivra.TimeoutError) for r in results)
                switch.mode = "forward"
                stats = client.stats()[name]
                rows.append((stats["consecutive_failures"], stats["timeouts_in_a_row"], stats["healthy"]))

            async with client:
                await client.set("k1", "v")
                await expire_once()
                await expire_once()
                assert await client.get("k1") == b"v"  # answered: the row ends
                rows.append(
                    tuple(client.stats()[name][k] for k in ("consecutive_failures", "timeouts_in_a_row", "healthy"))
                )
                for _ in range(3):
                    await expire_once()
                connects = client.stats()[name]["connects"]
            return rows, connects

    rows, connects = run(main())
    assert rows == [(1, 1, True), (2, 2, True), (0, 0, True), (1, 1, True), (2, 2, True), (3, 3, False)]
    assert connects == 5  # each expiry on a connection of its own: none of them reset the count


@pytest.mark.parametrize(
    "options, url_query, plain, from_url",
    [
        ({}, "", 1.0, 1.0),
        ({"command_timeout": 0.25}, "", 0.25, 0.25),
        ({"command_timeout": None}, "", None, None),  # None given: no bound
        ({}, "?command_timeout=2", 1.0, 2.0),
        ({"command_timeout": None}, "?command_timeout=2", None, None),  # keyword options override a URL's
    ],
)
def test_nodes_have_a_command_timeout_of_one_second_unless_told_otherwise(options, url_query, plain, from_url):
    async def main():
        client = ShardedClient(["127.0.0.1:7001", f"nivra://127.0.0.1:7002{url_query}"], **options)
        await client.add_node("127.0.0.1:7003")
        return [client.node_client(f"127.0.0.1:700{i}")._command_timeout for i in (1, 2, 3)]

    assert run(main()) == [plain, from_url, plain]


def test_a_node_that_keeps_refusing_connections_names_the_failures_that_made_it_unhealthy(refusing_ports):
    async def main():
        async with ShardedClient(
            [("127.0.0.1", port) for port in refusing_ports], failure_threshold=2, health_backoff=60
        ) as client:
            name = client.node_for("k")
            for _ in range(2):
                with pytest.raises(nivra.ConnectionError, match="cannot connect"):
                    await client.get("k")
            with pytest.raises(nivra.ConnectionError) as caught:
                await client.get("k")
            return name, str(caught.value), client.stats()[name]

    name, message, stats = run(main())
    assert message.startswith(f"node {name} is unhealthy (2 failures in a row: cannot connect to {name}: ")
    assert "(x2)" in message
    assert stats["consecutive_failures"] == 2 and stats["timeouts_in_a_row"] == 0


# ---- nodes added and removed ---------------------------------------------------------------


@pytest.mark.parametrize("before, after", [(10, 11), (11, 10)], ids=["10 to 11", "11 to 10"])
def test_adding_or_removing_a_node_moves_the_share_theory_predicts_and_only_its_keys(before, after):
    keys = [f"user:{i}" for i in range(20_000)]

    async def main():
        client = ShardedClient(NAMES[:before])
        old = [client.node_for(k) for k in keys]
        if after > before:
            assert await client.add_node(NAMES[before]) == NAMES[before]
        else:
            await client.remove_node(NAMES[after])
        return old, [client.node_for(k) for k in keys], client.nodes

    old, new, nodes = run(main())
    assert nodes == tuple(NAMES[:after])
    moved = [(a, b) for a, b in zip(old, new) if a != b]
    assert abs(len(moved) / len(keys) - 1 / 11) < 0.015
    if after > before:
        assert {b for _, b in moved} == {NAMES[before]}  # every moved key goes to the new node
    else:
        assert {a for a, _ in moved} == {NAMES[after]}  # only the removed node's keys move
        assert set(new) == set(NAMES[:after])


def test_nodes_added_and_removed_under_load_keep_every_value_with_its_key(four):
    events: list[tuple[str, str]] = []
    keys = [f"key-{i}" for i in range(300)]
    names = [address(s) for s in four]

    async def main():
        async with ShardedClient(names[:2], **recorder(events)) as client:
            load = Load(client, keys, 30)

            async def some_work():
                done = load.done
                await wait_until(lambda: load.done > done + 50)

            await some_work()
            steps = [
                ("add", names[2]),
                ("add", (four[3].host, four[3].port, 2.0)),
                ("remove", names[0]),
                ("remove", names[2]),
                ("add", names[0]),
            ]
            for step, node in steps:
                if step == "add":
                    await client.add_node(node)
                else:
                    await client.remove_node(node)
                await some_work()
            await load.stop()
            nodes, weights = client.nodes, client.weights
            # Each key's value is on its node now, and only there.
            values = await client.multi_get(keys)
            placed = {k: client.node_for(k) for k in keys}
            stats = client.stats()
        return load, nodes, weights, values, placed, stats

    load, nodes, weights, values, placed, stats = run(main())
    assert not load.wrong and not load.failures
    assert nodes == (names[1], names[3], names[0])
    assert weights == {names[1]: 1.0, names[3]: 2.0, names[0]: 1.0}
    assert {name: s["weight"] for name, s in stats.items()} == weights
    assert events == [
        ("added", names[2]),
        ("added", names[3]),
        ("removed", names[0]),
        ("removed", names[2]),
        ("added", names[0]),
    ]
    servers = dict(zip(names, four))
    for key, value in zip(keys, values):
        assert value is None or value.startswith(f"{key}=".encode())
        assert value == servers[placed[key]].store.get(key.encode())  # read from the key's own node
    assert set(placed.values()) == set(nodes) and sum(v is not None for v in values) > len(keys) / 2


@pytest.mark.parametrize("ending", ["replies arrive", "close_timeout passes", "cancelled"])
def test_a_node_removed_with_requests_in_flight_finishes_them_then_closes(four, ending):
    keys = [f"k{i}" for i in range(100)]

    async def main():
        async with Switch(four[0]) as switch:
            options = {"close_timeout": 0.05} if ending == "close_timeout passes" else {}
            async with ShardedClient(
                [switch.name, *(address(s) for s in four[1:])], command_timeout=None, **options
            ) as client:
                name = switch.name
                removed_client = client.node_client(name)
                mine = [k for k in keys if client.node_for(k) == name]
                await client.multi_set({k: f"value of {k}" for k in keys})
                switch.mode = "hold" if ending != "close_timeout passes" else "silent"
                in_flight = [client.get(k) for k in mine]
                removal = asyncio.create_task(client.remove_node(name))
                await asyncio.sleep(0)
                await wait_until(lambda: switch.held or ending == "close_timeout passes")
                # From the call on, its keys go elsewhere, while its requests wait for their replies.
                assert name not in client.nodes and all(client.node_for(k) != name for k in mine)
                assert not removal.done()
                await client.set(mine[0], "moved")
                if ending == "replies arrive":
                    switch.release()
                elif ending == "cancelled":
                    removal.cancel()
                    with pytest.raises(asyncio.CancelledError):
                        await removal
                if not removal.cancelled():
                    await removal
                results = await asyncio.gather(*in_flight, return_exceptions=True)
                node = client.node_client  # the removed node's Client is gone from the client
                with pytest.raises(KeyError, match="no node named"):
                    node(name)
                moved = await client.get(mine[0])
            return mine, results, moved, removed_client.stats()

    mine, results, moved, stats = run(main())
    assert moved == b"moved"
    if ending == "replies arrive":
        assert results == [f"value of {k}".encode() for k in mine]
    else:
        assert all(isinstance(r, nivra.ConnectionError) and "closed" in str(r) for r in results), results[:3]
    assert stats["pending"] == 0 and stats["connections_open"] == 0


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda c: c.add_node("127.0.0.1:7001"), ValueError, "node 127.0.0.1:7001 is already a node"),
        (lambda c: c.add_node(("127.0.0.1", 7001, 3.0)), ValueError, "already a node"),
        (lambda c: c.add_node("127.0.0.1:7003", weight=0), ValueError, "weight must be a finite number above 0"),
        (
            lambda c: c.add_node("nivra://:secret@127.0.0.1:7003", weight=float("inf")),
            ValueError,
            "node '127.0.0.1:7003': a weight must be",
        ),
        (lambda c: c.add_node(("127.0.0.1", 7003, -1.0)), ValueError, "weight must be a finite number above 0"),
        (lambda c: c.add_node(7003), TypeError, "a node is"),
        (lambda c: c.add_node("127.0.0.1:x"), ValueError, "port must be a number"),
        (lambda c: c.add_node("nivra://:secret@127.0.0.1:7003?nonsense=1"), ValueError, "unknown URL option"),
        (lambda c: c.remove_node("127.0.0.1:7009"), KeyError, "no node named '127.0.0.1:7009'"),
        (lambda c: c.remove_node("nivra://:secret@127.0.0.1:7001"), KeyError, "no node named 'nivra://\\*\\*\\*@"),
        (lambda c: c.remove_node(("127.0.0.1", 7001)), TypeError, "name must be str"),
    ],
)
def test_bad_node_changes_are_refused_and_change_nothing(call, error, match):
    events: list[tuple[str, str]] = []

    async def main():
        client = ShardedClient({"127.0.0.1:7001": 1, "127.0.0.1:7002": 2}, **recorder(events))
        with pytest.raises(error, match=match) as caught:
            await call(client)
        await asyncio.sleep(0)
        return client.nodes, client.weights, caught.value

    nodes, weights, raised = run(main())
    assert nodes == ("127.0.0.1:7001", "127.0.0.1:7002") and weights == {"127.0.0.1:7001": 1.0, "127.0.0.1:7002": 2.0}
    assert not events and "secret" not in str(raised)


def test_the_last_node_cannot_be_removed_and_weight_overrides_the_forms_own():
    async def main():
        client = ShardedClient(["127.0.0.1:7001", "127.0.0.1:7002"])
        await client.remove_node("127.0.0.1:7001")
        with pytest.raises(ValueError, match="node 127.0.0.1:7002 is the last node"):
            await client.remove_node("127.0.0.1:7002")
        await client.add_node(("127.0.0.1", 7003, 3.0), weight=0.5)
        await client.add_node({"nivra://127.0.0.1:7004": 1}.popitem()[0], weight=2)
        return client.weights

    assert run(main()) == {"127.0.0.1:7002": 1.0, "127.0.0.1:7003": 0.5, "127.0.0.1:7004": 2.0}


def test_the_check_of_an_unhealthy_node_is_bounded_by_its_connect_timeout_and_a_connection_does_not_readmit(
    start_server,
):
    """The node refuses connections, then listens and never answers (its
    socket is never accepted from). Without a command_timeout, only the
    check's own bound ends each ping."""
    healthy = start_server()
    events: list[tuple[str, str]] = []
    hole = socket.socket()
    hole.bind(("127.0.0.1", 0))
    name = f"127.0.0.1:{hole.getsockname()[1]}"

    async def main():
        async with ShardedClient(
            [name, address(healthy)],
            failure_threshold=1,
            command_timeout=None,
            connect_timeout=0.1,
            close_timeout=0.05,
            health_backoff=0.01,
            health_backoff_max=0.02,
            **recorder(events),
        ) as client:
            key = next(k for k in (f"k{i}" for i in range(1000)) if client.node_for(k) == name)
            with pytest.raises(nivra.ConnectionError, match="cannot connect"):
                await client.get(key)
            await wait_until(lambda: events == [("unhealthy", name)])
            hole.listen()
            await wait_until(lambda: client.stats()[name]["health_checks"] >= 3)
            stats = client.stats()[name]
        return stats

    try:
        stats = run(main())
    finally:
        hole.close()
    assert stats["connects"] >= 1 and not stats["healthy"]  # connected, never answered: still down
    assert events == [("unhealthy", name)]
