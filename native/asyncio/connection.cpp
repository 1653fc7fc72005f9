// class Connection: one TCP connection to the server. Construction and
// printing, the connectedness test, opening with optional authentication,
// sending commands and reading replies, the pending-reply probe, closing
// and finalisation.
//
// Every method reaches other methods through attribute lookup on the object
// and module globals through the module namespace at each use. Replies owed
// to the caller are counted in `replies_owed`: raised when a request is
// handed to the writer, lowered when a reply is returned, so that the probe
// reports a connection whose exchange is unfinished as in use.
//
// Bodies own nothing in their C++ frame across a co_await: an awaitable is
// made by a plain function and handed over at once, and what must live across
// a suspension sits in the coroutine object's slots, where the collector sees
// it (a task abandoned mid-await is then freed like an `async def` one).
//
// What callers rely on, odd as some of it looks (keep it; the tests named
// pin it, in tests/test_connection*.py unless said):
// - Methods reach each other, and module globals (encode_command, asyncio),
//   by lookup at each use: a subclass or a patched global takes effect
//   (test_encode_command_is_looked_up_at_each_call).
// - Its own errors are builtins with one fixed text: ConnectionError "Server
//   closed", RuntimeError "Invalid password" raised over the failure that
//   caused it; what the streams raise reaches the caller unchanged
//   (test_server_closed_while_a_reply_is_awaited,
//   test_server_closing_after_auth_means_invalid_password).
// - The constructor checks every argument before assigning any
//   (test_constructor_errors_assign_nothing); repr is
//   "Connection(host=H,port=P)" (test_repr); is_connected reads `writer` only
//   once `reader` is set (test_is_connected_reads_writer_only_when_reader_is_set);
//   connect on an open connection does nothing
//   (test_connect_on_an_open_connection_does_nothing); an empty password is
//   sent (test_an_empty_password_is_sent).
// - The probe (in_use) on a closed connection raises AttributeError
//   (test_probe_on_a_closed_connection_raises_attribute_error); on a peer that
//   closed it disconnects and raises "Server closed"
//   (test_probe_on_a_closed_peer_closes_and_raises); disconnect swallows
//   OSError only (test_disconnect_swallows_only_os_errors).
//
// Deliberate fixes, each where it lives:
// - The zero-timeout poll starts the read itself, takes what it delivers
//   without suspending and abandons it when it would wait: no task, no timer
//   (poll_read, stream_read_would_wait; test_poll_against_real_streams,
//   test_poll_creates_no_task_and_leaves_the_reader_waiterless).
// - A stream's own TimeoutError is a dead stream, raised, never read again in
//   a loop (read_from_socket_body, stream_failed;
//   test_a_stream_that_timed_out_is_dead_and_never_read_in_a_loop in
//   test_hardening.py).
// - Replies owed are counted and make the probe say "in use" until they are
//   read (replies_owed, reply_delivered;
//   test_an_owed_reply_makes_the_probe_say_busy_before_it_arrives).
// - A new stream starts clean (adopt_streams;
//   test_reconnection_drops_what_the_old_stream_left).
// - Only exactly [b"ok"] accepts a password, and a refused one closes the
//   connection (is_ok_reply, connect_body;
//   test_only_exactly_ok_accepts_a_password in test_hardening.py); a connect
//   cut short closes its stream (abandon_stream;
//   test_cancelled_authentication_closes_the_stream_and_the_next_connect_starts_over).
// - socket_keepalive also sets SO_KEEPALIVE (set_socket_options;
//   test_socket_options_on_the_real_socket); socket_recv_size must be positive
//   (init_impl; test_a_receive_size_that_could_never_read_is_refused).
// - disconnect waits for the close within a bound, then aborts the transport
//   (start_bounded_close_wait, abort_transport;
//   test_disconnect_from_a_peer_that_stopped_reading_is_bounded).
// - In a process other than its creator, streams are parked, never closed
//   (park_streams; test_disconnect_in_another_process_closes_nothing,
//   test_forked_child_dropping_connections_leaves_the_parent_working).
// - The finaliser closes on the connection's own loop and never makes one
//   (close_on_own_loop, del_impl;
//   test_dropped_on_another_thread_is_closed_on_its_own_loop,
//   test_dropped_after_its_loop_closed_is_left_alone_silently).
#include "asyncio/connection.hpp"

