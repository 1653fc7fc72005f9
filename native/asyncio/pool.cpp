// class ConnectionPool: a bounded, fork-aware pool of Connection objects.
// Construction and printing, starting afresh, the fork check, ownership and
// making connections; giving back, handing out and shutting down, each a
// coroutine that holds the pool's `lock` for its bookkeeping only, except
// where a close must finish before others may touch the pool (a foreign
// connection given back, and shutdown).
//
// Methods are reached through attribute lookup on the object, module globals
// through the module namespace at each use. The collections are driven
// through the C API when they are exactly a list and a set, which behaves
// the same as calling their methods; anything else gets its methods called.
//
// What callers rely on, odd as some of it looks (keep it; the tests named
// pin it, in tests/test_pool.py unless said):
// - Hand-outs are last in, first out (test_release_puts_owned_connections_back_last_in_first_out).
// - max_connections of 0 or less means no practical limit
//   (test_max_connections_conversion); the limit is checked against
//   created_connections only, counted before the connection is made, so a
//   failing construction stays counted
//   (test_make_connection_counts_up_to_the_limit); connection_kwargs are
//   checked only when a connection is made
//   (test_an_unknown_keyword_surfaces_only_when_a_connection_is_made).
// - A foreign connection given back is counted out and closed under the lock
//   (test_release_of_a_foreign_connection_counts_it_out_and_closes_it_under_the_lock);
//   reset forgets without closing (test_reset_forgets_without_closing).
// - A busy connection is reopened once, then "Connection not ready"
//   (test_hand_out_probes_and_reconnects_once); at the limit the hand-out
//   fails at once with "Too many connections"
//   (test_at_the_limit_the_hand_out_fails_at_once).
// - disconnect closes every connection concurrently, holding the lock, keeps
//   them, and raises the first failure
//   (test_shutdown_closes_concurrently_while_holding_the_lock,
//   test_shutdown_runs_every_close_and_reports_the_first_failure,
//   test_shutdown_closes_idle_and_handed_out_connections_and_keeps_them).
// - In a forked child, checkpid waits at most 5 s for fork_lock, then raises
//   Exception "ChildDeadLockError"; the lock is released whatever reset does
//   (test_checkpid_gives_up_on_a_fork_lock_held_elsewhere,
//   test_checkpid_releases_fork_lock_when_reset_fails).
// - The lock is entered as `async with` enters it, so the lock left is the
//   lock entered even if `lock` is replaced meanwhile (enter_lock;
//   test_the_lock_is_entered_as_an_async_context_manager,
//   test_release_leaves_the_lock_it_entered_even_if_reset_meanwhile).
// - A failed make_connection in get_connection surfaces as the interpreter's
//   UnboundLocalError (raise_unbound_connection; no test pins it).
//
// Deliberate fixes, each where it lives:
// - A connection not handed out (given back twice, or never by this pool) is
//   neither stacked nor counted (settle_give_back;
//   test_release_of_a_connection_it_did_not_hand_out_stacks_and_counts_nothing,
//   test_a_connection_given_back_twice_is_handed_to_one_caller_only in
//   test_hardening.py).
// - A give-back or hand-out cut short finishes in one synchronous step: the
//   connection back, closed where its state is unknown (give_back_now,
//   finish_hand_out_section, get_connection_body;
//   test_a_hand_out_cancelled_at_any_await_gives_the_connection_back_closed,
//   test_cancelled_at_every_await_point_leaves_nothing_behind in
//   test_every_await.py).
// - An idle connection whose stream died (closed by the server, or any
//   OSError of its own) is reopened, not handed out
//   (stream_died_while_idle; test_hand_out_probes_and_reconnects_once, its
//   ETIMEDOUT cases;
//   test_pool_idle_connection_closed_by_the_server_is_reopened_at_the_next_hand_out
//   in test_faults.py).
#include "asyncio/pool.hpp"

#include <climits>

