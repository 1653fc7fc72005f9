"""What OpenTelemetry instrumentation costs the Client, off and on.

Client CPU per request (time.process_time; the server runs in its own
process), for 100 tasks sharing one Client and for one sequential task, on
asyncio and on uvloop. Each figure is the median over interleaved rounds,
so other load on the machine hits every side alike.

(a) Off: the Client never instrumented, and again after uninstrument()
    (in rounds that switch instrumentation on and off in turn), against the
    Client of commit BASELINE_COMMIT, the last one before instrumentation
    existed, taken from git into a temporary directory and imported as
    another package. Ratio off / before: at most 1.02.
(b) On, for tracing only, metrics only and both: what nivra adds beyond the
    SDK's own calls, (CPU on - CPU off) / CPU of the same SDK calls made
    alone (a span started and ended, a histogram record with its two clock
    readings, the same attributes) in a loop of their own: at most 1.10.
    The plain on / off ratio is printed beside it, and two figures that
    tell nivra's part from the SDK's:
    - "by the app": the same added CPU over that of the application making
      the same SDK calls itself around each await, telemetry off. The SDK's
      calls cost more there than in a tight loop of their own (its code and
      objects are no longer in the caches when the next request comes), and
      so they do inside nivra.
    - "nivra's own code": the added CPU with the API's no-op providers, less
      the CPU of their no-op calls alone: nivra's work per request without
      the SDK's, added to the SDK alone, over the SDK alone.

The SDK runs as an application would run it but without exporting: a
TracerProvider without span processors (spans are sampled and recorded,
then dropped) and a MeterProvider whose reader is only read on demand.
"""

import asyncio
import collections
import contextlib
import gc
import importlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from nivra import Client, telemetry  # noqa: E402
from server_process import server_process  # noqa: E402
from timing import on_each_loop, print_table, row  # noqa: E402

BASELINE_COMMIT = "e815e1b"
BASELINE_PACKAGE = "nivra_before_telemetry"
KEY = "bench-key"
TASKS, PER_TASK = 100, 50
SEQUENTIAL = 3_000
MODES = {"tracing": (True, False), "metrics": (False, True), "both": (True, True)}


@contextlib.contextmanager
def baseline_client():
    """The Client class of BASELINE_COMMIT, or None when git can not provide it."""
    root = HERE.parent
    directory = tempfile.mkdtemp(prefix="nivra-bench-")
    try:
        archive = subprocess.run(
            ["git", "-C", str(root), "archive", BASELINE_COMMIT, "src/nivra"], capture_output=True, check=True
        ).stdout
        subprocess.run(["tar", "-x", "-C", directory], input=archive, check=True)
        os.rename(os.path.join(directory, "src", "nivra"), os.path.join(directory, BASELINE_PACKAGE))
        sys.path.insert(0, directory)
        # Its native modules are the installed ones (nivra.core.*): only the
        # Python policy code differs.
        yield importlib.import_module(f"{BASELINE_PACKAGE}.client").Client
    except (OSError, subprocess.CalledProcessError) as error:
        print(f"  the Client of {BASELINE_COMMIT} is unavailable ({error}): its rows are skipped")
        yield None
    finally:
        if directory in sys.path:
            sys.path.remove(directory)
        shutil.rmtree(directory, ignore_errors=True)


def sdk():
    """A tracer provider and a meter provider that record without exporting."""
    from opentelemetry.sdk.metrics import MeterProvider
    from opentelemetry.sdk.metrics.export import InMemoryMetricReader
    from opentelemetry.sdk.trace import TracerProvider

    return TracerProvider(), MeterProvider(metric_readers=[InMemoryMetricReader()])


def cpu_per_request(n):
    """Decorator: an async body doing n requests -> its CPU seconds per request."""

    def wrap(body):
        async def run(*args):
            cpu = time.process_time()
            await body(*args)
            return (time.process_time() - cpu) / n

        return run

    return wrap


@cpu_per_request(TASKS * PER_TASK)
async def concurrent(client, sdk_calls=None):
    request = by_hand(client, *sdk_calls) if sdk_calls is not None else None

    async def worker():
        if request is not None:
            await request(PER_TASK)
            return
        get = client.get
        for _ in range(PER_TASK):
            await get(KEY)

    await asyncio.gather(*(worker() for _ in range(TASKS)))


@cpu_per_request(SEQUENTIAL)
async def sequential(client, sdk_calls=None):
    if sdk_calls is not None:
        await by_hand(client, *sdk_calls)(SEQUENTIAL)
        return
    get = client.get
    for _ in range(SEQUENTIAL):
        await get(KEY)


def by_hand(client, tracer, histogram, attributes):
    """n gets of client, telemetry off, each inside the SDK calls an
    instrumented request makes, made by the application around its await."""
    from opentelemetry.trace import SpanKind

    get, perf, client_kind = client.get, time.perf_counter, SpanKind.CLIENT

    async def requests(n):
        if histogram is None:
            for _ in range(n):
                span = tracer.start_span("GET", kind=client_kind, attributes=attributes)
                await get(KEY)
                span.end()
        elif tracer is None:
            for _ in range(n):
                start = perf()
                await get(KEY)
                histogram.record(perf() - start, attributes)
        else:
            for _ in range(n):
                start = perf()
                span = tracer.start_span("GET", kind=client_kind, attributes=attributes)
                await get(KEY)
                span.end()
                histogram.record(perf() - start, attributes)

    return requests