#include "asyncio/annotations.hpp"
#include "asyncio/creating_process.hpp"
#include "asyncio/module_state.hpp"
#include "core/wire.hpp"
#include "runtime/call.hpp"
#include "runtime/convert.hpp"

namespace nivra::connection {

namespace {

// ---- small helpers ----------------------------------------------------------

Object self_attr(PyObject* self, PyObject* name) { return get_attr(self, name); }

Object new_int(long value) { return Object::checked(PyLong_FromLong(value)); }

// The replies owed by this connection to its caller.
Py_ssize_t replies_owed(PyObject* self) {
  Object owed = get_attr(self, names().replies_owed);
  Py_ssize_t count = PyLong_AsSsize_t(owed.get());
  if (count == -1 && PyErr_Occurred()) throw_pending();
  return count;
}

void set_replies_owed(PyObject* self, Py_ssize_t count) {
  Object value = Object::checked(PyLong_FromSsize_t(count));
  set_attr(self, names().replies_owed, value.get());
}

// One reply was handed to the caller: one fewer owed, never below zero.
void reply_delivered(PyObject* self) {
  Py_ssize_t owed = replies_owed(self);
  if (owed > 0) set_replies_owed(self, owed - 1);
}

// `first, second = value`, with the interpreter's messages.
std::pair<Object, Object> unpack_pair(PyObject* value) {
  Object iterator = Object::steal(PyObject_GetIter(value));
  if (!iterator) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                   Py_TYPE(value)->tp_name);
    }
    throw_pending();
  }
  Object items[2];
  for (int i = 0; i < 2; ++i) {
    items[i] = Object::steal(PyIter_Next(iterator.get()));
    if (!items[i]) {
      if (PyErr_Occurred()) throw_pending();
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
      throw_pending();
    }
  }
  Object extra = Object::steal(PyIter_Next(iterator.get()));
  if (extra) {
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    throw_pending();
  }
  if (PyErr_Occurred()) throw_pending();
  return {std::move(items[0]), std::move(items[1])};
}

// Only exactly [b"ok"] accepts a password.
bool is_ok_reply(PyObject* reply) noexcept {
  if (!PyList_Check(reply) || PyList_GET_SIZE(reply) != 1) return false;
  PyObject* status = PyList_GET_ITEM(reply, 0);
  return PyBytes_Check(status) &&
         std::string_view(PyBytes_AS_STRING(status), static_cast<size_t>(PyBytes_GET_SIZE(status))) ==
             wire::kPasswordAccepted;
}

// Raises `newer` as the interpreter does while `older` is being handled.
[[noreturn]] void raise_with_context(PythonError newer, PyObject* older) {
  set_context(newer.value(), older);
  throw newer;
}

// A forked child keeps the streams it inherited alive and untouched: closing
// them, or letting them be collected (which closes their transport), would
// unregister the socket from the selector that the parent shares with it.
void park_streams(PyObject* self) {
  Object reader = get_attr(self, names().reader);
  Object writer = get_attr(self, names().writer);
  Object pair = Object::checked(PyTuple_Pack(2, reader.get(), writer.get()));
  check(PyList_Append(g_state.parked_streams, pair.get()));
}

// ---- __init__, __repr__, is_connected ---------------------------------------

Signature g_init_signature{"__init__",
                           {"self", "host", "port", "password", "socket_keepalive",
                            "socket_keepalive_options", "socket_recv_size"},
                           1};

