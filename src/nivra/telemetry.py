"""OpenTelemetry traces and metrics of Client, its pipelines and ShardedClient.

Off until ``instrument()`` is called, and then free of cost: each request
checks one module-level flag (``active``) and nothing else happens. Nothing
here imports OpenTelemetry before ``instrument()``; ``pip install
'nivra[otel]'`` brings the API it needs.

Switched on, a request is seen at two points only: where it is made (its
span starts, in the caller's context, and a done-callback is put on the
future the caller awaits) and where its reply or error reaches the caller
(that callback: the span ends, the duration is recorded). Resends are told
by the client as they are scheduled. The open connections are counted when
the metrics are collected, by looking at the clients' connections, so the
request path counts nothing for them.

Spans and metrics carry the server's address, the command's name (as sent,
in upper case), batch sizes and error class names: never a key, a value or
a password.
"""

from __future__ import annotations

import asyncio
import time
import weakref
from collections.abc import Iterable
from typing import TYPE_CHECKING, Any

from . import __version__, _link
from . import client as _client  # for its functions only: client.py imports this module
from .redact import mask

if TYPE_CHECKING:
    from .client import Client

__all__ = ["instrument", "uninstrument", "DURATION_BUCKETS"]

# Bucket boundaries (seconds) of db.client.operation.duration.
DURATION_BUCKETS = (0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1.0, 5.0, 10.0)

SYSTEM = "nivra"
CANCELLED = "cancelled"  # error.type of a request whose caller stopped waiting

# The instrumentation in force, or None: the one flag the clients check per request.
active: Instrumentation | None = None

# Typed commands whose converter alone names them (no batch size to read
# from the request): Converters attribute -> the command as sent, upper case.
_NAMED_BY_CONVERTER = (
    ("get", "GET"),
    ("set", "SET"),
    ("delete", "DEL"),
    ("exists", "EXISTS"),
    ("incr", "INCR"),
    ("dbsize", "DBSIZE"),
    ("ping", "PING"),
    ("echo", "ECHO"),
    ("info", "INFO"),
    ("flushdb", "FLUSHDB"),
)
# Commands whose fields are keys, or key-value pairs: their batch size.
_KEYS_PER_FIELD = {b"multi_get": 1, b"multi_del": 1, b"multi_set": 2}
# Distinct command names remembered (execute() takes any name).
_NAMES_KEPT = 256

_perf_counter = time.perf_counter
_meters_observed: Any = weakref.WeakSet()  # meters whose connection counter exists already


def instrument(
    tracer_provider: Any = None, meter_provider: Any = None, *, tracing: bool = True, metrics: bool = True
) -> None:
    """Switch OpenTelemetry tracing and metrics on for every client of the process.

    Clients made before the call are instrumented from their next request
    on. Calling it again replaces the providers; ``uninstrument()`` switches
    everything off.

    Args:
        tracer_provider: The TracerProvider spans go to; None: the global one.
        meter_provider: The MeterProvider metrics go to; None: the global one.
        tracing: One CLIENT span per command, pipeline and sharded call.
        metrics: The histogram ``db.client.operation.duration``, the
            up-down counter ``db.client.connection.count`` and the counter
            ``nivra.client.retries``.

    Raises:
        ImportError: OpenTelemetry's API is not installed (``pip install 'nivra[otel]'``).
    """
    global active
    for name, value in (("tracing", tracing), ("metrics", metrics)):
        if not isinstance(value, bool):
            raise TypeError(f"{name} must be bool, not {type(value).__name__}")
    try:
        import opentelemetry.metrics  # noqa: F401
        import opentelemetry.trace  # noqa: F401
    except ImportError as error:
        raise ImportError(
            "nivra.telemetry needs OpenTelemetry's API: install the extra 'otel' (pip install 'nivra[otel]')",
            name=error.name,
        ) from error
    if not tracing and not metrics:
        uninstrument()
        return
    active = Instrumentation(
        tracer_provider if tracing else None, meter_provider if metrics else None, tracing, metrics
    )
    _link.set_observed(True)  # requests take the client's own path, where they are seen