#include "asyncio/annotations.hpp"
#include "asyncio/creating_process.hpp"
#include "asyncio/module_state.hpp"
#include "runtime/call.hpp"
#include "runtime/convert.hpp"

namespace nivra::connection {

namespace {

// ---- small helpers ----------------------------------------------------------

[[noreturn]] void raise_text(PyObject* exception_class, const char* text) {
  Object message = Object::checked(PyUnicode_FromString(text));
  PyErr_SetObject(exception_class, message.get());
  throw_pending();
}

[[noreturn]] void raise_connection_error(const char* text) {
  raise_text(global(names().ConnectionError).get(), text);
}

// A special method as `async with` finds it: looked up on the type, bound
// to the object (a missing one is reported as the interpreter does). A plain
// function is left unbound (`self_needed`): calling it with the object first
// is the same call without making a bound method.
struct SpecialMethod {
  Object callable;
  bool self_needed = false;
};

// The namespace of one class (a new reference).
Object class_namespace(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030C0000
  // Static builtin types keep theirs out of tp_dict from 3.12 on.
  return Object::checked(PyType_GetDict(type));
#else
  return Object::borrow(type->tp_dict);
#endif
}

// A special method as the interpreter finds it: in the namespaces along the
// type's method resolution order, never on the instance or the metaclass.
// Empty when no class defines it.
Object lookup_on_type(PyTypeObject* type, PyObject* name) {
  PyObject* mro = type->tp_mro;  // a tuple once the type is ready
  const Py_ssize_t count = mro != nullptr ? PyTuple_GET_SIZE(mro) : 0;
  for (Py_ssize_t i = 0; i < count; ++i) {
    Object attributes = class_namespace(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i)));
    if (!attributes) continue;
    PyObject* found = PyDict_GetItemWithError(attributes.get(), name);
    if (found != nullptr) return Object::borrow(found);
    if (PyErr_Occurred()) throw_pending();
  }
  return Object();
}

SpecialMethod special_method(PyObject* target, PyObject* name, const char* missing_note) {
  PyTypeObject* type = Py_TYPE(target);
  Object found = lookup_on_type(type, name);
  if (!found) {
    PyErr_Format(PyExc_TypeError,
                 "'%.200s' object does not support the asynchronous context manager protocol%s",
                 type->tp_name, missing_note);
    throw_pending();
  }
  if (PyFunction_Check(found.get())) return {std::move(found), true};
  descrgetfunc bind = Py_TYPE(found.get())->tp_descr_get;
  if (bind == nullptr) return {std::move(found), false};
  return {Object::checked(bind(found.get(), target, reinterpret_cast<PyObject*>(type))), false};
}

// ---- the async-with section over `lock` ---------------------------------------
//
// Values a coroutine body holds across an await live in local slots of its
// coroutine object, where the collector sees them.
constexpr Py_ssize_t kExitSlot = 0;   // the __aexit__ of the lock entered
constexpr Py_ssize_t kErrorSlot = 1;  // an error being handled across an await
constexpr Py_ssize_t kConnectionSlot = 2;
constexpr Py_ssize_t kLockSlot = 3;   // the lock entered, when __aexit__ is kept unbound

// A body enters with `co_await await(enter_lock(co, self))`, which keeps the
// lock's __aexit__, so the lock left is the lock entered even if `lock` is
// replaced meanwhile. It leaves with `co_await leave_lock(co)`: __aexit__(None,
// None, None), or with the type, value and traceback of the error that the
// section raised (kept in kErrorSlot), which is then raised again unless the
// exit suppressed it.

Object enter_lock(CoroutineObject& co, PyObject* self) {
  const Names& n = names();
  Object held_lock = get_attr(self, n.lock);
  PyObject* lock = held_lock.get();
  SpecialMethod exit = special_method(lock, n.__aexit__, " (missed __aexit__ method)");
  SpecialMethod enter = special_method(lock, n.__aenter__, "");
  Object entering = enter.self_needed ? call(enter.callable.get(), lock) : call(enter.callable.get());
  co.keep(kExitSlot, std::move(exit.callable));
  if (exit.self_needed) co.keep(kLockSlot, Object::borrow(lock));
  return entering;
}