PyObject* init_impl(FunctionObject*, PyObject* const* args, PyObject*) {
  PyObject* self = args[0];
  PyObject* host = args[1];
  PyObject* password = args[3];
  PyObject* options = args[5];
  // Conversions first, in this order; nothing is assigned if one fails.
  const int port = as_int32(args[2]);
  const bool keepalive = truthy(args[4]);
  const int recv_size = as_int32(args[6]);
  require_exact_or_none(host, &PyUnicode_Type, "host");
  require_exact_or_none(password, &PyUnicode_Type, "password");
  require_exact_or_none(options, &PyDict_Type, "socket_keepalive_options");
  // 0 would read as the end of the stream, a negative size never returns.
  if (recv_size <= 0) {
    PyErr_Format(PyExc_ValueError, "Argument 'socket_recv_size' must be greater than 0 (got %d)",
                 recv_size);
    throw_pending();
  }

  const Names& n = names();
  Object os = global(n.os);
  set_attr(self, n.pid, call_method(os.get(), n.getpid).get());
  set_attr(self, n.host, host);
  set_attr(self, n.port, new_int(port).get());
  set_attr(self, n.password, password);
  set_attr(self, n.socket_keepalive, keepalive ? Py_True : Py_False);
  Object kept_options = truthy(options) ? Object::borrow(options) : Object::checked(PyDict_New());
  set_attr(self, n.socket_keepalive_options, kept_options.get());
  set_attr(self, n.socket_recv_size, new_int(recv_size).get());
  set_attr(self, n.parser, call(g_state.reader_type).get());
  set_attr(self, n.reader, Py_None);
  set_attr(self, n.writer, Py_None);
  set_attr(self, n.next_response, Py_None);
  set_replies_owed(self, 0);
  Py_RETURN_NONE;
}

PyObject* repr_impl(FunctionObject*, PyObject* const* args, PyObject*) {
  PyObject* self = args[0];
  Object type_name = get_attr(reinterpret_cast<PyObject*>(Py_TYPE(self)), names().__name__);
  Object host = Object::checked(PyObject_Format(self_attr(self, names().host).get(), nullptr));
  Object port = Object::checked(PyObject_Format(self_attr(self, names().port).get(), nullptr));
  return PyUnicode_FromFormat("%S(host=%U,port=%U)", type_name.get(), host.get(), port.get());
}

PyObject* is_connected_impl(FunctionObject*, PyObject* const* args, PyObject*) {
  PyObject* self = args[0];
  if (get_attr(self, names().reader).is_none()) Py_RETURN_FALSE;
  return py_bool(!get_attr(self, names().writer).is_none()).release();
}

bool is_connected(PyObject* self) { return truthy(call_method(self, names().is_connected).get()); }

// ---- send_command, read_response, read_from_socket -------------------------

// Encodes one request and hands it to the writer; returns the writer's
// drain, to be awaited.
Object write_request(PyObject* self, PyObject* cmd, PyObject* args) {
  const Names& n = names();
  Object packet = call(global(n.encode_command).get(), cmd, args);
  Object writer = get_attr(self, n.writer);
  call_method(writer.get(), n.write, packet.get());
  set_replies_owed(self, replies_owed(self) + 1);
  return call_method(writer.get(), n.drain);
}

Body send_command_body(CoroutineObject& co) {
  co_await await(write_request(co.arg(0), co.arg(1), co.arg(2)));
  co_return Object::none();
}

Signature g_send_command_signature{"send_command", {"self", "cmd", "args"}, 3};

PyObject* send_command_impl(FunctionObject* function, PyObject* const* args, PyObject*) {
  require_exact_or_none(args[1], &PyUnicode_Type, "cmd");
  require_exact_or_none(args[2], &PyTuple_Type, "args");
  return start_coroutine(function, send_command_body, args, 3);
}

// The next reply the parser has completed, or None.
Object parsed_reply(PyObject* self) {
  Object parser = get_attr(self, names().parser);
  return call_method(parser.get(), names().get);
}

