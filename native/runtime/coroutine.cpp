// The native coroutine type and its awaiting machinery. Every entry (am_send,
// send, throw, close, iteration under `await`) goes through one of three core
// functions: coroutine_send, coroutine_throw, coroutine_close, which check the
// state in one place, in one order: running, done, created, suspended.
#include "runtime/coroutine.hpp"

#include "runtime/compat.hpp"
#include "runtime/freelist.hpp"
#include "runtime/strings.hpp"

#include <utility>

namespace nivra {

namespace {

PyTypeObject g_coroutine_type = {PyVarObject_HEAD_INIT(nullptr, 0)};

ObjectFreelist<CoroutineObject> g_free_coroutines;
BlockFreelist g_free_frames;

bool is_ours(PyObject* o) noexcept { return Py_IS_TYPE(o, &g_coroutine_type); }
CoroutineObject* as_coroutine(PyObject* o) noexcept { return reinterpret_cast<CoroutineObject*>(o); }

PySendResult coroutine_send(CoroutineObject* co, PyObject* value, PyObject** out) noexcept;
PySendResult coroutine_throw(CoroutineObject* co, PyObject* const* args, Py_ssize_t nargs,
                             PyObject** out) noexcept;
int coroutine_close(CoroutineObject* co, PyObject** returned = nullptr) noexcept;

// ---- small helpers -------------------------------------------------------

// Raises StopIteration carrying value (stolen), as a return does.
void set_stop_iteration(PyObject* value) noexcept {
  if (value == Py_None) {
    Py_DECREF(value);
    PyErr_SetNone(PyExc_StopIteration);
    return;
  }
  // Wrapped in an instance so that a tuple or an exception is not unpacked.
  PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value);
  Py_DECREF(value);
  if (stop == nullptr) return;
  PyErr_SetObject(PyExc_StopIteration, stop);
  Py_DECREF(stop);
}

// After a failed call into an iterator: a pending StopIteration is its return
// value (stored in *out); anything else stays pending.
PySendResult result_from_failure(PyObject** out) noexcept {
  if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return PYGEN_ERROR;
  PyObject* stop = PyErr_GetRaisedException();
  PyObject* result = nullptr;
  if (stop != nullptr && PyObject_TypeCheck(stop, reinterpret_cast<PyTypeObject*>(PyExc_StopIteration)))
    result = reinterpret_cast<PyStopIterationObject*>(stop)->value;
  *out = Py_NewRef(result != nullptr ? result : Py_None);
  Py_XDECREF(stop);
  return PYGEN_RETURN;
}

// One step of any iterator we delegate to; our own type is driven directly.
PySendResult send_to(PyObject* iterator, PyObject* value, PyObject** out) noexcept {
  if (is_ours(iterator)) return coroutine_send(as_coroutine(iterator), value, out);
  return PyIter_Send(iterator, value, out);
}

bool is_iterable_coroutine(PyObject* o) {
  if (!PyGen_CheckExact(o)) return false;
  Object code = Object::checked(PyObject_GetAttrString(o, "gi_code"));
  Object flags = Object::checked(PyObject_GetAttrString(code.get(), "co_flags"));
  long value = PyLong_AsLong(flags.get());
  if (value == -1 && PyErr_Occurred()) throw_pending();
  return (value & CO_ITERABLE_COROUTINE) != 0;
}

// The iterator behind an awaitable, as the interpreter's `await` finds it.
Object awaitable_iterator(PyObject* o) {
  if (is_ours(o) || PyCoro_CheckExact(o) || is_iterable_coroutine(o)) return Object::borrow(o);
  PyAsyncMethods* async = Py_TYPE(o)->tp_as_async;
  if (async == nullptr || async->am_await == nullptr) {
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression",
                 Py_TYPE(o)->tp_name);
    throw_pending();
  }
  Object iterator = Object::checked(async->am_await(o));
  if (is_ours(iterator.get()) || PyCoro_CheckExact(iterator.get())) {
    PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
    throw_pending();
  }
  if (!PyIter_Check(iterator.get())) {
    PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                 Py_TYPE(iterator.get())->tp_name);
    throw_pending();
  }
  return iterator;
}