Object exit_lock(CoroutineObject& co) {
  Object exit = co.take(kExitSlot);
  Object lock = co.take(kLockSlot);
  PyObject* error = co.held(kErrorSlot);
  Object traceback = error ? Object::steal(PyException_GetTraceback(error)) : Object();
  PyObject* type = error ? reinterpret_cast<PyObject*>(Py_TYPE(error)) : Py_None;
  PyObject* value = error ? error : Py_None;
  PyObject* tb = traceback ? traceback.get() : Py_None;
  if (lock) return call(exit.get(), lock.get(), type, value, tb);
  return call(exit.get(), type, value, tb);
}

// Raises `error` where the error kept in kErrorSlot was being handled.
[[noreturn]] void raise_while_handling(CoroutineObject& co, PythonError error) {
  Object handled = co.take(kErrorSlot);
  set_context(error.value(), handled.get());
  throw error;
}

// After __aexit__ has run: its own error is raised where the section's error
// (if any) was being handled; otherwise the section's error is raised again
// unless the exit returned a true value.
Object finish_section(CoroutineObject& co, Object suppress, std::optional<PythonError> error) {
  if (error) raise_while_handling(co, std::move(*error));
  Object handled = co.take(kErrorSlot);
  if (handled && !truthy(suppress.get())) throw PythonError::from_value(handled.get());
  return Object::none();
}

Await leave_lock(CoroutineObject& co) { return await(exit_lock(co), finish_section); }

// ---- exact list and set fast paths --------------------------------------------

Py_ssize_t length(PyObject* sequence) { return check_size(PyObject_Length(sequence)); }

// The last item, taken off.
Object pop_last(PyObject* list) {
  if (!PyList_CheckExact(list) || PyList_GET_SIZE(list) == 0) return call_method(list, names().pop);
  const Py_ssize_t last = PyList_GET_SIZE(list) - 1;
  Object item = Object::borrow(PyList_GET_ITEM(list, last));
  check(PyList_SetSlice(list, last, last + 1, nullptr));
  return item;
}

void append(PyObject* list, PyObject* item) {
  if (PyList_CheckExact(list)) check(PyList_Append(list, item));
  else call_method(list, names().append, item);
}

void add(PyObject* set, PyObject* item) {
  if (PySet_CheckExact(set)) check(PySet_Add(set, item));
  else call_method(set, names().add, item);
}

// Removes item if present; whether it was.
bool remove_if_member(PyObject* set, PyObject* item) {
  if (PySet_CheckExact(set)) return check(PySet_Discard(set, item)) != 0;
  if (!check(PySequence_Contains(set, item))) return false;
  call_method(set, names().remove, item);
  return true;
}

// A new Connection from a copy of connection_kwargs (the stored dict is
// never handed over itself, so a connection cannot change it for the next).
Object new_connection(PyObject* self) {
  const Names& n = names();
  Object kwargs = get_attr(self, n.connection_kwargs);
  if (PyDict_Check(kwargs.get())) {
    kwargs = Object::checked(PyDict_Copy(kwargs.get()));
  } else if (kwargs.is_none()) {
    PyErr_SetString(PyExc_TypeError, "argument after ** must be a mapping, not NoneType");
    throw_pending();
  } else {
    kwargs = call(reinterpret_cast<PyObject*>(&PyDict_Type), kwargs.get());
  }
  Object connection_class = global(n.Connection);
  Object no_args = Object::checked(PyTuple_New(0));
  return Object::checked(PyObject_Call(connection_class.get(), no_args.get(), kwargs.get()));
}

// ---- __init__, __repr__, reset, checkpid, owns_connection, make_connection ----