def sdk_alone(tracer, histogram, attributes, n):
    """CPU per request of the SDK calls an instrumented request makes, alone:
    a span started and ended (tracing), two clock readings and a histogram
    record (metrics)."""
    from opentelemetry.trace import SpanKind

    perf = time.perf_counter
    client_kind = SpanKind.CLIENT
    cpu = time.process_time()
    if histogram is None:
        for _ in range(n):
            tracer.start_span("GET", kind=client_kind, attributes=attributes).end()
    elif tracer is None:
        for _ in range(n):
            start = perf()
            histogram.record(perf() - start, attributes)
    else:
        for _ in range(n):
            start = perf()
            tracer.start_span("GET", kind=client_kind, attributes=attributes).end()
            histogram.record(perf() - start, attributes)
    return (time.process_time() - cpu) / n


def instruments(tracer_provider, meter_provider):
    """A tracer and a duration histogram like nivra's, of these providers."""
    from opentelemetry import metrics, trace

    tracer = trace.get_tracer("bench", tracer_provider=tracer_provider)
    histogram = metrics.get_meter("bench", meter_provider=meter_provider).create_histogram(
        "bench.duration", unit="s", explicit_bucket_boundaries_advisory=telemetry.DURATION_BUCKETS
    )
    return tracer, histogram


async def measure(label, host, port, before_class, rounds):
    clients = {"off": Client(host, port)}
    if before_class is not None:
        clients["before"] = before_class(host, port)
    for client in clients.values():
        await client.set(KEY, "v" * 32)
    from opentelemetry.metrics import NoOpMeterProvider
    from opentelemetry.trace import NoOpTracerProvider

    providers = {"sdk": sdk(), "no-op": (NoOpTracerProvider(), NoOpMeterProvider())}
    tools = {kind: instruments(*pair) for kind, pair in providers.items()}
    attributes = {"db.system.name": "nivra", "db.operation.name": "GET", "server.address": host, "server.port": port}

    def calls(kind, mode):
        tracer, histogram = tools[kind]
        tracing, metering = MODES[mode]
        return tracer if tracing else None, histogram if metering else None, attributes

    async def instrumented(kind, mode, body):
        telemetry.instrument(*providers[kind], tracing=MODES[mode][0], metrics=MODES[mode][1])
        try:
            gc.collect()
            return await body(clients["off"])
        finally:
            telemetry.uninstrument()

    rows = []
    for workload, body, n in (("100 tasks", concurrent, TASKS * PER_TASK), ("sequential", sequential, SEQUENTIAL)):
        # (a) never switched on yet: the two Clients alone, in alternating order.
        never = {name: [] for name in clients}
        for number in range(rounds):
            for name, client in clients.items() if number % 2 else reversed(clients.items()):
                gc.collect()
                never[name].append(await body(client))
        if "before" in never:
            rows.append(
                row(
                    f"telemetry never on vs before it, {workload} ({label})",
                    statistics.median(never["off"]),
                    statistics.median(never["before"]),
                )
            )
        # (b) switched on and off in turn.
        samples = collections.defaultdict(list)
        for _ in range(rounds):
            for name, client in clients.items():
                gc.collect()
                samples[name].append(await body(client))
            for mode in MODES:
                for kind in providers:
                    samples[kind, "on", mode].append(await instrumented(kind, mode, body))
                    gc.collect()
                    samples[kind, "alone", mode].append(sdk_alone(*calls(kind, mode), n))
                gc.collect()
                samples["app", mode].append(await body(clients["off"], calls("sdk", mode)))
        median = {name: statistics.median(values) for name, values in samples.items()}
        off = median["off"]
        if "before" in median:
            rows.append(
                row(f"telemetry off after uninstrument vs before it, {workload} ({label})", off, median["before"])
            )
        for mode in MODES:
            on, alone = median["sdk", "on", mode], median["sdk", "alone", mode]
            rows.append(row(f"telemetry {mode}: added vs SDK alone, {workload} ({label})", on - off, alone))
            rows.append(
                row(
                    f"telemetry {mode}: added vs SDK by the app, {workload} ({label})",
                    on - off,
                    median["app", mode] - off,
                )
            )
            # nivra's own code: instrumented with the API's no-op providers,
            # less what their no-op calls cost alone.
            own = median["no-op", "on", mode] - off - median["no-op", "alone", mode]
            rows.append(
                row(
                    f"telemetry {mode}: SDK alone + nivra's own code vs SDK alone, {workload} ({label})",
                    alone + own,
                    alone,
                )
            )
            rows.append(row(f"telemetry {mode}: on vs off, {workload} ({label})", on, off))
    for client in clients.values():
        await client.close()
    providers["sdk"][1].shutdown()
    return rows


def main(rounds=11):
    try:
        import opentelemetry.sdk  # noqa: F401
    except ImportError:
        print("  opentelemetry-sdk is not installed: skipped")
        return []
    with server_process() as (host, port), baseline_client() as before_class:
        rows = on_each_loop("the telemetry's cost", lambda label: measure(label, host, port, before_class, rounds))
    print_table(
        f"Telemetry (off: ratio to the Client of {BASELINE_COMMIT}, at most 1.02; on: what nivra adds "
        f"over the SDK's own calls, at most 1.10)",
        rows,
    )
    return rows


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 11)