// The exception instance the interpreter makes of a class and a value: the
// value itself when it is an instance of the class, else the class called
// with it (a tuple as the arguments, None or nothing as no arguments).
PyObject* instantiate(PyObject* type, PyObject* value) noexcept {
  if (value != nullptr && PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(type)))
    return Py_NewRef(value);
  PyObject* exception = value == nullptr      ? PyObject_CallNoArgs(type)
                        : PyTuple_Check(value) ? PyObject_Call(type, value, nullptr)
                                               : PyObject_CallOneArg(type, value);
  if (exception != nullptr && !PyExceptionInstance_Check(exception)) {
    PyErr_Format(PyExc_TypeError,
                 "calling %R should have returned an instance of BaseException, not %s", type,
                 Py_TYPE(exception)->tp_name);
    Py_CLEAR(exception);
  }
  return exception;
}

// The exception that throw(type[, value[, traceback]]) delivers, as a
// PythonError; an invalid combination raises TypeError instead.
std::optional<PythonError> exception_to_throw(PyObject* const* args, Py_ssize_t nargs) noexcept {
  PyObject* type = args[0];
  PyObject* value = nargs > 1 ? args[1] : nullptr;
  PyObject* traceback = nargs > 2 ? args[2] : nullptr;
  if (value == Py_None) value = nullptr;
  if (traceback == Py_None) traceback = nullptr;
  if (traceback != nullptr && !PyTraceBack_Check(traceback)) {
    PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
    return std::nullopt;
  }
  Object exception;
  if (PyExceptionClass_Check(type)) {
    exception = Object::steal(instantiate(type, value));
    if (!exception) return std::nullopt;
  } else if (PyExceptionInstance_Check(type)) {
    if (value != nullptr) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      return std::nullopt;
    }
    exception = Object::borrow(type);
  } else {
    PyErr_Format(PyExc_TypeError,
                 "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(type)->tp_name);
    return std::nullopt;
  }
  if (traceback != nullptr && PyException_SetTraceback(exception.get(), traceback) < 0)
    return std::nullopt;
  return PythonError::from_value(exception.get());
}

// ---- the core ------------------------------------------------------------

void destroy_frame(CoroutineObject* co) noexcept {
  if (co->frame) std::exchange(co->frame, {}).destroy();
}

// An error leaving the body: the function it came from goes into the
// traceback, as a Python frame the error passes through does.
void show_in_traceback(const CoroutineObject* co) noexcept {
  if (co->site != nullptr) co->site->add_to_traceback();
}

// Resumes the body with a value or an error and runs it to its next
// suspension or to its end.
PySendResult resume(CoroutineObject* co, Object value, std::optional<PythonError> error,
                    PyObject** out) noexcept {
  BodyPromise& promise = co->frame.promise();
  promise.resume_value = std::move(value);
  promise.resume_error = std::move(error);
  co->state = CoroutineState::Running;
  co->frame.resume();
  if (!co->frame.done()) {
    co->state = CoroutineState::Suspended;
    *out = promise.yielded.release();
    return PYGEN_NEXT;
  }
  Object result = std::move(promise.result);
  std::optional<PythonError> failure = std::move(promise.failure);
  destroy_frame(co);
  co->state = CoroutineState::Done;
  if (!failure) {
    *out = result ? result.release() : Py_NewRef(Py_None);
    return PYGEN_RETURN;
  }
  if (failure->matches(PyExc_StopIteration)) {
    // As for `async def`: a StopIteration must not end the caller's iteration.
    PyObject* original = failure->release();
    PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
    PythonError replacement;
    PyException_SetCause(replacement.value(), Py_NewRef(original));
    PyException_SetContext(replacement.value(), original);
    replacement.restore();
  } else {
    failure->restore();
  }
  show_in_traceback(co);
  *out = nullptr;
  return PYGEN_ERROR;
}