Signature g_init_signature{"__init__", {"self", "max_connections"}, 1, /*collects_keywords=*/true};

PyObject* init_impl(FunctionObject*, PyObject* const* args, PyObject* connection_kwargs) {
  PyObject* self = args[0];
  const Names& n = names();
  // Converted first: nothing is assigned when it fails.
  const int max_connections = as_int32(args[1]);
  set_attr(self, n.pid, call_method(global(n.os).get(), n.getpid).get());
  // 0 and negatives mean no practical limit.
  Object limit = Object::checked(PyLong_FromLong(max_connections > 0 ? max_connections : INT_MAX));
  set_attr(self, n.max_connections, limit.get());
  set_attr(self, n.connection_kwargs, connection_kwargs);
  set_attr(self, n.fork_lock, call_method(global(n.threading).get(), n.Lock).get());
  call_method(self, n.reset);
  Py_RETURN_NONE;
}

PyObject* repr_impl(FunctionObject*, PyObject* const* args, PyObject*) {
  PyObject* self = args[0];
  Object type_name = get_attr(reinterpret_cast<PyObject*>(Py_TYPE(self)), names().__name__);
  // A sample connection, neither counted nor connected.
  Object sample = new_connection(self);
  return PyUnicode_FromFormat("%S<%R>", type_name.get(), sample.get());
}

PyObject* reset_impl(FunctionObject*, PyObject* const* args, PyObject*) {
  PyObject* self = args[0];
  const Names& n = names();
  Object zero = Object::checked(PyLong_FromLong(0));
  set_attr(self, n.created_connections, zero.get());
  set_attr(self, n.available_connections, Object::checked(PyList_New(0)).get());
  set_attr(self, n.in_use_connections, Object::checked(PySet_New(nullptr)).get());
  set_attr(self, n.lock, call_method(global(n.asyncio).get(), n.Lock).get());
  Py_RETURN_NONE;
}

// In a forked child the pool starts afresh, once, under fork_lock. The lock
// may have been held by another thread at the fork, and nobody in the child
// will ever release it: the wait is bounded.
PyObject* checkpid_impl(FunctionObject*, PyObject* const* args, PyObject*) {
  PyObject* self = args[0];
  const Names& n = names();
  if (!pid_changed(self)) Py_RETURN_NONE;

  Object fork_lock = get_attr(self, n.fork_lock);
  Object acquire = get_attr(fork_lock.get(), n.acquire);
  Object five = Object::checked(PyLong_FromLong(5));
  Object keywords = Object::checked(PyTuple_Pack(1, n.timeout));
  PyObject* call_args[] = {nullptr, five.get()};
  Object acquired = Object::checked(
      PyObject_Vectorcall(acquire.get(), call_args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords.get()));
  if (!truthy(acquired.get())) raise_text(PyExc_Exception, "ChildDeadLockError");

  try {
    // Another thread may have finished the recovery while this one waited.
    if (pid_changed(self)) {
      call_method(self, n.reset);
      set_attr(self, n.pid, call_method(global(n.os).get(), n.getpid).get());
    }
  } catch (PythonError& error) {
    try {
      call_method(fork_lock.get(), n.release);
    } catch (PythonError& release_error) {
      set_context(release_error.value(), error.value());
      throw;
    }
    throw;
  }
  call_method(fork_lock.get(), n.release);
  Py_RETURN_NONE;
}

Signature g_owns_connection_signature{"owns_connection", {"self", "connection"}, 2};

PyObject* owns_connection_impl(FunctionObject*, PyObject* const* args, PyObject*) {
  const Names& n = names();
  Object theirs = get_attr(args[1], n.pid);
  Object ours = get_attr(args[0], n.pid);
  return PyObject_RichCompare(theirs.get(), ours.get(), Py_EQ);
}

