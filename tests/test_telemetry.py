"""OpenTelemetry traces and metrics, with the real SDK exporting to memory:
span names, parents, attributes, status and durations; the duration
histogram, the connection counter and the retries counter; failures,
cancellations, resends, sharded calls; nothing secret in what is exported;
and a process without OpenTelemetry at all."""

from __future__ import annotations

import asyncio
import subprocess
import sys
import textwrap
from dataclasses import dataclass
from typing import Any

import pytest
from opentelemetry.sdk.metrics import MeterProvider
from opentelemetry.sdk.metrics.export import InMemoryMetricReader
from opentelemetry.sdk.trace import SpanProcessor, TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from opentelemetry.trace import SpanKind, StatusCode

import nivra
from nivra import Client, ShardedClient, telemetry
from support import run


@dataclass
class Exported:
    spans: InMemorySpanExporter
    reader: InMemoryMetricReader
    tracer_provider: TracerProvider
    meter_provider: MeterProvider

    def finished(self) -> list[Any]:
        return list(self.spans.get_finished_spans())

    def points(self, name: str) -> list[Any]:
        """The data points of metric name, collected now."""
        data = self.reader.get_metrics_data()
        found = []
        for resource in data.resource_metrics if data is not None else ():
            for scope in resource.scope_metrics:
                for metric in scope.metrics:
                    if metric.name == name:
                        found += metric.data.data_points
        return found

    def json(self) -> str:
        """Everything exported so far, as text."""
        data = self.reader.get_metrics_data()
        return "\n".join([*(span.to_json() for span in self.finished()), data.to_json() if data else ""])


def providers() -> Exported:
    spans = InMemorySpanExporter()
    tracer_provider = TracerProvider()
    tracer_provider.add_span_processor(SimpleSpanProcessor(spans))
    reader = InMemoryMetricReader()
    return Exported(spans, reader, tracer_provider, MeterProvider(metric_readers=[reader]))


@pytest.fixture
def otel():
    exported = providers()
    telemetry.instrument(exported.tracer_provider, exported.meter_provider)
    yield exported
    telemetry.uninstrument()
    exported.meter_provider.shutdown()


def address(server) -> dict[str, Any]:
    return {"db.system.name": "nivra", "server.address": server.host, "server.port": server.port}


def duration_points(exported: Exported) -> dict[tuple[tuple[str, Any], ...], Any]:
    return {tuple(sorted(p.attributes.items())): p for p in exported.points("db.client.operation.duration")}


# One command of each kind: (the call, span name, batch size or None).
COMMANDS = {
    "get": (lambda c: c.get("k"), "GET", None),
    "set": (lambda c: c.set("k", "v"), "SET", None),
    "delete": (lambda c: c.delete("k"), "DEL", None),
    "incr": (lambda c: c.incr("n", 2), "INCR", None),
    "multi_get of 3": (lambda c: c.multi_get(["a", "b", "c"]), "MULTI_GET", 3),
    "multi_get of 1": (lambda c: c.multi_get(["a"]), "MULTI_GET", None),
    "multi_set of 2": (lambda c: c.multi_set({"a": 1, "b": 2}), "MULTI_SET", 2),
    "multi_del of 2": (lambda c: c.multi_del(["a", "b"]), "MULTI_DEL", 2),
    "execute, lower case": (lambda c: c.execute("echo", "x"), "ECHO", None),
    "execute multi_get": (lambda c: c.execute("multi_get", "a", "b"), "MULTI_GET", 2),
    "pipeline of 3": (lambda c: c.pipeline().set("a", 1).get("a").incr("n").execute(), "PIPELINE", 3),
}


@pytest.mark.parametrize("call, name, batch", COMMANDS.values(), ids=list(COMMANDS))
def test_a_request_is_one_client_span_under_the_callers_span_and_one_duration(otel, server, call, name, batch):
    tracer = otel.tracer_provider.get_tracer("app")

    async def main():
        async with Client(server.host, server.port) as client:
            await client.ping()  # the connection is open: only the call below is measured
            otel.spans.clear()
            with tracer.start_as_current_span("caller") as caller:
                await call(client)
            return caller

    caller = run(main())
    span, outer = otel.finished()
    assert outer.context.span_id == caller.context.span_id and span.name == name and span.kind is SpanKind.CLIENT
    assert span.parent.span_id == caller.context.span_id
    expected = {**address(server), "db.operation.name": name}
    if batch is not None:
        expected["db.operation.batch.size"] = batch
    assert dict(span.attributes) == expected
    assert span.status.status_code is StatusCode.UNSET and not span.events
    assert caller.start_time <= span.start_time < span.end_time <= caller.end_time
    points = duration_points(otel)
    point = points[tuple(sorted({**address(server), "db.operation.name": name}.items()))]
    assert point.count == 1 and 0 < point.sum < 10
    assert list(point.explicit_bounds) == [0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1, 5, 10]