// Leaves a delegate that has finished, resuming the body with its outcome.
PySendResult after_delegate(CoroutineObject* co, PySendResult status, PyObject* result,
                            PyObject** out) noexcept {
  co->state = CoroutineState::Suspended;
  if (status == PYGEN_NEXT) {
    *out = result;
    return PYGEN_NEXT;
  }
  Py_CLEAR(co->delegate);
  if (status == PYGEN_RETURN) return resume(co, Object::steal(result), std::nullopt, out);
  return resume(co, Object(), PythonError(), out);
}

// The common checks of every entry; returns false with an error set.
bool check_not_running(CoroutineObject* co) noexcept {
  if (co->state != CoroutineState::Running) return true;
  PyErr_SetString(PyExc_ValueError, "coroutine already executing");
  return false;
}

PySendResult coroutine_send(CoroutineObject* co, PyObject* value, PyObject** out) noexcept {
  *out = nullptr;
  if (!check_not_running(co)) return PYGEN_ERROR;
  switch (co->state) {
    case CoroutineState::Done:
      PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
      return PYGEN_ERROR;
    case CoroutineState::Created:
      if (value != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return PYGEN_ERROR;
      }
      return resume(co, Object(), std::nullopt, out);
    default:
      break;
  }
  if (co->delegate == nullptr) return resume(co, Object::borrow(value), std::nullopt, out);
  co->state = CoroutineState::Running;
  PyObject* result = nullptr;
  PySendResult status = send_to(co->delegate, value, &result);
  return after_delegate(co, status, result, out);
}

// Closes the iterator the body delegates to; 0, or -1 with an error set.
int close_delegate(PyObject* delegate) noexcept {
  if (is_ours(delegate)) return coroutine_close(as_coroutine(delegate));
  PyObject* close = nullptr;
  const int found = PyObject_GetOptionalAttrString(delegate, "close", &close);
  if (found <= 0) return found;  // nothing to close, or an error
  PyObject* result = PyObject_CallNoArgs(close);
  Py_DECREF(close);
  if (result == nullptr) return -1;
  Py_DECREF(result);
  return 0;
}

PySendResult coroutine_throw(CoroutineObject* co, PyObject* const* args, Py_ssize_t nargs,
                             PyObject** out) noexcept {
  *out = nullptr;
  std::optional<PythonError> error = exception_to_throw(args, nargs);
  if (!error) return PYGEN_ERROR;
  if (!check_not_running(co)) return PYGEN_ERROR;
  if (co->state == CoroutineState::Done) {
    if (error->matches(PyExc_GeneratorExit)) {
      error->restore();
    } else {
      PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    }
    return PYGEN_ERROR;
  }
  if (co->state == CoroutineState::Created) {
    // Raised before the body starts: the body never runs.
    destroy_frame(co);
    co->state = CoroutineState::Done;
    error->restore();
    return PYGEN_ERROR;
  }
  PyObject* delegate = co->delegate;
  if (delegate == nullptr) return resume(co, Object(), std::move(error), out);

  if (error->matches(PyExc_GeneratorExit)) {
    // Closing: close what we await first, then raise GeneratorExit inside
    // (or the delegate's own failure to close).
    co->state = CoroutineState::Running;
    int closed = close_delegate(delegate);
    co->state = CoroutineState::Suspended;
    Py_CLEAR(co->delegate);
    if (closed < 0) error.emplace();
    return resume(co, Object(), std::move(error), out);
  }

  co->state = CoroutineState::Running;
  PyObject* result = nullptr;
  PySendResult status;
  if (is_ours(delegate)) {
    status = coroutine_throw(as_coroutine(delegate), args, nargs, &result);
  } else {
    PyObject* method = nullptr;
    const int found = PyObject_GetOptionalAttrString(delegate, "throw", &method);
    if (found <= 0) {
      co->state = CoroutineState::Suspended;
      Py_CLEAR(co->delegate);
      if (found < 0) return resume(co, Object(), PythonError(), out);
      // An iterator without throw: the exception is raised where we await it.
      return resume(co, Object(), std::move(error), out);
    }
    // Forward exactly the arguments we were given.
    result = PyObject_Vectorcall(method, args, static_cast<size_t>(nargs), nullptr);
    Py_DECREF(method);
    status = result != nullptr ? PYGEN_NEXT : result_from_failure(&result);
  }
  return after_delegate(co, status, result, out);
}