Body read_response_body(CoroutineObject& co) {
  PyObject* self = co.arg(0);
  const Names& n = names();
  {
    Object held = get_attr(self, n.next_response);
    if (!held.is_none()) {
      set_attr(self, n.next_response, Py_None);
      reply_delivered(self);
      co_return held;
    }
  }
  for (;;) {
    {
      Object reply = parsed_reply(self);
      if (!reply.is_none()) {
        reply_delivered(self);
        co_return reply;
      }
    }
    co_await await(call_method(self, n.read_from_socket, Py_True));
  }
}

// Whether a read from an asyncio stream reader would have to wait: nothing
// buffered, no end of stream, no error. Only for the library's own reader,
// whose state says so without starting a read; false (start the read and
// see) for anything else, or if that state is not there to read.
bool stream_read_would_wait(PyObject* reader) {
  const Names& n = names();
  Object stream_reader = Object::steal(PyObject_GetAttr(global(n.asyncio).get(), n.StreamReader));
  if (!stream_reader || reinterpret_cast<PyObject*>(Py_TYPE(reader)) != stream_reader.get()) {
    PyErr_Clear();
    return false;
  }
  Object buffer = Object::steal(PyObject_GetAttr(reader, n._buffer));
  Object eof = Object::steal(PyObject_GetAttr(reader, n._eof));
  Object exception = Object::steal(PyObject_GetAttr(reader, n._exception));
  if (!buffer || !eof || !exception || !PyByteArray_Check(buffer.get())) {
    PyErr_Clear();
    return false;
  }
  return PyByteArray_GET_SIZE(buffer.get()) == 0 && eof.get() == Py_False &&
         exception.get() == Py_None;
}

// reader.read(socket_recv_size): the read, not yet started.
Object start_read(PyObject* self) {
  Object reader = get_attr(self, names().reader);
  Object size = get_attr(self, names().socket_recv_size);
  return call_method(reader.get(), names().read, size.get());
}

// A read that never suspends: bytes already buffered (or the end of the
// stream, or its failure) are taken at once; false, with nothing started or
// left behind, when the read would have to wait.
bool poll_read(PyObject* self, Object& data) {
  // Cheaper than starting a read only to abandon it, the common case of the
  // probe on an idle connection.
  if (stream_read_would_wait(get_attr(self, names().reader).get())) return false;
  Object read = start_read(self);
  return try_await_now(read.get(), data);
}

// Whether the stream itself has failed: its reader holds an exception (a
// socket that timed out keeps raising it without ever waiting again).
bool stream_failed(PyObject* self) {
  Object reader = get_attr(self, names().reader);
  Object exception = Object::steal(PyObject_CallMethodNoArgs(reader.get(), names().exception));
  if (!exception) {
    // A reader without exception(): nothing to tell.
    PyErr_Clear();
    return false;
  }
  return !exception.is_none();
}

void feed_received(PyObject* self, PyObject* data) {
  const Names& n = names();
  if (!truthy(data)) {
    Object connection_error = global(n.ConnectionError);
    Object text = Object::checked(PyUnicode_FromString("Server closed"));
    PyErr_SetObject(connection_error.get(), text.get());
    throw_pending();
  }
  Object parser = get_attr(self, n.parser);
  call_method(parser.get(), n.feed, data);
}