PyObject* make_connection_impl(FunctionObject*, PyObject* const* args, PyObject*) {
  PyObject* self = args[0];
  const Names& n = names();
  {
    Object created = get_attr(self, n.created_connections);
    Object limit = get_attr(self, n.max_connections);
    if (truthy(Object::checked(PyObject_RichCompare(created.get(), limit.get(), Py_GE)).get()))
      raise_connection_error("Too many connections");
  }
  // Counted before it is made: a failing construction stays counted.
  Object created = get_attr(self, n.created_connections);
  Object one = Object::checked(PyLong_FromLong(1));
  set_attr(self, n.created_connections, Object::checked(PyNumber_Add(created.get(), one.get())).get());
  return new_connection(self).release();
}

// ---- release --------------------------------------------------------------------

// A foreign connection leaves the count.
void count_out(PyObject* self) {
  const Names& n = names();
  Object created = get_attr(self, n.created_connections);
  Object one = Object::checked(PyLong_FromLong(1));
  set_attr(self, n.created_connections, Object::checked(PyNumber_Subtract(created.get(), one.get())).get());
}

// Runs the connection's disconnect as far as it goes without waiting: the
// stream is closed (or, in a forked child, parked) at once, and the wait for
// the close is abandoned. Errors derived from Exception are dropped: this
// runs while another error is on its way to the caller.
void close_without_waiting(PyObject* connection) {
  try {
    Object closing = call_method(connection, names().disconnect);
    Object ignored;
    try_await_now(closing.get(), ignored);
  } catch (PythonError& error) {
    if (!error.matches(PyExc_Exception)) throw;
  }
}

// The bookkeeping of a give-back: a handed-out connection leaves the
// handed-out set; an owned one goes back on the idle stack, a foreign one is
// counted out. One not handed out (given back twice, or never handed out by
// this pool) is neither stacked nor counted. Returns whether the connection
// must be closed: foreign ones are, as before.
bool settle_give_back(PyObject* self, PyObject* connection) {
  const Names& n = names();
  const bool handed_out = remove_if_member(get_attr(self, n.in_use_connections).get(), connection);
  if (truthy(call_method(self, n.owns_connection, connection).get())) {
    if (handed_out) append(get_attr(self, n.available_connections).get(), connection);
    return false;
  }
  if (handed_out) count_out(self);
  return true;
}

// A give-back that cannot wait (the caller is being cancelled): the
// bookkeeping and a close that does not wait, in one synchronous step. It
// runs while another error is on its way out, which goes on unchanged: a
// failure here is reported as unraisable.
void give_back_now(PyObject* self, PyObject* connection, bool close) noexcept {
  try {
    if (settle_give_back(self, connection) || close) close_without_waiting(connection);
  } catch (PythonError& error) {
    error.discard_as_unraisable(connection);
  }
}

Body release_body(CoroutineObject& co) {
  PyObject* self = co.arg(0);
  PyObject* connection = co.arg(1);
  const Names& n = names();
  call_method(self, n.checkpid);
  try {
    co_await await(enter_lock(co, self));
  } catch (PythonError&) {
    // Cancelled (or failed) while waiting for the lock: the connection is
    // given back all the same, before the error goes on.
    give_back_now(self, connection, false);
    throw;
  }
  try {
    if (settle_give_back(self, connection)) {
      // Made in another process: closed under the lock (in a forked child
      // the close only forgets the streams the parent still uses).
      co_await await(call_method(connection, n.disconnect));
    }
  } catch (PythonError& error) {
    co.keep(kErrorSlot, Object::steal(error.release()));
  }
  co_await leave_lock(co);
  co_return Object::none();
}

Signature g_release_signature{"release", {"self", "connection"}, 2};

// ---- get_connection -------------------------------------------------------------

// Raised as the interpreter does when a name is used before it was bound.
[[noreturn]] void raise_unbound_connection() {
  raise_text(PyExc_UnboundLocalError,
             "cannot access local variable 'connection' where it is not associated with a value");
}