def test_callers_whose_requests_share_one_write_each_parent_their_own_span(otel, server):
    tracer = otel.tracer_provider.get_tracer("app")

    async def caller(client, number):
        with tracer.start_as_current_span(f"caller {number}") as span:
            await client.get(f"k{number}")
            return span.context.span_id

    async def main():
        async with Client(server.host, server.port) as client:
            await client.ping()
            otel.spans.clear()
            ids = await asyncio.gather(*(caller(client, n) for n in range(5)))
            return ids, client.stats()["writes"]

    ids, writes = run(main())
    assert writes <= 3  # the ping, then the five gets in at most two writes
    parents = sorted(span.parent.span_id for span in otel.finished() if span.name == "GET")
    assert parents == sorted(ids)


def test_a_unix_socket_is_the_server_address_without_a_port(otel, start_server, tmp_path):
    path = str(tmp_path / "nivra.sock")
    start_server(unix_socket=path)

    async def main():
        async with Client(unix_socket=path) as client:
            await client.ping()

    run(main())
    (span,) = otel.finished()
    assert dict(span.attributes) == {"db.system.name": "nivra", "db.operation.name": "PING", "server.address": path}
    (point,) = otel.points("db.client.operation.duration")
    assert "server.port" not in point.attributes and point.attributes["server.address"] == path


def nivra_value() -> bytes:
    from faults import KEY_VALUE

    return KEY_VALUE


# ---- failures -----------------------------------------------------------------------------------


def cancelled_get(faults):
    async def call(client):
        task = asyncio.ensure_future(client.get("key"))
        while not faults.requests or faults.requests[-1][0] != b"get":  # the get is stalled
            await asyncio.sleep(0.005)
        task.cancel()
        await task

    return call


FAILURES = {
    # how the server misbehaves, the client's options, the call, what the caller gets, error.type
    "command_timeout": (
        "stall",
        {"command_timeout": 0.2},
        lambda faults: lambda c: c.get("key"),
        nivra.TimeoutError,
        "TimeoutError",
    ),
    "failure status": (
        None,
        {},
        lambda faults: lambda c: c.execute("no_such_command"),
        nivra.ResponseError,
        "ResponseError",
    ),
    "failure status of a typed command": (
        None,
        {},
        lambda faults: lambda c: c.incr("key"),  # its value is not a number
        nivra.ResponseError,
        "ResponseError",
    ),
    "connection lost, not resent": (
        "close",
        {"retries": 0},
        lambda faults: lambda c: c.get("key"),
        nivra.ConnectionError,
        "ConnectionError",
    ),
    "caller cancelled": ("stall", {}, cancelled_get, asyncio.CancelledError, "cancelled"),
    "caller's own timeout": (
        "stall",
        {},
        lambda faults: lambda c: asyncio.wait_for(c.get("key"), 0.1),
        TimeoutError,
        "cancelled",
    ),
}


@pytest.mark.parametrize("fault, options, call, raised, error_type", FAILURES.values(), ids=list(FAILURES))
def test_a_failed_request_has_status_error_and_its_error_type(otel, faults, fault, options, call, raised, error_type):
    async def main():
        async with Client(faults.host, faults.port, **options) as client:
            await client.ping()
            otel.spans.clear()
            if fault is not None:
                faults.inject(fault)
            seen = len(faults.requests)
            with pytest.raises(raised):
                await call(faults)(client)
            while fault == "stall" and len(faults.requests) == seen:
                await asyncio.sleep(0.005)  # until the request is held by the server, to be released
            faults.release()
            await client.ping()  # by its reply, a late reply to the call above was read and dropped

    run(main())
    (span,) = [span for span in otel.finished() if span.name != "PING"]
    assert span.status.status_code is StatusCode.ERROR
    assert span.attributes["error.type"] == error_type and span.end_time > span.start_time
    points = [p for p in otel.points("db.client.operation.duration") if "error.type" in p.attributes]
    assert [(p.attributes["error.type"], p.count) for p in points] == [(error_type, 1)]


