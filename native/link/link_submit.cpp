// Requests out: a new request's entry joins the queue and its packet is
// written at once (a lone request on an open, idle connection: waiting for
// the end of the loop turn would cost a turn) or joins the output of the
// turn, which one scheduled flush writes. Beyond max_pending the Python
// subclass decides; it also tells whether a first request must wait for the
// health check of a connection that was idle (_needs_check).
#include "link/link_core.hpp"

#include "runtime/call.hpp"
#include "runtime/object.hpp"

namespace nivra::link {

namespace {

void schedule_flush(PyObject* self, LinkCore* core) {
  if (core->flushing || is_none(core->transport)) return;
  if (core->flush_method == nullptr)
    core->flush_method = Object::checked(PyObject_GetAttr(self, g_state.flush)).release();
  if (core->call_soon == nullptr)
    core->call_soon = Object::checked(PyObject_GetAttr(core->loop, g_state.call_soon)).release();
  core->flushing = 1;
  call(core->call_soon, core->flush_method);
}

void queue(PyObject* self, PyObject* entry) {
  LinkCore* core = as_core(self);
  if (!PyTuple_CheckExact(entry) || PyTuple_GET_SIZE(entry) != 6) {
    PyErr_SetString(PyExc_TypeError, "an entry is a tuple of 6 items");
    throw_pending();
  }
  const Py_ssize_t waiting = check_size(PyObject_Length(core->pending));
  if (waiting >= core->max_pending) {
    call_method(self, g_state.hold, entry, Py_True);
    return;
  }
  PyObject* packet = PyTuple_GET_ITEM(entry, 2);
  const bool first = waiting == 0 && is_none(core->batch);
  if (first && core->checks_health && truthy(call_method(self, g_state.needs_check).get())) {
    // An idle connection's check was sent: the request waits for its answer.
    call(core->pending_append, entry);
    check(PyList_Append(core->out, packet));
    return;
  }
  // A lone request goes out at once: a flush at the end of the loop turn
  // would cost its caller one more turn. Unless the last read woke several
  // callers: then more requests are coming in this turn, and they all
  // leave together in one write.
  if (first && core->last_read_replies <= 1) {
    call(core->pending_append, entry);
    if (!is_none(core->transport) && !core->flushing) {
      // Nothing in flight: a lone request goes out at once.
      Object transport = Object::borrow(core->transport);
      call_method(transport.get(), g_state.write, packet);
      core->writes += 1;
      core->bytes_out += PyBytes_Check(packet) ? PyBytes_GET_SIZE(packet) : 0;
      if (core->timed) call_method(self, g_state.wrote_alone);
      return;
    }
    check(PyList_Append(core->out, packet));
    return;
  }
  call(core->pending_append, entry);
  check(PyList_Append(core->out, packet));
  schedule_flush(self, core);
}

// Whether the caller runs on this connection's loop. asyncio's own loops
// record the thread running them (None once stopped): when it is the
// caller's, the running loop is this one, as no two loops run in one thread
// at a time. Other loops are asked for the running loop, a system call on
// some versions.
bool on_loop(LinkCore* core) {
  if (core->loop_thread_id) {
    Object id = Object::checked(PyObject_GetAttr(core->loop, g_state.thread_id));
    if (PyLong_CheckExact(id.get())) {
      const unsigned long long thread = PyLong_AsUnsignedLongLong(id.get());
      if (thread == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_pending();
      return thread == static_cast<unsigned long long>(PyThread_get_thread_ident());
    }
    return false;
  }
  Object running = Object::checked(PyObject_CallNoArgs(g_state.get_running_loop));
  return running.get() == core->loop;
}

// A future of the loop: loop.create_future(), or, where the subclass says
// the loop makes plain asyncio futures, Future(loop=loop) without the call
// through the loop's Python method.
Object new_future(LinkCore* core) {
  if (!is_none(core->future_class)) {
    PyObject* args[] = {nullptr, core->loop};
    return Object::checked(PyObject_Vectorcall(core->future_class, args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                               g_state.loop_keyword));
  }
  if (core->create_future == nullptr)
    core->create_future = Object::checked(PyObject_GetAttr(core->loop, g_state.create_future)).release();
  return call(core->create_future);
}

}  // namespace

PyObject* submit(PyObject* self, PyObject* entry) noexcept {
  return guard<PyObject*>(nullptr, [&] {
    queue(self, entry);
    return Py_NewRef(Py_None);
  });
}

namespace {

// The request's future, or nullptr when the owner must make it.
PyObject* fast_request(PyObject* self, PyObject* packet, PyObject* convert, PyObject* safe, PyObject* owner) {
  LinkCore* core = as_core(self);
  // Off the loop (or another loop), the client makes the request itself,
  // and raises its own error; so it does while telemetry is on.
  if (g_state.observed || !on_loop(core)) return nullptr;
  Object future = new_future(core);
  PyObject* const fields[] = {future.get(), convert, packet, safe, g_state.zero, g_state.zero_time};
  Object entry = Object::checked(PyTuple_New(6));
  for (Py_ssize_t i = 0; i < 6; ++i) PyTuple_SET_ITEM(entry.get(), i, Py_NewRef(fields[i]));
  queue(self, entry.get());
  Py_SETREF(core->keep, Py_NewRef(owner));
  core->requests += 1;
  return future.release();
}

}  // namespace

// call(packet, convert, safe): a new request of the owner, which a client
// with one connection binds as its own _call.
PyObject* call_for_owner(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return guard<PyObject*>(nullptr, [&] {
    if (nargs != 3) {
      PyErr_SetString(PyExc_TypeError, "call takes packet, convert and safe");
      throw_pending();
    }
    LinkCore* core = as_core(self);
    Object owner = Object::checked(PyObject_CallNoArgs(core->owner));
    if (owner.is_none()) {
      PyErr_SetString(PyExc_RuntimeError, "the client of this connection is gone");
      throw_pending();
    }
    if (PyObject* future = fast_request(self, args[0], args[1], args[2], owner.get())) return future;
    return call_method(owner.get(), g_state.call_checked, args[0], args[1], args[2]).release();
  });
}

// request(packet, convert, safe, owner): a new request made by owner; its
// future, which gets the converted reply; None when the client must make it
// (the caller is not on the connection's loop, or telemetry is on).
PyObject* request(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return guard<PyObject*>(nullptr, [&] {
    if (nargs != 4) {
      PyErr_SetString(PyExc_TypeError, "request takes packet, convert, safe and owner");
      throw_pending();
    }
    PyObject* future = fast_request(self, args[0], args[1], args[2], args[3]);
    return future != nullptr ? future : Py_NewRef(Py_None);
  });
}

}  // namespace nivra::link