// Closes the coroutine: 0, or -1 with an error set. What the body returned
// while closing goes to *returned when asked for (a new reference, or NULL).
int coroutine_close(CoroutineObject* co, PyObject** returned) noexcept {
  if (!check_not_running(co)) return -1;
  if (co->state == CoroutineState::Done) return 0;
  if (co->state == CoroutineState::Created) {
    destroy_frame(co);
    co->state = CoroutineState::Done;
    return 0;
  }
  PyObject* exit_class = PyExc_GeneratorExit;
  PyObject* result = nullptr;
  PySendResult status = coroutine_throw(co, &exit_class, 1, &result);
  if (status == PYGEN_NEXT) {
    Py_DECREF(result);
    PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
    return -1;
  }
  if (status == PYGEN_RETURN) {
    if (returned != nullptr) *returned = result;
    else Py_DECREF(result);
    return 0;
  }
  if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
    PyErr_Clear();
    return 0;
  }
  return -1;
}

// The Python face of a step: a yielded value, or StopIteration for a return.
PyObject* step_result(PySendResult status, PyObject* result) noexcept {
  if (status == PYGEN_RETURN) {
    set_stop_iteration(result);
    return nullptr;
  }
  return result;
}

PyObject* throw_from_python(CoroutineObject* co, PyObject* const* args, Py_ssize_t nargs) noexcept {
  if (nargs < 1 || nargs > 3) {
    PyErr_Format(PyExc_TypeError, nargs < 1 ? "throw expected at least %d argument%s, got %zd"
                                            : "throw expected at most %d argument%s, got %zd",
                 nargs < 1 ? 1 : 3, nargs < 1 ? "" : "s", nargs);
    return nullptr;
  }
  PyObject* result = nullptr;
  PySendResult status = coroutine_throw(co, args, nargs, &result);
  return step_result(status, result);
}

// ---- the coroutine type --------------------------------------------------

PySendResult coroutine_am_send(PyObject* self, PyObject* value, PyObject** out) noexcept {
  return coroutine_send(as_coroutine(self), value, out);
}

PyObject* coroutine_send_method(PyObject* self, PyObject* value) noexcept {
  PyObject* result = nullptr;
  PySendResult status = coroutine_send(as_coroutine(self), value, &result);
  return step_result(status, result);
}

PyObject* coroutine_throw_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return throw_from_python(as_coroutine(self), args, nargs);
}

PyObject* coroutine_close_method(PyObject* self, PyObject*) noexcept {
  PyObject* returned = nullptr;
  if (coroutine_close(as_coroutine(self), &returned) < 0) return nullptr;
  if (kCloseReturnsBodyResult && returned != nullptr) return returned;
  Py_XDECREF(returned);
  Py_RETURN_NONE;
}

// `await` asks for an iterator: the coroutine serves as its own, which
// saves an object per await.
PyObject* coroutine_am_await(PyObject* self) noexcept { return Py_NewRef(self); }

int coroutine_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  CoroutineObject* co = as_coroutine(self);
  Py_VISIT(co->delegate);
  for (Py_ssize_t i = 0; i < co->used; ++i) Py_VISIT(co->slots[i]);
  Py_VISIT(co->origin);
  Py_VISIT(co->frame_object);
  return 0;
}