@pytest.mark.parametrize(
    "call, name, value",
    [
        (lambda c: c.get("key"), "GET", nivra_value()),
        (lambda c: c.pipeline().get("key").get("key").execute(), "PIPELINE", [nivra_value()] * 2),
    ],
    ids=["command", "pipeline"],
)
def test_a_resend_after_a_server_restart_is_counted_on_the_span_and_the_counter(otel, faults, call, name, value):
    faults.inject("stall")  # the first request is cut off by the restart

    async def main():
        async with Client(faults.host, faults.port, retry_backoff=0.01) as client:
            answer = asyncio.ensure_future(call(client))
            while not faults.requests:
                await asyncio.sleep(0.005)
            await asyncio.to_thread(faults.kill)
            await asyncio.to_thread(faults.restart)
            return await answer, client.stats()

    answer, stats = run(main())
    assert answer == value and stats["retries"] == 1
    (span,) = otel.finished()
    assert span.name == name and span.status.status_code is StatusCode.UNSET and span.attributes["nivra.retries"] == 1
    (point,) = otel.points("db.client.operation.duration")
    assert point.count == 1 and "error.type" not in point.attributes
    (point,) = otel.points("nivra.client.retries")
    assert point.value == 1 and dict(point.attributes) == {"server.address": faults.host, "server.port": faults.port}


@pytest.mark.parametrize("reply", [[b"ok", b"v"], [b"fail", b"no"]], ids=["value", "failure status"])
def test_a_reply_converted_after_the_caller_stopped_waiting_ends_nothing_twice(otel, server, reply):
    async def main():
        async with Client(server.host, server.port) as client:
            future = asyncio.get_running_loop().create_future()
            get = nivra.client.converters(client).get
            convert = telemetry.active.command(client, future, b"3\nget\n1\nk\n\n", get)
            future.cancel()
            await asyncio.sleep(0)  # its done-callback runs
            try:
                convert(reply)
            except nivra.ResponseError:
                pass

    run(main())
    assert [(span.name, span.attributes["error.type"]) for span in otel.finished()] == [("GET", "cancelled")]
    assert [(p.attributes["error.type"], p.count) for p in otel.points("db.client.operation.duration")] == [
        ("cancelled", 1)
    ]


class BrokenProcessor(SpanProcessor):
    def on_end(self, span: Any) -> None:
        raise RuntimeError("the exporter broke")


@pytest.mark.parametrize(
    "call, outcome",
    [(lambda c: c.get("k"), b"v"), (lambda c: c.execute("no_such_command"), nivra.ResponseError)],
    ids=["reply", "failure status"],
)
def test_a_failing_span_processor_goes_to_the_loop_never_to_the_caller(server, call, outcome):
    tracer_provider = TracerProvider()
    tracer_provider.add_span_processor(BrokenProcessor())

    async def main():
        reported = []
        asyncio.get_running_loop().set_exception_handler(lambda loop, context: reported.append(context["exception"]))
        async with Client(server.host, server.port) as client:
            await client.set("k", "v")
            reported.clear()
            try:
                result = await call(client)
            except nivra.ResponseError as error:
                result = type(error)
        return result, reported

    telemetry.instrument(tracer_provider, tracing=True, metrics=False)
    try:
        result, reported = run(main())
    finally:
        telemetry.uninstrument()
    assert result == outcome
    assert [str(error) for error in reported] == ["the exporter broke"]


# ---- connections ----------------------------------------------------------------------------------


def test_open_connections_are_counted_used_or_idle(otel, faults):
    def counts() -> dict[str, int]:
        return {
            p.attributes["db.client.connection.state"]: p.value
            for p in otel.points("db.client.connection.count")
            if p.attributes.get("server.port") == faults.port
        }

    async def main():
        seen = []
        async with Client(faults.host, faults.port, connections=2) as client:
            await asyncio.gather(client.ping(), client.ping())  # both connections open
            seen.append(counts())
            faults.inject("stall")
            call = client.get("key")
            while not faults.requests[-1:] or faults.requests[-1][0] != b"get":
                await asyncio.sleep(0.005)
            seen.append(counts())
            faults.release()
            await call
            seen.append(counts())
        seen.append(counts())
        return seen

    assert run(main()) == [
        {"used": 0, "idle": 2},
        {"used": 1, "idle": 1},
        {"used": 0, "idle": 2},
        {"used": 0, "idle": 0},
    ]


