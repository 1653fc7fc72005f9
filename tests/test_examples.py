"""The programs in examples/, each run against reference servers started here."""

from __future__ import annotations

import asyncio
import importlib.util
import sys
from pathlib import Path
from types import ModuleType

import pytest

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


def example(name: str) -> ModuleType:
    spec = importlib.util.spec_from_file_location(f"examples_{name}", EXAMPLES / f"{name}.py")
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # dataclasses and annotations look their module up
    spec.loader.exec_module(module)
    return module


def test_tour_runs_and_checks_its_replies(capsys):
    example("tour").main(["--tasks", "20", "--rounds", "5", "--batch", "100"])
    out = capsys.readouterr().out
    client_part, pool_part = out.split("The low-level layer")
    assert "incr counter -> 42" in client_part and "100 results, all ok" in client_part
    assert "100 requests, every task got its own replies, 1 connection" in client_part
    assert "get greeting -> b'h\\xc3\\xa9llo'" in out
    assert "incr counter -> b'42'" in out
    assert "100 replies, all ok" in out
    assert "100 requests, every task got its own replies" in out
    assert "Throughput:" in out and out.rstrip().endswith("Reference server stopped")
    sharded = out.split("The ShardedClient: three servers")[1]
    assert "multi_get of 30 keys" in sharded and sharded.count("127.0.0.1:") >= 9
    lost = sharded.split("event: ")[1].split(" unhealthy")[0]
    assert f"event: {lost} healthy" in sharded and f"is back on {lost}" in sharded
    assert "b'written while its node is down'" in sharded


def test_sharded_script_spreads_reads_back_and_removes_every_key(start_server, capsys):
    servers = [start_server() for _ in range(3)]
    nodes = [f"127.0.0.1:{server.port}" for server in servers]
    example("sharded").main([*nodes, "--keys", "90"])
    out = capsys.readouterr().out
    assert "90 keys written and read back over 3 nodes" in out and "90 keys removed" in out
    counts = [int(out.split(f"  {node}: ")[1].split(" keys")[0]) for node in nodes]
    assert sum(counts) == 90 and all(counts)
    assert all(not server.store for server in servers)
    assert "event:" not in out


@pytest.fixture
def web_service() -> ModuleType:
    pytest.importorskip("aiohttp", reason="aiohttp is not installed (make test installs it)")
    return example("web_service")


async def serve(app):
    from aiohttp.test_utils import TestClient, TestServer

    return TestClient(TestServer(app, host="127.0.0.1", port=0))


def test_web_service_caches_counts_and_reads_in_bulk(server, web_service):
    loads: list[int] = []
    original = web_service.load_item

    async def counted_load(item_id):
        loads.append(item_id)
        return await original(item_id)

    web_service.load_item = counted_load

    async def scenario():
        app = web_service.make_app(f"nivra://127.0.0.1:{server.port}")
        async with await serve(app) as http:
            first, second = await http.get("/items/7"), await http.get("/items/7")
            assert [first.headers["X-Cache"], second.headers["X-Cache"]] == ["miss", "hit"]
            assert await first.json() == await second.json() == {"id": 7, "name": "item 7", "price": 700}
            bulk = await (await http.get("/items?ids=6,7,8")).json()
            assert [item["id"] for item in bulk["items"]] == [6, 7, 8] and bulk["cached"] == 1
            again = await (await http.get("/items?ids=6,7,8")).json()
            assert again == {**bulk, "cached": 3}
            counts = [await (await http.post("/counters/visits")).json() for _ in range(3)]
            assert counts == [{"value": 1}, {"value": 2}, {"value": 3}]
            assert (await http.get("/items/seven")).status == 400
            client = app[web_service.CLIENT]
        assert client.stats()["connections_open"] == 0  # closed on shutdown

    asyncio.run(scenario())
    assert loads == [7, 6, 8]
    assert server.store[b"counter:visits"] == b"3"


def test_web_service_answers_503_while_the_cache_is_down(start_server, web_service):
    cache = start_server()

    async def scenario():
        app = web_service.make_app(f"nivra://127.0.0.1:{cache.port}", retries=0)
        async with await serve(app) as http:
            assert (await http.post("/counters/c")).status == 200
            start_server.stop(cache)
            down = await http.post("/counters/c")
            assert down.status == 503 and "cache unavailable" in await down.text()
            assert (await http.get("/items/1")).status == 503

    asyncio.run(scenario())


def test_web_service_refuses_to_start_without_its_cache(start_server, web_service):
    cache = start_server()
    port = cache.port
    start_server.stop(cache)

    async def scenario():
        import nivra

        with pytest.raises(nivra.ConnectionError, match=f"127.0.0.1:{port}"):
            async with await serve(web_service.make_app(f"nivra://127.0.0.1:{port}")):
                pass

    asyncio.run(scenario())