// One read from the stream, fed to the parser. With wait false it is a poll
// that never suspends (poll_read). A TimeoutError means "no data" only when
// it ended a read that waited on a live stream; one raised at once, or stored
// by a failed stream, is the stream's own death and is raised, so that no
// caller loops on a read that keeps failing without waiting.
Body read_from_socket_body(CoroutineObject& co) {
  PyObject* self = co.arg(0);
  const bool wait = co.arg(1) == Py_True;
  const Names& n = names();
  std::optional<PythonError> failure;
  bool waited = false;
  try {
    Object data;
    if (wait) {
      data = co_await await(start_read(self));
    } else if (!poll_read(self, data)) {
      co_return py_bool(false);
    }
    feed_received(self, data.get());
    co_return py_bool(true);
  } catch (PythonError& error) {
    failure.emplace(std::move(error));
    waited = wait && co.last_await_suspended();
  }
  Object asyncio = global(n.asyncio);
  Object cancelled = get_attr(asyncio.get(), n.CancelledError);
  if (failure->matches(cancelled.get())) throw std::move(*failure);
  Object timeout = get_attr(asyncio.get(), n.TimeoutError);
  if (failure->matches(timeout.get()) && waited && !stream_failed(self)) co_return py_bool(false);
  throw std::move(*failure);
}

Signature g_read_from_socket_signature{"read_from_socket", {"self", "wait"}, 2};

PyObject* read_from_socket_impl(FunctionObject* function, PyObject* const* args, PyObject*) {
  // Only the truth value of `wait` is kept, taken now.
  PyObject* bound[2] = {args[0], truthy(args[1]) ? Py_True : Py_False};
  return start_coroutine(function, read_from_socket_body, bound, 2);
}

// ---- connect ------------------------------------------------------------------

void set_socket_options(PyObject* self) {
  const Names& n = names();
  Object writer = get_attr(self, n.writer);
  Object transport = get_attr(writer.get(), n.transport);
  Object sock = call_method(transport.get(), n.get_extra_info, n.socket_text);
  if (sock.is_none()) return;
  Object socket_module = global(n.socket);
  Object one = new_int(1);
  Object tcp = get_attr(socket_module.get(), n.IPPROTO_TCP);
  call_method(sock.get(), n.setsockopt, tcp.get(), get_attr(socket_module.get(), n.TCP_NODELAY).get(),
              one.get());
  if (!truthy(get_attr(self, n.socket_keepalive).get())) return;
  Object sol_socket = get_attr(socket_module.get(), n.SOL_SOCKET);
  call_method(sock.get(), n.setsockopt, sol_socket.get(),
              get_attr(socket_module.get(), n.SO_REUSEADDR).get(), one.get());
  // Without it the TCP keepalive options below have no effect.
  call_method(sock.get(), n.setsockopt, sol_socket.get(),
              get_attr(socket_module.get(), n.SO_KEEPALIVE).get(), one.get());
  Object options = get_attr(self, n.socket_keepalive_options);
  Object items = call_method(options.get(), n.items);
  Object iterator = Object::checked(PyObject_GetIter(items.get()));
  while (Object item = Object::steal(PyIter_Next(iterator.get()))) {
    auto [option, value] = unpack_pair(item.get());
    call_method(sock.get(), n.setsockopt, tcp.get(), option.get(), value.get());
  }
  if (PyErr_Occurred()) throw_pending();
}

[[noreturn]] void raise_invalid_password() {
  Object text = Object::checked(PyUnicode_FromString("Invalid password"));
  PyErr_SetObject(g_state.runtime_error, text.get());
  throw_pending();
}

// asyncio.open_connection(host=self.host, port=self.port), not yet awaited.
Object start_open(PyObject* self) {
  const Names& n = names();
  Object open = get_attr(global(n.asyncio).get(), n.open_connection);
  Object host = get_attr(self, n.host);
  Object port = get_attr(self, n.port);
  PyObject* endpoint[] = {nullptr, host.get(), port.get()};
  return Object::checked(
      PyObject_Vectorcall(open.get(), endpoint + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, n.host_port));
}

// The event loop running now and this thread, or None: the finaliser closes
// the connection there, not on whatever loop the dropping thread has.
Object running_loop_and_thread() {
  Object loop = Object::steal(
      PyObject_CallMethodNoArgs(global(names().asyncio).get(), names().get_running_loop));
  if (!loop) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_pending();
    PyErr_Clear();
    return Object::none();
  }
  Object thread = Object::checked(PyLong_FromUnsignedLong(PyThread_get_thread_ident()));
  return Object::checked(PyTuple_Pack(2, loop.get(), thread.get()));
}