int coroutine_clear(PyObject* self) noexcept {
  CoroutineObject* co = as_coroutine(self);
  // The frame borrows the slots: it goes first.
  destroy_frame(co);
  co->state = CoroutineState::Done;
  Py_CLEAR(co->delegate);
  for (Py_ssize_t i = 0; i < co->used; ++i) Py_CLEAR(co->slots[i]);
  co->used = 0;
  Py_CLEAR(co->origin);
  Py_CLEAR(co->frame_object);
  return 0;
}

// "coroutine '<qualname>' was never awaited"; when its creation was
// tracked, followed by where it was created, as for `async def`.
int warn_never_awaited(const CoroutineObject* co) noexcept {
  if (co->origin == nullptr)
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%.50S' was never awaited",
                            co->qualname);
  return guard(-1, [co] {
    Object lines = Object::checked(PyList_New(0));
    check(PyList_Append(lines.get(), Object::checked(PyUnicode_FromFormat(
        "coroutine '%.50S' was never awaited\nCoroutine created at (most recent call last)",
        co->qualname)).get()));
    for (Py_ssize_t i = PyTuple_GET_SIZE(co->origin); i-- > 0;) {
      PyObject* entry = PyTuple_GET_ITEM(co->origin, i);  // (file, line, function)
      check(PyList_Append(lines.get(), Object::checked(PyUnicode_FromFormat(
          "  File \"%S\", line %S, in %S", PyTuple_GET_ITEM(entry, 0), PyTuple_GET_ITEM(entry, 1),
          PyTuple_GET_ITEM(entry, 2))).get()));
    }
    Object newline = Object::checked(PyUnicode_FromString("\n"));
    Object text = Object::checked(PyUnicode_Join(newline.get(), lines.get()));
    const char* message = PyUnicode_AsUTF8(text.get());
    if (message == nullptr) throw_pending();
    return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1);
  });
}

void coroutine_finalize(PyObject* self) noexcept {
  CoroutineObject* co = as_coroutine(self);
  if (co->state == CoroutineState::Done) return;
  PyObject* pending = PyErr_GetRaisedException();
  if (co->state == CoroutineState::Created) {
    destroy_frame(co);
    co->state = CoroutineState::Done;
    if (warn_never_awaited(co) < 0) PyErr_WriteUnraisable(self);
  } else if (coroutine_close(co) < 0) {
    PyErr_WriteUnraisable(self);
  }
  PyErr_SetRaisedException(pending);
}