# ---- sharded ----------------------------------------------------------------------------------------


@pytest.fixture
def two_nodes(start_server):
    return [start_server(), start_server()]


def keys_on_each_node(sharded: ShardedClient, wanted: int) -> dict[str, list[str]]:
    """wanted keys per node name."""
    found: dict[str, list[str]] = {name: [] for name in sharded.nodes}
    number = 0
    while any(len(keys) < wanted for keys in found.values()):
        key = f"key:{number}"
        number += 1
        keys = found[sharded.node_for(key)]
        if len(keys) < wanted:
            keys.append(key)
    return found


def test_a_sharded_call_is_a_parent_span_with_one_child_per_node_reached(otel, two_nodes):
    names = [f"{server.host}:{server.port}" for server in two_nodes]
    by_port = {server.port: server for server in two_nodes}

    async def main():
        async with ShardedClient(names) as sharded:
            keys = keys_on_each_node(sharded, 2)
            await sharded.ping()
            otel.spans.clear()
            await sharded.multi_get([*keys[names[0]], keys[names[1]][0]])  # two keys here, one there
            await sharded.multi_set({key: "v" for key in keys[names[1]]})  # every key on one node
            await sharded.dbsize()
            await sharded.get(keys[names[0]][0])

    run(main())
    spans = otel.finished()
    parents = [span for span in spans if span.parent is None]
    assert [(p.name, dict(p.attributes)) for p in parents] == [
        ("MULTI_GET", {"db.system.name": "nivra", "db.operation.name": "MULTI_GET", "db.operation.batch.size": 3}),
        ("MULTI_SET", {"db.system.name": "nivra", "db.operation.name": "MULTI_SET", "db.operation.batch.size": 2}),
        ("DBSIZE", {"db.system.name": "nivra", "db.operation.name": "DBSIZE"}),
        ("GET", {**address(two_nodes[0]), "db.operation.name": "GET"}),
    ]
    children = {
        parent.name: sorted(
            (span.attributes["server.port"], span.attributes.get("db.operation.batch.size"))
            for span in spans
            if span.parent and span.parent.span_id == parent.context.span_id
        )
        for parent in parents
    }
    first, second = two_nodes[0].port, two_nodes[1].port
    assert children == {
        "MULTI_GET": sorted([(first, 2), (second, None)]),
        "MULTI_SET": [(second, 2)],
        "DBSIZE": sorted([(first, None), (second, None)]),
        "GET": [],
    }
    for parent in parents:
        for span in spans:
            if span.parent and span.parent.span_id == parent.context.span_id:
                assert span.kind is SpanKind.CLIENT and span.name == parent.name
                assert span.attributes["server.address"] == by_port[span.attributes["server.port"]].host
                assert parent.start_time <= span.start_time and span.end_time <= parent.end_time


def test_a_sharded_call_that_fails_on_one_node_fails_its_parent_span(otel, two_nodes, start_server):
    names = [f"{server.host}:{server.port}" for server in two_nodes]

    async def main():
        async with ShardedClient(names, retries=0) as sharded:
            await sharded.ping()
            otel.spans.clear()
            start_server.stop(two_nodes[1])
            with pytest.raises(nivra.ConnectionError):
                await sharded.dbsize()

    run(main())
    (parent,) = [span for span in otel.finished() if span.parent is None]
    assert parent.status.status_code is StatusCode.ERROR and parent.attributes["error.type"] == "ConnectionError"


# ---- what is never exported -------------------------------------------------------------------------


