"""OpenTelemetry traces and metrics of Client, its pipelines and ShardedClient.

Off until ``instrument()`` is called, and then free of cost: each request
checks one flag, which instrument() and uninstrument() set in the
connection's native code beside ``active``, and nothing else happens. Nothing
here imports OpenTelemetry before ``instrument()``; ``pip install
'nivra[otel]'`` brings the API it needs.

Switched on, a request is seen at two points only: where it is made (its
span starts, in the caller's context) and where its reply or error reaches
the caller. A command's converter is queued wrapped in its Request, which
ends the span and records the duration as the reply is converted, right
before the caller's future gets the value; every other outcome (a timeout,
a lost connection, the caller's cancellation) ends the request through a
done-callback on that future, which the Request takes off again when the
reply arrives, so the common case schedules no callback. A pipeline ends
through its done-callback alone. Resends are told by the client as they
are scheduled. The open connections are counted when the metrics are
collected, by looking at the clients' connections, so the request path
counts nothing for them.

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
_CLIENT_KIND: Any = None  # SpanKind.CLIENT, once OpenTelemetry is imported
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
        global _CLIENT_KIND
        _CLIENT_KIND = self.client_kind = SpanKind.CLIENT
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

    def command(self, client: Client[Any], future: asyncio.Future[Any], packet: bytes, convert: Any) -> Any:  # type: ignore[type-arg, unused-ignore]
        """A command is being sent for the caller awaiting future, its reply
        to be converted by convert: the converter to queue in its place."""
        state = _client.telemetry_state(client)
        if state is None or state.source is not self:
            state = self.state(client)
        operation = state.named.get(convert)
        batch = 0
        if operation is None:
            name, batch = self.name_and_batch(packet)
            operation = state.operation(name)
        request = Request()
        request.convert = convert
        request.future = future
        request.operation = operation
        request.resends = 0
        tracer = operation.tracer
        if tracer is None:
            request.span = None
        elif batch > 1:
            attributes = {**operation.span_attributes, "db.operation.batch.size": batch}
            request.span = tracer.start_span(operation.name, kind=_CLIENT_KIND, attributes=attributes)
        else:
            request.span = tracer.start_span(operation.name, kind=_CLIENT_KIND, attributes=operation.span_attributes)
        request.start = _perf_counter() if operation.histogram is not None else 0.0
        # Every outcome but a reply the request's converter takes (those end in
        # Request.converted, which takes this callback off again).
        future.add_done_callback(request)
        return request.converted

    def pipeline(self, client: Client[Any], future: asyncio.Future[Any], size: int) -> None:  # type: ignore[type-arg, unused-ignore]
        """A pipeline of size commands is being sent for the caller awaiting future."""
        state = _client.telemetry_state(client)
        if state is None or state.source is not self:
            state = self.state(client)
        operation = state.operation("PIPELINE")
        request = PipelineRequest()
        request.convert = None
        request.future = future
        request.operation = operation
        request.resends = 0
        request.span = None
        if operation.tracer is not None:
            attributes = operation.span_attributes
            if size > 1:
                attributes = {**attributes, "db.operation.batch.size": size}
            request.span = operation.tracer.start_span("PIPELINE", kind=_CLIENT_KIND, attributes=attributes)
        request.start = _perf_counter() if operation.histogram is not None else 0.0
        state.pipelines[future] = request
        future.add_done_callback(request)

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
        for entry in entries:
            record = getattr(entry[1], "__self__", None)  # a command's Request.converted
            if record.__class__ is not Request:  # a pipeline's Batch
                record = earlier.pipelines.get(entry[0]) if earlier is not None else None
            if record is not None:
                record.resends = entry[4]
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
    """One client's attributes, built once per command name."""

    def __init__(self, source: Instrumentation, client: Client[Any]) -> None:  # type: ignore[type-arg, unused-ignore]
        self.source = source
        host, port = _client.endpoint(client)
        address: dict[str, Any] = {"server.address": host if port is not None else mask(host)}
        if port is not None:
            address["server.port"] = port
        self.address = address  # of the retries counter
        self.base = {"db.system.name": SYSTEM, **address}
        self.operations: dict[str, Operation] = {}  # by command name
        replies = _client.converters(client)
        # A typed command's converter names it: no need to read its request.
        self.named = {getattr(replies, attribute): self.operation(name) for attribute, name in _NAMED_BY_CONVERTER}
        # Pipelines in flight, to count their resends: future -> record.
        self.pipelines: dict[asyncio.Future[Any], PipelineRequest] = {}

    def operation(self, name: str) -> Operation:
        operation = self.operations.get(name)
        if operation is None:
            operation = Operation(self, name)
            if len(self.operations) < _NAMES_KEPT:
                self.operations[name] = operation
        return operation