void coroutine_dealloc(PyObject* self) noexcept {
  CoroutineObject* co = as_coroutine(self);
  PyObject_GC_UnTrack(self);
  if (co->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  if (co->state != CoroutineState::Done) {
    // The finaliser may resurrect the object, which must then be tracked.
    PyObject_GC_Track(self);
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;
    PyObject_GC_UnTrack(self);
  }
  coroutine_clear(self);
  Py_CLEAR(co->name);
  Py_CLEAR(co->qualname);
  g_free_coroutines.give(co);
}

PyObject* get_name(PyObject* self, void*) noexcept { return Py_NewRef(as_coroutine(self)->name); }
PyObject* get_qualname(PyObject* self, void*) noexcept { return Py_NewRef(as_coroutine(self)->qualname); }
PyObject* get_running(PyObject* self, void*) noexcept {
  return PyBool_FromLong(as_coroutine(self)->state == CoroutineState::Running);
}
PyObject* get_suspended(PyObject* self, void*) noexcept {
  return PyBool_FromLong(as_coroutine(self)->state == CoroutineState::Suspended);
}
PyObject* get_await(PyObject* self, void*) noexcept {
  PyObject* delegate = as_coroutine(self)->delegate;
  return Py_NewRef(delegate != nullptr ? delegate : Py_None);
}
PyObject* get_code(PyObject* self, void*) noexcept {
  const CodeSite* site = as_coroutine(self)->site;
  PyObject* code = site != nullptr ? site->code() : nullptr;
  return Py_NewRef(code != nullptr ? code : Py_None);
}
// A frame standing for the body while it can still run (there is no Python
// frame behind it: no locals, no line), None once done: what inspect and
// asyncio's stack listings look for.
PyObject* get_frame(PyObject* self, void*) noexcept {
  CoroutineObject* co = as_coroutine(self);
  if (co->state == CoroutineState::Done || co->site == nullptr) {
    Py_CLEAR(co->frame_object);
    Py_RETURN_NONE;
  }
  if (co->frame_object == nullptr) {
    co->frame_object = co->site->new_frame();
    if (co->frame_object == nullptr) return nullptr;
  }
  return Py_NewRef(co->frame_object);
}
PyObject* get_origin(PyObject* self, void*) noexcept {
  PyObject* origin = as_coroutine(self)->origin;
  return Py_NewRef(origin != nullptr ? origin : Py_None);
}

int set_name(PyObject* self, PyObject* value, void*) noexcept {
  return set_str_field(&as_coroutine(self)->name, value, "__name__");
}
int set_qualname(PyObject* self, PyObject* value, void*) noexcept {
  return set_str_field(&as_coroutine(self)->qualname, value, "__qualname__");
}

PyObject* coroutine_repr(PyObject* self) noexcept {
  return PyUnicode_FromFormat("<coroutine object %S at %p>", as_coroutine(self)->qualname, self);
}

PyMethodDef g_coroutine_methods[] = {
    {"send", reinterpret_cast<PyCFunction>(coroutine_send_method), METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coroutine_throw_method)),
     METH_FASTCALL, nullptr},
    {"close", reinterpret_cast<PyCFunction>(coroutine_close_method), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_coroutine_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, nullptr, nullptr},
    {"cr_code", get_code, nullptr, nullptr, nullptr},
    {"cr_frame", get_frame, nullptr, nullptr, nullptr},
    {"cr_origin", get_origin, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyAsyncMethods g_coroutine_async = {coroutine_am_await, nullptr, nullptr, coroutine_am_send};

// ---- iteration: the coroutine is its own __await__ iterator -----------------------

// What the interpreter's `await` uses on 3.12+: a finished coroutine
// returns NULL, with StopIteration only when there is a value to carry.
PyObject* coroutine_iternext(PyObject* self) noexcept {
  PyObject* result = nullptr;
  PySendResult status = coroutine_send(as_coroutine(self), Py_None, &result);
  if (status != PYGEN_RETURN) return result;
  if (result == Py_None) {
    Py_DECREF(result);
    return nullptr;
  }
  set_stop_iteration(result);
  return nullptr;
}

}  // namespace

// ---- BodyPromise ---------------------------------------------------------

void* BodyPromise::operator new(std::size_t size) noexcept {
  void* frame = g_free_frames.take(size);
  if (frame != nullptr) frame_check::frame_allocated(frame, size);
  return frame;
}

void BodyPromise::operator delete(void* frame, std::size_t size) noexcept {
  frame_check::frame_freed(frame);
  g_free_frames.give(frame, size);
}

void BodyPromise::unhandled_exception() noexcept {
  try {
    throw;
  } catch (PythonError& error) {
    failure.emplace(std::move(error));
  } catch (...) {
    set_error_from_current_exception();
    failure.emplace();
  }
}

bool BodyPromise::Awaiter::await_ready() noexcept {
  promise_.last_await_suspended = false;
  Object iterator;
  try {
    iterator = awaitable_iterator(awaitable_.get());
  } catch (PythonError& error) {
    error_.emplace(std::move(error));
    return true;
  }
  awaitable_.reset();
  PyObject* result = nullptr;
  switch (send_to(iterator.get(), Py_None, &result)) {
    case PYGEN_NEXT:
      // It has to wait: park it where the collector sees it and suspend.
      Py_XSETREF(promise_.owner->delegate, iterator.release());
      promise_.yielded = Object::steal(result);
      suspended_ = true;
      promise_.last_await_suspended = true;
      frame_check::at_suspension(&promise_, sizeof(BodyPromise), promise_.owner->qualname);
      return false;
    case PYGEN_RETURN:
      result_ = Object::steal(result);
      return true;
    default:
      error_.emplace();
      return true;
  }
}