// Takes the new streams: from here on the connection is open.
void adopt_streams(PyObject* self, PyObject* streams) {
  const Names& n = names();
  auto [reader, writer] = unpack_pair(streams);
  set_attr(self, n.reader, reader.get());
  set_attr(self, n.writer, writer.get());
  // A new stream starts clean: nothing the old one left is delivered on it.
  set_attr(self, n.next_response, Py_None);
  call_method(get_attr(self, n.parser).get(), n.clear);
  set_replies_owed(self, 0);
  set_attr(self, n.opened_on, running_loop_and_thread().get());
}

// self.send_command("auth", (self.password,)), not yet awaited; empty when
// the password is None. The password is read once, and only the awaitable
// (which keeps it in its own arguments) leaves this function.
Object start_auth(PyObject* self) {
  Object password = get_attr(self, names().password);
  if (password.is_none()) return Object();
  Object auth_args = Object::checked(PyTuple_Pack(1, password.get()));
  return call_method(self, names().send_command, names().auth, auth_args.get());
}

// A connect cut short leaves nothing half-open: the stream it opened is
// closed at once, without waiting (its state is unknown), so that the next
// connect starts over. Nothing here may suspend.
void abandon_stream(PyObject* self) noexcept {
  const Names& n = names();
  Object writer = Object::steal(PyObject_GetAttr(self, n.writer));
  if (writer && !writer.is_none()) {
    Object closed = Object::steal(PyObject_CallMethodNoArgs(writer.get(), n.close));
  }
  PyErr_Clear();
  if (PyObject_SetAttr(self, n.reader, Py_None) < 0 || PyObject_SetAttr(self, n.writer, Py_None) < 0)
    PyErr_Clear();
}

constexpr Py_ssize_t kReadErrorSlot = 0;  // the failed read of the auth reply

Body connect_body(CoroutineObject& co) {
  PyObject* self = co.arg(0);
  const Names& n = names();
  if (is_connected(self)) co_return Object::none();
  // Whatever cuts the call short once the stream is open (an error, a
  // cancellation) closes it before going on.
  try {
    {
      Object streams = co_await await(start_open(self));
      adopt_streams(self, streams.get());
    }
    set_socket_options(self);
    {
      Object sending = start_auth(self);
      if (!sending) co_return Object::none();
      co_await await(std::move(sending));
    }
    // The reply must be a success; a failed read counts as a refusal too.
    bool accepted = false;
    try {
      Object reply = co_await await(call_method(self, n.read_response));
      accepted = is_ok_reply(reply.get());
    } catch (PythonError& error) {
      if (!error.matches(PyExc_Exception)) throw;
      co.keep(kReadErrorSlot, Object::steal(error.release()));
    }
    if (accepted) co_return Object::none();
    co_await await(call_method(self, n.disconnect));
    Object read_error = co.take(kReadErrorSlot);
    try {
      raise_invalid_password();
    } catch (PythonError& invalid) {
      raise_with_context(std::move(invalid), read_error.get());
    }
  } catch (PythonError&) {
    abandon_stream(self);
    throw;
  }
  co_return Object::none();  // not reached
}

// ---- in_use ---------------------------------------------------------------------

Body in_use_body(CoroutineObject& co) {
  PyObject* self = co.arg(0);
  const Names& n = names();
  // An unfinished exchange: a reply is still owed to the previous caller.
  if (replies_owed(self) > 0) co_return py_bool(true);
  if (get_attr(self, n.next_response).is_none()) {
    Object parser = get_attr(self, n.parser);
    set_attr(self, n.next_response, call_method(parser.get(), n.get).get());
  }
  if (!get_attr(self, n.next_response).is_none()) co_return py_bool(true);

  try {
    co_return co_await await(call_method(self, n.read_from_socket, Py_False));
  } catch (PythonError& error) {
    if (!error.matches(PyExc_Exception)) throw;
    co.keep(0, Object::steal(error.release()));
  }
  // The probe failed: close the connection, then raise the same error.
  try {
    co_await await(call_method(self, n.disconnect));
  } catch (PythonError& error) {
    Object first = co.take(0);
    raise_with_context(std::move(error), first.get());
  }
  Object first = co.take(0);
  throw PythonError::from_value(first.get());
}