// Takes a connection for the caller: the most recently returned idle one,
// or a new one; it is handed out from here on.
void take_connection(CoroutineObject& co, PyObject* self) {
  const Names& n = names();
  Object available = get_attr(self, n.available_connections);
  Object chosen = length(available.get()) > 0 ? pop_last(available.get()) : call_method(self, n.make_connection);
  co.keep(kConnectionSlot, Object::borrow(chosen.get()));
  add(get_attr(self, n.in_use_connections).get(), chosen.get());
}

// Whether the probe's error says the connection died while it was idle: the
// server closed it (ConnectionError), or its stream failed with an OSError of
// its own (a keepalive's ETIMEDOUT included). The probe never waits, so such
// an error is the stream's state, not the caller's timeout: the connection
// is reopened rather than the caller paying for it.
bool stream_died_while_idle(const PythonError& error) {
  return error.matches(global(names().ConnectionError).get()) || error.matches(g_state.os_error);
}

// As finish_section; a connection already taken when the exit fails is
// given back first.
Object finish_hand_out_section(CoroutineObject& co, Object suppress, std::optional<PythonError> error) {
  if (error) {
    if (PyObject* taken = co.held(kConnectionSlot)) give_back_now(co.arg(0), taken, true);
  }
  return finish_section(co, std::move(suppress), std::move(error));
}

Body get_connection_body(CoroutineObject& co) {
  PyObject* self = co.arg(0);
  const Names& n = names();
  call_method(self, n.checkpid);
  co_await await(enter_lock(co, self));
  // Bookkeeping only while the lock is held: nothing is awaited here.
  try {
    take_connection(co, self);
  } catch (PythonError& error) {
    co.keep(kErrorSlot, Object::steal(error.release()));
  }
  co_await await(exit_lock(co), finish_hand_out_section);
  PyObject* connection = co.held(kConnectionSlot);
  if (connection == nullptr) raise_unbound_connection();

  // Opening, probing and reconnecting happen outside the lock. An error
  // derived from Exception gives the connection back through release before
  // it is raised. Anything else (a cancellation, an interrupt) gives it back
  // at once, closed, in one synchronous step that a second cancellation
  // cannot cut short: its state is unknown, and the next hand-out opens it.
  bool failed = false;
  try {
    co_await await(call_method(connection, n.connect));
    bool reconnect = false;
    try {
      if (truthy((co_await await(call_method(connection, n.in_use))).get()))
        raise_connection_error("Connection in use");
    } catch (PythonError& error) {
      if (!stream_died_while_idle(error)) throw;
      co.keep(kErrorSlot, Object::steal(error.release()));
      reconnect = true;
    }
    if (reconnect) {
      // Busy, or its stream died while it was idle: close and open once more.
      try {
        co_await await(call_method(connection, n.disconnect));
        co_await await(call_method(connection, n.connect));
        if (truthy((co_await await(call_method(connection, n.in_use))).get()))
          raise_connection_error("Connection not ready");
      } catch (PythonError& error) {
        raise_while_handling(co, std::move(error));
      }
      co.take(kErrorSlot);
    }
  } catch (PythonError& error) {
    if (!error.matches(PyExc_Exception)) {
      give_back_now(self, connection, true);
      throw;
    }
    co.keep(kErrorSlot, Object::steal(error.release()));
    failed = true;
  }
  if (failed) {
    try {
      co_await await(call_method(self, n.release, connection));
    } catch (PythonError& error) {
      raise_while_handling(co, std::move(error));
    }
    throw PythonError::from_value(co.take(kErrorSlot).get());
  }
  co_return co.take(kConnectionSlot);
}

// ---- disconnect -------------------------------------------------------------------

// One awaitable for every close, failures collected rather than raised.
Object gather_all(PyObject* closes) {
  const Names& n = names();
  Object gather = get_attr(global(n.asyncio).get(), n.gather);
  Object keywords = Object::checked(PyDict_New());
  check(PyDict_SetItem(keywords.get(), n.return_exceptions, Py_True));
  return Object::checked(PyObject_Call(gather.get(), closes, keywords.get()));
}