Object BodyPromise::Awaiter::await_resume() {
  Object result;
  std::optional<PythonError> error;
  if (suspended_) {
    error = std::exchange(promise_.resume_error, std::nullopt);
    result = std::move(promise_.resume_value);
  } else {
    error = std::exchange(error_, std::nullopt);
    result = std::move(result_);
  }
  if (finish_ != nullptr) return finish_(*promise_.owner, std::move(result), std::move(error));
  if (error) throw std::move(*error);
  return result;
}

bool try_await_now(PyObject* awaitable, Object& result) {
  Object iterator = awaitable_iterator(awaitable);
  PyObject* out = nullptr;
  switch (send_to(iterator.get(), Py_None, &out)) {
    case PYGEN_RETURN:
      result = Object::steal(out);
      return true;
    case PYGEN_NEXT:
      Py_DECREF(out);
      if (close_delegate(iterator.get()) < 0) throw_pending();
      return false;
    default:
      throw_pending();
  }
}

// ---- creation ------------------------------------------------------------

void ready_coroutine_types() {
  if (g_coroutine_type.tp_flags & Py_TPFLAGS_READY) return;
  g_coroutine_type.tp_name = "nivra.coroutine";
  g_coroutine_type.tp_basicsize = sizeof(CoroutineObject);
  g_coroutine_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  g_coroutine_type.tp_dealloc = coroutine_dealloc;
  g_coroutine_type.tp_repr = coroutine_repr;
  g_coroutine_type.tp_as_async = &g_coroutine_async;
  g_coroutine_type.tp_traverse = coroutine_traverse;
  g_coroutine_type.tp_clear = coroutine_clear;
  g_coroutine_type.tp_weaklistoffset = offsetof(CoroutineObject, weakrefs);
  g_coroutine_type.tp_iternext = coroutine_iternext;
  g_coroutine_type.tp_methods = g_coroutine_methods;
  g_coroutine_type.tp_getset = g_coroutine_getset;
  g_coroutine_type.tp_finalize = coroutine_finalize;
  check(PyType_Ready(&g_coroutine_type));

}

PyTypeObject* coroutine_type() noexcept { return &g_coroutine_type; }

Object make_coroutine(PyObject* name, PyObject* qualname, BodyStart start, PyObject* const* args,
                      Py_ssize_t nargs, const CodeSite* site) {
  if (nargs >= CoroutineObject::kSlots) {
    PyErr_SetString(PyExc_SystemError, "too many arguments for a native coroutine");
    throw_pending();
  }
  // The frames that create it, while the caller's frame is the current one.
  Object origin;
  if (const int depth = coroutine_origin_tracking_depth(); depth > 0) [[unlikely]]
    origin = Object::checked(origin_of_caller(depth));
  auto* co = g_free_coroutines.take(&g_coroutine_type);
  if (co == nullptr) throw_pending();
  co->frame = {};
  co->name = Py_NewRef(name);
  co->qualname = Py_NewRef(qualname);
  co->delegate = nullptr;
  co->weakrefs = nullptr;
  co->state = CoroutineState::Created;
  co->nargs = nargs;
  co->used = nargs;
  for (Py_ssize_t i = 0; i < nargs; ++i) co->slots[i] = Py_NewRef(args[i]);
  co->site = site;
  co->origin = origin.release();
  co->frame_object = nullptr;
  Object self = Object::steal(reinterpret_cast<PyObject*>(co));
  co->frame = start(*co).release();
  if (!co->frame) {
    co->state = CoroutineState::Done;
    PyErr_NoMemory();
    throw_pending();
  }
  co->frame.promise().owner = co;
  PyObject_GC_Track(co);
  return self;
}

}  // namespace nivra