// ---- disconnect, __del__ ------------------------------------------------------------

// How long disconnect waits for a closed stream to finish closing (its
// buffered data flushed) before it aborts the transport.
constexpr double kCloseWaitSeconds = 5.0;

constexpr Py_ssize_t kClosingWriterSlot = 0;

// asyncio.wait_for(writer.wait_closed(), bound), not yet awaited.
Object start_bounded_close_wait(PyObject* writer) {
  const Names& n = names();
  Object waiting = call_method(writer, n.wait_closed);
  Object bound = Object::checked(PyFloat_FromDouble(kCloseWaitSeconds));
  return call(get_attr(global(n.asyncio).get(), n.wait_for).get(), waiting.get(), bound.get());
}

// Drops the connection's transport and whatever it still buffers.
void abort_transport(PyObject* writer) noexcept {
  Object transport = Object::steal(PyObject_GetAttr(writer, names().transport));
  if (transport) {
    Object aborted = Object::steal(PyObject_CallMethodNoArgs(transport.get(), names().abort));
  }
  PyErr_Clear();
}

// Closes the stream. The connection counts as closed before the wait for the
// close begins, and the wait is bounded (a peer that stopped reading can hold
// a close forever); when it is cut short, by the bound or a cancellation, the
// transport is aborted, so no socket outlives the connection's close.
Body disconnect_body(CoroutineObject& co) {
  PyObject* self = co.arg(0);
  const Names& n = names();
  if (!is_connected(self)) co_return Object::none();
  if (!in_creating_process(self)) {
    park_streams(self);
    set_attr(self, n.reader, Py_None);
    set_attr(self, n.writer, Py_None);
    co_return Object::none();
  }
  bool closed = true;
  {
    Object writer = get_attr(self, n.writer);
    try {
      call_method(writer.get(), n.close);
    } catch (PythonError& error) {
      // A reset by the peer and the like: the stream is gone either way.
      if (!error.matches(g_state.os_error)) throw;
      closed = false;
    }
    co.keep(kClosingWriterSlot, std::move(writer));
  }
  set_attr(self, n.reader, Py_None);
  set_attr(self, n.writer, Py_None);
  if (!closed) co_return Object::none();
  try {
    co_await await(start_bounded_close_wait(co.held(kClosingWriterSlot)));
  } catch (PythonError& error) {
    Object writer = co.take(kClosingWriterSlot);
    const bool timed_out = error.matches(PyExc_TimeoutError);
    if (timed_out || !error.matches(g_state.os_error)) abort_transport(writer.get());
    if (!error.matches(g_state.os_error)) throw;
  }
  co_return Object::none();
}

