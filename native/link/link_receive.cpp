// Replies in: bytes read from the stream go into the native reader, and each
// complete reply goes to the oldest entry, converted by the entry's
// converter. The common case runs here; whatever is not common (the first
// bytes of a stream, our own preamble, a pipeline's replies, a reply nobody
// asked for, a malformed stream) is handed to the Python subclass at a
// point where the shared state is consistent.
#include "link/convert.hpp"
#include "link/link_core.hpp"

#include "runtime/call.hpp"
#include "runtime/compat.hpp"
#include "runtime/object.hpp"

namespace nivra::link {

namespace {

Object call_self(PyObject* self, PyObject* name) { return call_method(self, name); }

// Hands the reply to the entry's caller: the converted value, or the
// Exception the converter raised. Anything else the converter raises (a
// KeyboardInterrupt, say) propagates.
void settle(LinkCore* core, PyObject* future, PyObject* convert, PyObject* reply) {
  PyObject* value;
  if (is_convert(convert)) {
    value = convert_reply(convert, reply);
  } else {
    PyObject* args[] = {nullptr, reply};
    value = PyObject_Vectorcall(convert, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  }
  if (value == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_pending();
    Object error = Object::steal(PyErr_GetRaisedException());
    call(core->future_set_exception, future, error.get());
    return;
  }
  Object result = Object::steal(value);
  call(core->future_set_result, future, result.get());
}

// The next complete reply into `reply`: 1; none yet: 0; a malformed stream,
// handed to the subclass (_malformed): -1. Other errors throw.
int next_reply(PyObject* self, parser::ReaderObject* reader, Object& reply) {
  PyObject* raw = nullptr;
  const int got = reader->methods->get(reader, &raw);
  if (got > 0) reply = Object::steal(raw);
  if (got >= 0) return got;
  if (!PyErr_ExceptionMatches(g_state.protocol_error)) throw_pending();
  Object error = Object::steal(PyErr_GetRaisedException());
  call_method(self, g_state.malformed, error.get());
  return -1;
}

// The reply loop. Counts answered entries as it goes (the count is
// committed before any call that could look at it).
void drain(PyObject* self) {
  LinkCore* core = as_core(self);
  parser::ReaderObject* reader = core->reader;
  const Py_ssize_t answered_before = core->answered;
  for (;;) {
    if (PyObject_Length(core->pending) == 0) {
      // Nothing is expected: a complete reply here is a stray.
      Object reply;
      const int got = next_reply(self, reader, reply);
      if (got == 0) break;
      if (got > 0) call_self(self, g_state.stray);
      return;
    }
    Object head = Object::checked(PySequence_GetItem(core->pending, 0));
    if (!PyTuple_Check(head.get()) || PyTuple_GET_SIZE(head.get()) < 2 ||
        Py_TYPE(PyTuple_GET_ITEM(head.get(), 1)) == g_state.batch_type) {
      // A pipeline: its replies are taken in Python, and so is the rest.
      call_self(self, g_state.drain);
      return;
    }
    Object reply;
    const int got = next_reply(self, reader, reply);
    if (got == 0) break;
    if (got < 0) return;
    Object taken = call(core->pending_popleft);
    core->answered += 1;
    PyObject* future = PyTuple_GET_ITEM(head.get(), 0);
    future_methods(core, future);
    Object done = call(core->future_done, future);
    if (done.get() == Py_True) {
      core->discarded += 1;
      continue;
    }
    settle(core, future, PyTuple_GET_ITEM(head.get(), 1), reply.get());
  }
  core->last_read_replies = core->answered - answered_before;
  if (PyObject_Length(core->backlog) > 0) call_self(self, g_state.refill);
  if (PyObject_Length(core->pending) == 0 && is_none(core->batch)) {
    Py_SETREF(core->keep, Py_NewRef(Py_None));
    if (core->on_idle) call_self(self, g_state.idle);
  }
}

bool fast_path(LinkCore* core) noexcept {
  return core->heard && is_none(core->preamble) && is_none(core->batch);
}

void feed(LinkCore* core, const char* data, Py_ssize_t size) {
  core->bytes_in += size;
  if (core->reader->methods->feed(core->reader, data, static_cast<size_t>(size)) < 0) throw_pending();
}

}  // namespace

PyObject* data_received(PyObject* self, PyObject* data) noexcept {
  return guard<PyObject*>(nullptr, [&] {
    LinkCore* core = as_core(self);
    if (!fast_path(core)) return call_method(self, g_state.received, data).release();
    if (PyBytes_CheckExact(data)) {
      feed(core, PyBytes_AS_STRING(data), PyBytes_GET_SIZE(data));
    } else {
      Py_buffer view;
      check(PyObject_GetBuffer(data, &view, PyBUF_SIMPLE));
      const Py_ssize_t size = view.len;
      const int fed = core->reader->methods->feed(core->reader, static_cast<const char*>(view.buf),
                                                  static_cast<size_t>(size));
      PyBuffer_Release(&view);
      if (fed < 0) throw_pending();
      core->bytes_in += size;
    }
    drain(self);
    return Py_NewRef(Py_None);
  });
}

// _received_into(buffer, nbytes): the first nbytes of buffer were read.
PyObject* received_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return guard<PyObject*>(nullptr, [&] {
    if (nargs != 2) {
      PyErr_SetString(PyExc_TypeError, "_received_into takes a buffer and a byte count");
      throw_pending();
    }
    const Py_ssize_t nbytes = PyLong_AsSsize_t(args[1]);
    if (nbytes == -1 && PyErr_Occurred()) throw_pending();
    Py_buffer view;
    check(PyObject_GetBuffer(args[0], &view, PyBUF_SIMPLE));
    if (nbytes < 0 || nbytes > view.len) {
      PyBuffer_Release(&view);
      PyErr_SetString(PyExc_ValueError, "nbytes is out of the buffer's range");
      throw_pending();
    }
    LinkCore* core = as_core(self);
    if (!fast_path(core)) {
      PyBuffer_Release(&view);
      // A view that keeps the buffer alive, however long it is kept.
      Object whole = Object::checked(PyMemoryView_FromObject(args[0]));
      Object data = Object::checked(PySequence_GetSlice(whole.get(), 0, nbytes));
      return call_method(self, g_state.received, data.get()).release();
    }
    const int fed = core->reader->methods->feed(core->reader, static_cast<const char*>(view.buf),
                                                static_cast<size_t>(nbytes));
    PyBuffer_Release(&view);
    if (fed < 0) throw_pending();
    core->bytes_in += nbytes;
    drain(self);
    return Py_NewRef(Py_None);
  });
}

}  // namespace nivra::link