def uninstrument() -> None:
    """Switch instrumentation off: requests made from now on cost nothing
    more. Requests already in flight still end their spans. Does nothing
    when instrument() was never called (or OpenTelemetry is not installed)."""
    global active
    active = None
    _link.set_observed(False)


def _command_name(packet: bytes) -> bytes:
    """The first field of a request: its command, as sent."""
    end = packet.index(b"\n")
    start = end + 1
    return packet[start : start + int(packet[:end])]


def _field_count(packet: bytes) -> int:
    """The fields of a request after its command."""
    position, count = 0, -1
    while packet[position] != 0x0A:  # the empty line that ends a request
        end = packet.index(b"\n", position)
        position = end + 2 + int(packet[position:end])
        count += 1
    return count


class Instrumentation:
    """What instrument() switched on: the tracer, the instruments, and the
    per-client state they share."""

    def __init__(self, tracer_provider: Any, meter_provider: Any, tracing: bool, metrics: bool) -> None:
        from opentelemetry import metrics as otel_metrics
        from opentelemetry import trace as otel_trace
        from opentelemetry.trace import SpanKind, Status, StatusCode

        self.tracer = None
        if tracing:
            self.tracer = otel_trace.get_tracer("nivra", __version__, tracer_provider=tracer_provider)
        self.client_kind = SpanKind.CLIENT
        self.error_status = Status(StatusCode.ERROR)
        self.set_span_in_context = otel_trace.set_span_in_context
        from opentelemetry import context as otel_context

        self.attach, self.detach = otel_context.attach, otel_context.detach
        self.histogram = self.retries = self.meter = None
        if metrics:
            meter = otel_metrics.get_meter("nivra", __version__, meter_provider=meter_provider)
            self.meter = meter
            try:
                self.histogram = meter.create_histogram(
                    "db.client.operation.duration",
                    unit="s",
                    description="Duration of database client operations.",
                    explicit_bucket_boundaries_advisory=DURATION_BUCKETS,
                )
            except TypeError:  # an API before bucket advice: the SDK's view decides
                self.histogram = meter.create_histogram(
                    "db.client.operation.duration", unit="s", description="Duration of database client operations."
                )
            self.retries = meter.create_counter(
                "nivra.client.retries", unit="{retry}", description="Requests resent after a lost connection."
            )
            if meter not in _meters_observed:
                # One counter per meter (asking again returns the first one,
                # callbacks and all): it reports for whichever instrumentation
                # uses this meter at the time.
                _meters_observed.add(meter)
                meter.create_observable_up_down_counter(
                    "db.client.connection.count",
                    callbacks=[_connection_counter(meter)],
                    unit="{connection}",
                    description="Open connections, by state: used (a request pending) or idle.",
                )
        self.names: dict[bytes, str] = {}
        self.parents: dict[asyncio.Future[Any], Any] = {}  # a sharded call's future -> its span
        self.end_parent = self._end_parent

    # ---- requests of a Client ---------------------------------------------------------------------

    def state(self, client: Client[Any]) -> ClientState:  # type: ignore[type-arg, unused-ignore]
        """The client's state for this instrumentation, made on its first request."""
        state = _client.telemetry_state(client)
        if state is None or state.source is not self:
            state = ClientState(self, client)
            _client.keep_telemetry_state(client, state)
        return state

    def command(self, client: Client[Any], future: asyncio.Future[Any], packet: bytes, convert: Any) -> None:  # type: ignore[type-arg, unused-ignore]
        """A command is being sent for the caller awaiting future."""
        state = _client.telemetry_state(client)
        if state is None or state.source is not self:
            state = self.state(client)
        name = state.named.get(convert)
        if name is None:
            name, batch = self.name_and_batch(packet)
            state.start(future, name, batch)
            return
        # The common case inline: a typed command without a batch.
        span = None
        tracer = self.tracer
        if tracer is not None:
            attributes = state.span_attributes.get(name) or state.attributes(name)
            span = tracer.start_span(name, kind=self.client_kind, attributes=attributes)
        state.pending[future] = (span, _perf_counter() if self.histogram is not None else 0.0, name, 0)
        future.add_done_callback(state.finish)

    def pipeline(self, client: Client[Any], future: asyncio.Future[Any], size: int) -> None:  # type: ignore[type-arg, unused-ignore]
        """A pipeline of size commands is being sent for the caller awaiting future."""
        state = _client.telemetry_state(client)
        if state is None or state.source is not self:
            state = self.state(client)
        state.start(future, "PIPELINE", size)

    def name_and_batch(self, packet: bytes) -> tuple[str, int]:
        """A request's span name (its command in upper case) and batch size (0: none)."""
        command = _command_name(packet)
        name = self.names.get(command)
        if name is None:
            name = command.decode("utf-8", "replace").upper()
            if len(self.names) < _NAMES_KEPT:
                self.names[command] = name
        per = _KEYS_PER_FIELD.get(command)
        return name, (_field_count(packet) // per if per is not None else 0)

    def resent(self, client: Client[Any], entries: Iterable[Any]) -> None:  # type: ignore[type-arg, unused-ignore]
        """Requests of client are to be resent (entries: as a connection
        queues them, with their attempt count)."""
        entries = list(entries)
        # The requests' records, even if made before instrument() was called again.
        earlier = _client.telemetry_state(client)
        if earlier is not None:
            pending = earlier.pending
            for entry in entries:
                record = pending.get(entry[0])
                if record is not None:
                    pending[entry[0]] = record[:3] + (entry[4],)
        if self.retries is not None:
            self.retries.add(len(entries), self.state(client).address)

    # ---- a ShardedClient's calls over several nodes -----------------------------------------------

    def spanning(self, name: str, batch: int, send: Any, *args: Any) -> asyncio.Future[Any]:
        """``send(*args)`` (a future) under a parent span ``name``: the
        requests it makes to the nodes are its children."""
        tracer = self.tracer
        if tracer is None:
            return send(*args)  # type: ignore[no-any-return]
        attributes: dict[str, Any] = {"db.system.name": SYSTEM, "db.operation.name": name}
        if batch > 1:
            attributes["db.operation.batch.size"] = batch
        span = tracer.start_span(name, kind=self.client_kind, attributes=attributes)
        token = self.attach(self.set_span_in_context(span))
        try:
            future = send(*args)
        except BaseException as error:
            span.set_status(self.error_status)
            span.set_attribute("error.type", type(error).__name__)
            span.end()
            raise
        finally:
            self.detach(token)
        self.parents[future] = span
        future.add_done_callback(self.end_parent)
        return future  # type: ignore[no-any-return]

    def _end_parent(self, future: asyncio.Future[Any]) -> None:
        span = self.parents.pop(future)
        error = _error_type(future)
        if error is not None:
            span.set_status(self.error_status)
            span.set_attribute("error.type", error)
        span.end()


def _error_type(future: asyncio.Future[Any]) -> str | None:
    """error.type of a finished request: None for a success."""
    if future.cancelled():
        return CANCELLED
    error = future.exception()
    return None if error is None else type(error).__name__


class ClientState:
    """One client's attributes, built once, and its requests in flight."""

    def __init__(self, source: Instrumentation, client: Client[Any]) -> None:  # type: ignore[type-arg, unused-ignore]
        self.source = source
        self.tracer = source.tracer
        self.histogram = source.histogram
        self.client_kind = source.client_kind
        host, port = _client.endpoint(client)
        address: dict[str, Any] = {"server.address": host if port is not None else mask(host)}
        if port is not None:
            address["server.port"] = port
        self.address = address  # of the retries counter
        self.base = {"db.system.name": SYSTEM, **address}
        self.span_attributes: dict[str, dict[str, Any]] = {}  # by command name
        self.metric_attributes: dict[str, dict[str, Any]] = {}  # by name, and "name error-type"
        replies = _client.converters(client)
        self.named = {getattr(replies, attribute): name for attribute, name in _NAMED_BY_CONVERTER}
        # Requests in flight: future -> (span, start, name, resends).
        self.pending: dict[asyncio.Future[Any], tuple[Any, float, str, int]] = {}
        self.finish = self._finish

    def attributes(self, name: str) -> dict[str, Any]:
        attributes = self.span_attributes.get(name)
        if attributes is None:
            attributes = {**self.base, "db.operation.name": name}
            if len(self.span_attributes) < _NAMES_KEPT:
                self.span_attributes[name] = attributes
        return attributes

    def start(self, future: asyncio.Future[Any], name: str, batch: int) -> None:
        span = None
        if self.tracer is not None:
            attributes = self.span_attributes.get(name) or self.attributes(name)
            if batch > 1:
                attributes = {**attributes, "db.operation.batch.size": batch}
            span = self.tracer.start_span(name, kind=self.client_kind, attributes=attributes)
        self.pending[future] = (span, _perf_counter() if self.histogram is not None else 0.0, name, 0)
        future.add_done_callback(self.finish)

    def _finish(self, future: asyncio.Future[Any]) -> None:
        """The reply or the error is being handed to the caller."""
        span, start, name, resends = self.pending.pop(future)
        if future.cancelled():
            error: str | None = CANCELLED
        else:
            failure = future.exception()
            error = None if failure is None else type(failure).__name__
        if span is not None:
            if error is not None:
                span.set_status(self.source.error_status)
                span.set_attribute("error.type", error)
            if resends:
                span.set_attribute("nivra.retries", resends)
            span.end()
        histogram = self.histogram
        if histogram is not None:
            if error is None:
                attributes = self.metric_attributes.get(name) or self.failure_attributes(name, None)
            else:
                attributes = self.failure_attributes(name, error)
            histogram.record(_perf_counter() - start, attributes)

    def failure_attributes(self, name: str, error: str | None) -> dict[str, Any]:
        """The histogram's attributes of a request that failed with error (or succeeded: None)."""
        key = name if error is None else f"{name} {error}"
        attributes = self.metric_attributes.get(key)
        if attributes is None:
            attributes = {**self.base, "db.operation.name": name}
            if error is not None:
                attributes["error.type"] = error
            if len(self.metric_attributes) < _NAMES_KEPT:
                self.metric_attributes[key] = attributes
        return attributes


def _connection_counter(meter: Any) -> Any:
    """The callback of db.client.connection.count on meter: the open
    connections of every client, used or idle, by server."""
    from opentelemetry.metrics import Observation

    def observe(_options: Any) -> list[Any]:
        if active is None or active.meter is not meter:
            return []
        counts: dict[tuple[str, int | None, str], int] = {}
        for client in _client.live_clients():
            state = _client.telemetry_state(client)
            if state is None:
                continue  # no request made since instrument(): no connection of its was counted
            host, port = state.address["server.address"], state.address.get("server.port")
            used, idle = _client.connection_states(client)
            # Both states every time, zeros included, so that a closed
            # connection's series goes back to 0 instead of keeping its last value.
            counts[host, port, "used"] = counts.get((host, port, "used"), 0) + used
            counts[host, port, "idle"] = counts.get((host, port, "idle"), 0) + idle
        observations = []
        for (host, port, used_or_idle), number in counts.items():
            attributes: dict[str, Any] = {"db.client.connection.state": used_or_idle, "server.address": host}
            if port is not None:
                attributes["server.port"] = port
            observations.append(Observation(number, attributes))
        return observations

    return observe
