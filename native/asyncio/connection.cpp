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
#include "asyncio/connection.hpp"

#include "asyncio/module_state.hpp"
#include "runtime/call.hpp"
#include "runtime/convert.hpp"

namespace nivra::connection {

namespace {

// ---- small helpers ----------------------------------------------------------

Object self_attr(PyObject* self, PyObject* name) { return get_attr(self, name); }

bool is_none(const Object& value) noexcept { return value.get() == Py_None; }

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

bool is_ok_reply(PyObject* reply) noexcept {
  if (!PyList_Check(reply) || PyList_GET_SIZE(reply) < 1) return false;
  PyObject* status = PyList_GET_ITEM(reply, 0);
  return PyBytes_Check(status) && PyBytes_GET_SIZE(status) == 2 &&
         PyBytes_AS_STRING(status)[0] == 'o' && PyBytes_AS_STRING(status)[1] == 'k';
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

bool in_creating_process(PyObject* self) {
  Object os = global(names().os);
  Object current = call_method(os.get(), names().getpid);
  Object creator = get_attr(self, names().pid);
  Object same = Object::checked(PyObject_RichCompare(current.get(), creator.get(), Py_EQ));
  return truthy(same.get());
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

Signature g_self_signature_del{"__del__", {"self"}, 1};
Signature g_repr_signature{"__repr__", {"self"}, 1};

PyObject* repr_impl(FunctionObject*, PyObject* const* args, PyObject*) {
  PyObject* self = args[0];
  Object type_name = get_attr(reinterpret_cast<PyObject*>(Py_TYPE(self)), names().__name__);
  Object host = Object::checked(PyObject_Format(self_attr(self, names().host).get(), nullptr));
  Object port = Object::checked(PyObject_Format(self_attr(self, names().port).get(), nullptr));
  return PyUnicode_FromFormat("%S(host=%U,port=%U)", type_name.get(), host.get(), port.get());
}

Signature g_is_connected_signature{"is_connected", {"self"}, 1};

PyObject* is_connected_impl(FunctionObject*, PyObject* const* args, PyObject*) {
  PyObject* self = args[0];
  if (is_none(get_attr(self, names().reader))) Py_RETURN_FALSE;
  return py_bool(!is_none(get_attr(self, names().writer))).release();
}

bool is_connected(PyObject* self) { return truthy(call_method(self, names().is_connected).get()); }

// ---- send_command, read_response, read_from_socket -------------------------

Body send_command_body(CoroutineObject& co) {
  PyObject* self = co.arg(0);
  const Names& n = names();
  Object encode = global(n.encode_command);
  Object packet = call(encode.get(), co.arg(1), co.arg(2));
  Object writer = get_attr(self, n.writer);
  call_method(writer.get(), n.write, packet.get());
  set_replies_owed(self, replies_owed(self) + 1);
  co_await await(call_method(writer.get(), n.drain));
  co_return Object::none();
}

Signature g_send_command_signature{"send_command", {"self", "cmd", "args"}, 3};

PyObject* send_command_impl(FunctionObject* function, PyObject* const* args, PyObject*) {
  require_exact_or_none(args[1], &PyUnicode_Type, "cmd");
  require_exact_or_none(args[2], &PyTuple_Type, "args");
  return start_coroutine(function, send_command_body, args, 3);
}

Body read_response_body(CoroutineObject& co) {
  PyObject* self = co.arg(0);
  const Names& n = names();
  Object held = get_attr(self, n.next_response);
  if (!is_none(held)) {
    set_attr(self, n.next_response, Py_None);
    reply_delivered(self);
    co_return held;
  }
  Object parser = get_attr(self, n.parser);
  Object reply = call_method(parser.get(), n.get);
  while (is_none(reply)) {
    co_await await(call_method(self, n.read_from_socket, Py_True));
    reply = call_method(parser.get(), n.get);
  }
  reply_delivered(self);
  co_return reply;
}

Signature g_read_response_signature{"read_response", {"self"}, 1};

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

// One read from the stream, fed to the parser. With wait false it is a poll
// that never suspends: bytes already buffered (or the end of the stream) are
// taken at once, and a read that would have to wait is abandoned (False).
Body read_from_socket_body(CoroutineObject& co) {
  PyObject* self = co.arg(0);
  const bool wait = co.arg(1) == Py_True;
  const Names& n = names();
  std::optional<PythonError> failure;
  try {
    Object reader = get_attr(self, n.reader);
    Object size = get_attr(self, n.socket_recv_size);
    // Cheaper than starting a read only to abandon it, the common case of
    // the probe on an idle connection.
    if (!wait && stream_read_would_wait(reader.get())) co_return py_bool(false);
    Object read = call_method(reader.get(), n.read, size.get());
    Object data;
    if (wait) {
      data = co_await await(std::move(read));
    } else if (!try_await_now(read.get(), data)) {
      co_return py_bool(false);
    }
    if (!truthy(data.get())) {
      Object connection_error = global(n.ConnectionError);
      Object text = Object::checked(PyUnicode_FromString("Server closed"));
      PyErr_SetObject(connection_error.get(), text.get());
      throw_pending();
    }
    Object parser = get_attr(self, n.parser);
    call_method(parser.get(), n.feed, data.get());
    co_return py_bool(true);
  } catch (PythonError& error) {
    failure.emplace(std::move(error));
  }
  Object asyncio = global(n.asyncio);
  Object cancelled = get_attr(asyncio.get(), n.CancelledError);
  if (failure->matches(cancelled.get())) throw std::move(*failure);
  Object timeout = get_attr(asyncio.get(), n.TimeoutError);
  if (failure->matches(timeout.get())) co_return py_bool(false);
  throw std::move(*failure);
}

Signature g_read_from_socket_signature{"read_from_socket", {"self", "wait"}, 2};

PyObject* read_from_socket_impl(FunctionObject* function, PyObject* const* args, PyObject*) {
  // Only the truth value of `wait` is kept, taken now.
  PyObject* bound[2] = {args[0], truthy(args[1]) ? Py_True : Py_False};
  return start_coroutine(function, read_from_socket_body, bound, 2);
}

// ---- connect ------------------------------------------------------------------

void set_socket_options(PyObject* self, PyObject* writer) {
  const Names& n = names();
  Object transport = get_attr(writer, n.transport);
  Object sock = call_method(transport.get(), n.get_extra_info, n.socket_text);
  if (is_none(sock)) return;
  Object socket_module = global(n.socket);
  Object one = new_int(1);
  Object tcp = get_attr(socket_module.get(), n.IPPROTO_TCP);
  call_method(sock.get(), n.setsockopt, tcp.get(), get_attr(socket_module.get(), n.TCP_NODELAY).get(),
              one.get());
  if (!truthy(get_attr(self, n.socket_keepalive).get())) return;
  call_method(sock.get(), n.setsockopt, get_attr(socket_module.get(), n.SOL_SOCKET).get(),
              get_attr(socket_module.get(), n.SO_REUSEADDR).get(), one.get());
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

Body connect_body(CoroutineObject& co) {
  PyObject* self = co.arg(0);
  const Names& n = names();
  if (is_connected(self)) co_return Object::none();

  Object asyncio = global(n.asyncio);
  Object open = get_attr(asyncio.get(), n.open_connection);
  PyObject* endpoint[] = {nullptr, nullptr, nullptr};
  Object host = get_attr(self, n.host);
  Object port = get_attr(self, n.port);
  endpoint[1] = host.get();
  endpoint[2] = port.get();
  Object opening = Object::checked(
      PyObject_Vectorcall(open.get(), endpoint + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, n.host_port));
  host.reset();
  port.reset();
  Object streams = co_await await(std::move(opening));
  {
    auto [reader, writer] = unpack_pair(streams.get());
    set_attr(self, n.reader, reader.get());
    set_attr(self, n.writer, writer.get());
    // A new stream starts clean: nothing the old one left is delivered on it.
    set_attr(self, n.next_response, Py_None);
    call_method(get_attr(self, n.parser).get(), n.clear);
    set_replies_owed(self, 0);
    set_socket_options(self, writer.get());
  }

  Object password = get_attr(self, n.password);
  if (is_none(password)) co_return Object::none();
  Object auth_args = Object::checked(PyTuple_Pack(1, password.get()));
  password.reset();
  co_await await(call_method(self, n.send_command, n.auth, auth_args.get()));
  auth_args.reset();

  // The reply must be a success; a failed read counts as a refusal too.
  bool accepted = false;
  try {
    Object reply = co_await await(call_method(self, n.read_response));
    accepted = is_ok_reply(reply.get());
  } catch (PythonError& error) {
    if (!error.matches(PyExc_Exception)) throw;
    co.keep(0, Object::steal(error.release()));
  }
  if (accepted) co_return Object::none();
  co_await await(call_method(self, n.disconnect));
  Object read_error = co.take(0);
  try {
    raise_invalid_password();
  } catch (PythonError& invalid) {
    raise_with_context(std::move(invalid), read_error.get());
  }
  co_return Object::none();  // not reached
}

Signature g_connect_signature{"connect", {"self"}, 1};

// ---- in_use ---------------------------------------------------------------------

Body in_use_body(CoroutineObject& co) {
  PyObject* self = co.arg(0);
  const Names& n = names();
  // An unfinished exchange: a reply is still owed to the previous caller.
  if (replies_owed(self) > 0) co_return py_bool(true);
  if (is_none(get_attr(self, n.next_response))) {
    Object parser = get_attr(self, n.parser);
    set_attr(self, n.next_response, call_method(parser.get(), n.get).get());
  }
  if (!is_none(get_attr(self, n.next_response))) co_return py_bool(true);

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

Signature g_in_use_signature{"in_use", {"self"}, 1};

// ---- disconnect, __del__ ------------------------------------------------------------

Body disconnect_body(CoroutineObject& co) {
  PyObject* self = co.arg(0);
  const Names& n = names();
  if (!is_connected(self)) co_return Object::none();
  if (in_creating_process(self)) {
    try {
      call_method(get_attr(self, n.writer).get(), n.close);
      co_await await(call_method(get_attr(self, n.writer).get(), n.wait_closed));
    } catch (PythonError& error) {
      // A reset by the peer and the like: the stream is gone either way.
      if (!error.matches(g_state.os_error)) throw;
    }
  } else {
    park_streams(self);
  }
  set_attr(self, n.reader, Py_None);
  set_attr(self, n.writer, Py_None);
  co_return Object::none();
}

Signature g_disconnect_signature{"disconnect", {"self"}, 1};

// Closes a connection that is dropped while open, on this thread's event
// loop; ordinary errors are swallowed.
PyObject* del_impl(FunctionObject*, PyObject* const* args, PyObject*) {
  PyObject* self = args[0];
  const Names& n = names();
  try {
    if (!is_connected(self)) Py_RETURN_NONE;
    if (!in_creating_process(self)) {
      park_streams(self);
      Py_RETURN_NONE;
    }
    Object loop = call_method(global(n.asyncio).get(), n.get_event_loop);
    Object closing = call_method(self, n.disconnect);
    if (truthy(call_method(loop.get(), n.is_running).get())) {
      call_method(loop.get(), n.create_task, closing.get());
    } else {
      call_method(loop.get(), n.run_until_complete, closing.get());
    }
  } catch (PythonError& error) {
    if (!error.matches(PyExc_Exception)) throw;
  }
  Py_RETURN_NONE;
}

// ---- the table -------------------------------------------------------------------

Object annotation_none() { return Object::none(); }
Object annotation_bool() { return Object::borrow(reinterpret_cast<PyObject*>(&PyBool_Type)); }
Object annotation_unicode() { return Object::checked(PyUnicode_FromString("unicode")); }
Object annotation_reply_list() {
  Object list = global(names().List);
  return Object::checked(PyObject_GetItem(list.get(), reinterpret_cast<PyObject*>(&PyBytes_Type)));
}

const FunctionSpec g_init{"__init__", &g_init_signature, init_impl,
                          "(self, host='localhost', port=7036, password=None, socket_keepalive=False, "
                          "socket_keepalive_options=None, socket_recv_size=65536)"};
const FunctionSpec g_del{"__del__", &g_self_signature_del, del_impl, "(self)"};
const FunctionSpec g_repr{"__repr__", &g_repr_signature, repr_impl, "(self)"};
const FunctionSpec g_is_connected{"is_connected", &g_is_connected_signature, is_connected_impl, "(self)"};
const FunctionSpec g_read_from_socket{"read_from_socket", &g_read_from_socket_signature,
                                      read_from_socket_impl, "(self, wait)"};
const FunctionSpec g_connect{"connect", &g_connect_signature,
                             coroutine_impl<connect_body>, "(self)"};
const FunctionSpec g_disconnect{"disconnect", &g_disconnect_signature,
                                coroutine_impl<disconnect_body>, "(self)"};
const FunctionSpec g_in_use{"in_use", &g_in_use_signature, coroutine_impl<in_use_body>, "(self)"};
const FunctionSpec g_read_response{"read_response", &g_read_response_signature,
                                   coroutine_impl<read_response_body>,
                                   "(self)"};
const FunctionSpec g_send_command{"send_command", &g_send_command_signature, send_command_impl,
                                  "(self, cmd, args)"};

Object init_defaults() {
  return Object::checked(Py_BuildValue("(siOOOi)", "localhost", 7036, Py_None, Py_False, Py_None, 65536));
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