class Operation:
    """A command of one client, as its spans and durations are reported:
    the attributes of a success, built once, and of each kind of failure,
    built when it first happens."""

    __slots__ = ("state", "name", "tracer", "histogram", "span_attributes", "metric_attributes", "failures")

    def __init__(self, state: ClientState, name: str) -> None:
        self.state = state
        self.name = name
        self.tracer = state.source.tracer
        self.histogram = state.source.histogram
        self.span_attributes = {**state.base, "db.operation.name": name}
        self.metric_attributes = self.span_attributes  # the same, without a batch size
        self.failures: dict[str, dict[str, Any]] = {}  # error.type -> the histogram's attributes

    def failure_attributes(self, error: str) -> dict[str, Any]:
        """The histogram's attributes of a request that failed with error."""
        attributes = self.failures.get(error)
        if attributes is None:
            attributes = {**self.metric_attributes, "error.type": error}
            if len(self.failures) < _NAMES_KEPT:
                self.failures[error] = attributes
        return attributes


class Request:
    """A command in flight: its span, when it started and how often it was
    resent. Its method ``converted`` is queued in place of the command's
    converter, so it sees the reply at the moment it is converted, right
    before the caller's future gets the value: the request ends there, with
    no callback to schedule. Every other outcome (a timeout, a lost
    connection, the caller's cancellation, close) ends the future without a
    reply, and the request with it: the Request itself is the future's
    done-callback, until ``converted`` takes it off.

    One object is both, so that taking the callback off needs no bound
    method made for the purpose, and the comparison it makes is one of
    identity."""

    __slots__ = ("convert", "future", "operation", "span", "start", "resends")

    convert: Any
    future: asyncio.Future[Any]
    operation: Operation
    span: Any
    start: float
    resends: int

    def converted(self, reply: list[bytes]) -> Any:
        """The reply converted by the command's converter: the request ends here."""
        # The callback found on the future: the caller is still waiting (once
        # the future is done, the callback has ended the request already).
        try:
            value = self.convert(reply)
        except Exception as error:  # the connection hands it to the caller
            if self.future.remove_done_callback(self):
                try:
                    self.end(type(error).__name__)
                except Exception as failure:
                    self.report(failure)
            raise
        if not self.future.remove_done_callback(self):
            return value
        try:
            operation = self.operation
            span = self.span
            if span is not None:
                if self.resends:
                    span.set_attribute("nivra.retries", self.resends)
                span.end()
            histogram = operation.histogram
            if histogram is not None:
                histogram.record(_perf_counter() - self.start, operation.metric_attributes)
        except Exception as failure:
            self.report(failure)
        return value

    def report(self, failure: Exception) -> None:
        """What failed in OpenTelemetry (a span processor, say) goes to the
        event loop's exception handler, as it would from a done-callback,
        and never in place of the caller's reply."""
        self.future.get_loop().call_exception_handler(
            {"message": "OpenTelemetry failed to end a request's span or record its duration", "exception": failure}
        )

    def __call__(self, future: asyncio.Future[Any]) -> None:
        """The future ended without a reply converted here."""
        self.end(_error_type(future))

    def end(self, error: str | None) -> None:
        """The request ended: a success (error None) or the error's type."""
        operation = self.operation
        span = self.span
        if span is not None:
            if error is not None:
                span.set_status(operation.state.source.error_status)
                span.set_attribute("error.type", error)
            if self.resends:
                span.set_attribute("nivra.retries", self.resends)
            span.end()
        histogram = operation.histogram
        if histogram is not None:
            attributes = operation.metric_attributes if error is None else operation.failure_attributes(error)
            histogram.record(_perf_counter() - self.start, attributes)


class PipelineRequest(Request):
    """A pipeline in flight: it always ends through its future's
    done-callback (the Batch that takes its replies is the connection's)."""

    __slots__ = ()

    def __call__(self, future: asyncio.Future[Any]) -> None:
        self.operation.state.pipelines.pop(future, None)
        self.end(_error_type(future))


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