def test_no_key_value_or_password_is_exported(otel, start_server, faults):
    password = "pass-word-SECRET-3f9"
    protected = start_server(password=password)
    key, value = "key-SECRET-81c", "value-SECRET-27d"

    async def main():
        async with Client.from_url(f"nivra://:{password}@{protected.host}:{protected.port}") as client:
            await client.set(key, value)
            await client.get(key)
            await client.multi_set({key: value, key + "2": value})
            await client.multi_get([key, key + "2"])
            await client.pipeline().set(key, value).get(key).execute()
            with pytest.raises(nivra.ResponseError):
                await client.execute("no_such_command", key, value)
        async with Client(protected.host, protected.port, password="wrong-SECRET-55") as client:
            with pytest.raises(nivra.AuthenticationError):
                await client.get(key)
        sharded_nodes = [f"nivra://:{password}@{protected.host}:{protected.port}"]
        async with ShardedClient(sharded_nodes) as sharded:
            await sharded.multi_get([key, key + "2"])

    run(main())
    exported = otel.json()
    assert "MULTI_GET" in exported and "server.address" in exported
    assert "SECRET" not in exported


# ---- switching on and off ------------------------------------------------------------------------


def test_instrument_options_replacing_and_switching_off(server):
    first, second = providers(), providers()

    def spans_and_points(exported):
        return len(exported.finished()), sum(p.count for p in exported.points("db.client.operation.duration"))

    async def main():
        async with Client(server.host, server.port) as client:
            await client.ping()  # before instrument(): nothing
            telemetry.instrument(first.tracer_provider, first.meter_provider, metrics=False)
            await client.ping()
            telemetry.instrument(second.tracer_provider, second.meter_provider, tracing=False)
            await client.ping()
            telemetry.instrument(second.tracer_provider, second.meter_provider)
            await client.ping()
            telemetry.uninstrument()
            await client.ping()
            telemetry.instrument(tracing=False, metrics=False)  # nothing to switch on: off
            await client.ping()
            return telemetry.active

    try:
        assert run(main()) is None
    finally:
        telemetry.uninstrument()
    assert spans_and_points(first) == (1, 0)
    assert spans_and_points(second) == (1, 2)


def test_a_request_in_flight_when_instrumentation_stops_still_ends_its_span(otel, faults):
    faults.inject("stall")

    async def main():
        async with Client(faults.host, faults.port) as client:
            call = client.get("key")
            while not faults.requests:
                await asyncio.sleep(0.005)
            telemetry.uninstrument()
            after = client.ping()
            faults.release()
            return await call, await after

    assert run(main()) == (nivra_value(), True)
    assert [(span.name, span.status.status_code) for span in otel.finished()] == [("GET", StatusCode.UNSET)]
    assert sum(p.count for p in otel.points("db.client.operation.duration")) == 1


@pytest.mark.parametrize(
    "options, error",
    [
        ({"tracing": 1}, "tracing must be bool, not int"),
        ({"metrics": "yes"}, "metrics must be bool, not str"),
    ],
)
def test_instrument_refuses_options_that_are_not_bool(options, error):
    with pytest.raises(TypeError, match=error):
        telemetry.instrument(**options)
    assert telemetry.active is None


WITHOUT_OPENTELEMETRY = textwrap.dedent("""
    import asyncio, sys

    class NoOpenTelemetry:
        def find_spec(self, name, path=None, target=None):
            if name == "opentelemetry" or name.startswith("opentelemetry."):
                raise ModuleNotFoundError(f"No module named {name!r}", name=name)

    sys.meta_path.insert(0, NoOpenTelemetry())
    import nivra
    from nivra import telemetry

    async def main():
        async with nivra.Client(sys.argv[1], int(sys.argv[2])) as client:
            await client.set("k", "v")
            print(await client.get("k"), await client.pipeline().get("k").execute())
        async with nivra.ShardedClient([f"{sys.argv[1]}:{sys.argv[2]}"]) as sharded:
            print(await sharded.multi_get(["k", "j"]))

    asyncio.run(main())
    telemetry.uninstrument()
    try:
        telemetry.instrument()
    except ImportError as error:
        print(error)
    print(sorted(name for name in sys.modules if name.startswith("opentelemetry")))
""")


def test_nivra_works_without_opentelemetry_installed(server):
    result = subprocess.run(
        [sys.executable, "-c", WITHOUT_OPENTELEMETRY, server.host, str(server.port)],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 0 and result.stderr == "", result.stderr
    assert result.stdout.splitlines() == [
        "b'v' [b'v']",
        "[b'v', None]",
        "nivra.telemetry needs OpenTelemetry's API: install the extra 'otel' (pip install 'nivra[otel]')",
        "[]",
    ]