// The first result that is an exception derived from Exception, or NULL.
Object first_failure(PyObject* results) {
  Object iterator = Object::checked(PyObject_GetIter(results));
  while (Object item = Object::steal(PyIter_Next(iterator.get()))) {
    if (PyObject_TypeCheck(item.get(), reinterpret_cast<PyTypeObject*>(PyExc_Exception))) return item;
  }
  if (PyErr_Occurred()) throw_pending();
  return Object();
}

Body disconnect_body(CoroutineObject& co) {
  PyObject* self = co.arg(0);
  const Names& n = names();
  call_method(self, n.checkpid);
  co_await await(enter_lock(co, self));
  // The lock is held across all the closes: nothing is handed out or taken
  // back until they are over.
  try {
    Object everything;
    {
      Object available = get_attr(self, n.available_connections);
      Object in_use = get_attr(self, n.in_use_connections);
      Object connections = call(global(n.chain).get(), available.get(), in_use.get());
      // Every close is made before any of them runs.
      Object closes = Object::checked(PyList_New(0));
      Object iterator = Object::checked(PyObject_GetIter(connections.get()));
      while (Object connection = Object::steal(PyIter_Next(iterator.get())))
        check(PyList_Append(closes.get(), call_method(connection.get(), n.disconnect).get()));
      if (PyErr_Occurred()) throw_pending();
      Object arguments = Object::checked(PyList_AsTuple(closes.get()));
      everything = gather_all(arguments.get());
    }
    Object results = co_await await(std::move(everything));
    Object failure = first_failure(results.get());
    if (failure && truthy(failure.get())) throw PythonError::from_value(failure.get());
  } catch (PythonError& error) {
    co.keep(kErrorSlot, Object::steal(error.release()));
  }
  co_await leave_lock(co);
  co_return Object::none();
}

// ---- the table -------------------------------------------------------------------

// The class itself, as bound in the module when the pool class is built.
Object annotation_connection() { return global(names().Connection); }

Object init_defaults() { return Object::checked(Py_BuildValue("(i)", 0)); }

const FunctionSpec g_init{"__init__", &g_init_signature, init_impl,
                          "(self, max_connections=0, **connection_kwargs)"};
const FunctionSpec g_repr{"__repr__", &self_only_signature, repr_impl, "(self)"};
const FunctionSpec g_reset{"reset", &self_only_signature, reset_impl, "(self)"};
const FunctionSpec g_checkpid{"checkpid", &self_only_signature, checkpid_impl, "(self)"};
const FunctionSpec g_owns_connection{"owns_connection", &g_owns_connection_signature,
                                     owns_connection_impl, "(self, connection)"};
const FunctionSpec g_make_connection{"make_connection", &self_only_signature,
                                     make_connection_impl, "(self)"};
const FunctionSpec g_release{"release", &g_release_signature,
                             coroutine_impl<release_body>, "(self, connection)"};
const FunctionSpec g_get_connection{"get_connection", &self_only_signature,
                                    coroutine_impl<get_connection_body>, "(self)"};
const FunctionSpec g_disconnect{"disconnect", &self_only_signature,
                                coroutine_impl<disconnect_body>, "(self)"};

const MethodEntry g_methods[] = {
    {&g_init, false, annotation_none, nullptr, init_defaults},
    {&g_repr, false, annotation_unicode},
    {&g_reset, false, annotation_none},
    {&g_checkpid, false, annotation_none},
    {&g_owns_connection, false, annotation_bool, "connection"},
    {&g_make_connection, false, annotation_connection},
    {&g_release, true, annotation_none, "connection"},
    {&g_get_connection, true, annotation_connection},
    {&g_disconnect, true, annotation_none},
};

}  // namespace

std::span<const MethodEntry> pool_methods() { return g_methods; }

}  // namespace nivra::connection