// Closes a connection dropped while open on the loop it was opened on: on
// that loop's own thread as the loop allows (a task when it runs, to the end
// when it does not); from another thread by handing the close to the loop
// thread-safely; not at all when that loop is closed (its transports went
// with it). No loop is ever made or run for a thread that does not own it.
// Ordinary errors are swallowed.
void close_on_own_loop(PyObject* self) {
  const Names& n = names();
  Object opened_on = Object::steal(PyObject_GetAttr(self, n.opened_on));
  if (!opened_on) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_pending();
    PyErr_Clear();
    opened_on = Object::none();
  }
  if (!PyTuple_Check(opened_on.get()) || PyTuple_GET_SIZE(opened_on.get()) != 2) {
    // Streams given by hand, not by connect: the loop of this thread, if one runs.
    opened_on = running_loop_and_thread();
    if (opened_on.is_none()) return;
  }
  PyObject* loop = PyTuple_GET_ITEM(opened_on.get(), 0);
  const unsigned long owner = PyLong_AsUnsignedLong(PyTuple_GET_ITEM(opened_on.get(), 1));
  if (owner == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw_pending();
  if (truthy(call_method(loop, n.is_closed).get())) return;
  Object closing = call_method(self, n.disconnect);
  if (owner != PyThread_get_thread_ident()) {
    Object hand_over = get_attr(global(n.asyncio).get(), n.run_coroutine_threadsafe);
    call(hand_over.get(), closing.get(), loop);
  } else if (truthy(call_method(loop, n.is_running).get())) {
    call_method(loop, n.create_task, closing.get());
  } else {
    call_method(loop, n.run_until_complete, closing.get());
  }
}

PyObject* del_impl(FunctionObject*, PyObject* const* args, PyObject*) {
  PyObject* self = args[0];
  try {
    if (!is_connected(self)) Py_RETURN_NONE;
    if (!in_creating_process(self)) {
      park_streams(self);
      Py_RETURN_NONE;
    }
    close_on_own_loop(self);
  } catch (PythonError& error) {
    if (!error.matches(PyExc_Exception)) throw;
  }
  Py_RETURN_NONE;
}

// ---- the table -------------------------------------------------------------------

Object annotation_reply_list() {
  Object list = global(names().List);
  return Object::checked(PyObject_GetItem(list.get(), reinterpret_cast<PyObject*>(&PyBytes_Type)));
}

const FunctionSpec g_init{"__init__", &g_init_signature, init_impl,
                          "(self, host='localhost', port=" NIVRA_STRINGIFY(NIVRA_DEFAULT_PORT) ", password=None, "
                          "socket_keepalive=False, "
                          "socket_keepalive_options=None, socket_recv_size=65536)"};
const FunctionSpec g_del{"__del__", &self_only_signature, del_impl, "(self)"};
const FunctionSpec g_repr{"__repr__", &self_only_signature, repr_impl, "(self)"};
const FunctionSpec g_is_connected{"is_connected", &self_only_signature, is_connected_impl, "(self)"};
const FunctionSpec g_read_from_socket{"read_from_socket", &g_read_from_socket_signature,
                                      read_from_socket_impl, "(self, wait)"};
const FunctionSpec g_connect{"connect", &self_only_signature,
                             coroutine_impl<connect_body>, "(self)"};
const FunctionSpec g_disconnect{"disconnect", &self_only_signature,
                                coroutine_impl<disconnect_body>, "(self)"};
const FunctionSpec g_in_use{"in_use", &self_only_signature, coroutine_impl<in_use_body>, "(self)"};
const FunctionSpec g_read_response{"read_response", &self_only_signature,
                                   coroutine_impl<read_response_body>,
                                   "(self)"};
const FunctionSpec g_send_command{"send_command", &g_send_command_signature, send_command_impl,
                                  "(self, cmd, args)"};

Object init_defaults() {
  return Object::checked(Py_BuildValue("(siOOOi)", "localhost", wire::kDefaultPort, Py_None, Py_False, Py_None, 65536));
}

const MethodEntry g_methods[] = {
    {&g_init, false, annotation_none, nullptr, init_defaults},
    {&g_del, false, annotation_none},
    {&g_repr, false, annotation_unicode},
    {&g_is_connected, false, annotation_bool},
    {&g_read_from_socket, true, annotation_bool},
    {&g_connect, true, annotation_none},
    {&g_disconnect, true, annotation_none},
    {&g_in_use, true, annotation_bool},
    {&g_read_response, true, annotation_reply_list},
    {&g_send_command, true, annotation_none},
};

}  // namespace

std::span<const MethodEntry> connection_methods() { return g_methods; }

}  // namespace nivra::connection
