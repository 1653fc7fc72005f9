// Native coroutines: a Python coroutine object whose body is a C++20
// coroutine. Inside a body, `co_await await(obj)` delegates to any Python
// awaitable the way `yield from` does: what it yields goes out to whoever
// drives us (an asyncio Task), its return value comes back as the result of
// the co_await, and its exception comes back as a thrown PythonError.
//
// References a body needs across a suspension live in the Python object
// (arguments and keep() slots), where the garbage collector can see them;
// the C++ frame only borrows them and is always destroyed first.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <coroutine>
#include <cstddef>
#include <optional>

#include "runtime/code_site.hpp"
#include "runtime/error.hpp"
#include "runtime/object.hpp"

namespace nivra {

struct CoroutineObject;
class Body;

// Turns the outcome of an awaited object (its result, or its error) into the
// value of the co_await, before the body resumes; may throw.
using AwaitFinish = Object (*)(CoroutineObject&, Object result, std::optional<PythonError> error);

// A Python awaitable to be awaited by a body, with an optional finish step:
// what every await of one kind does with its outcome has one home, and
// nothing of it lives in the body's frame.
struct Await {
  Object awaitable;
  AwaitFinish finish = nullptr;
};
inline Await await(Object awaitable) noexcept { return Await{std::move(awaitable)}; }
inline Await await(Object awaitable, AwaitFinish finish) noexcept {
  return Await{std::move(awaitable), finish};
}

struct BodyPromise {
  class Awaiter;

  CoroutineObject* owner = nullptr;
  // The outcome of the body.
  Object result;
  std::optional<PythonError> failure;
  // Exchange with the driver across a suspension.
  Object yielded;
  Object resume_value;
  std::optional<PythonError> resume_error;
  // Whether the latest co_await had to suspend (false: it finished, or
  // failed, at once).
  bool last_await_suspended = false;

  Body get_return_object() noexcept;
  static Body get_return_object_on_allocation_failure() noexcept;
  std::suspend_always initial_suspend() noexcept { return {}; }
  std::suspend_always final_suspend() noexcept { return {}; }
  void return_value(Object value) noexcept { result = std::move(value); }
  void unhandled_exception() noexcept;
  Awaiter await_transform(Await awaited) noexcept;

  // Frames come from the interpreter's allocator (through a freelist);
  // failure is reported as MemoryError by the creator, never as a C++
  // exception.
  static void* operator new(std::size_t size) noexcept;
  static void operator delete(void* frame, std::size_t size) noexcept;
};

class BodyPromise::Awaiter {
 public:
  Awaiter(BodyPromise& promise, Object awaitable, AwaitFinish finish) noexcept
      : promise_(promise), awaitable_(std::move(awaitable)), finish_(finish) {}
  // Starts the awaitable at once; true when it finished without yielding.
  bool await_ready() noexcept;
  void await_suspend(std::coroutine_handle<>) noexcept {}
  Object await_resume();

 private:
  BodyPromise& promise_;
  Object awaitable_;
  AwaitFinish finish_;
  Object result_;
  std::optional<PythonError> error_;
  bool suspended_ = false;
};

// Owner of a C++ coroutine frame until a CoroutineObject adopts it.
class [[nodiscard]] Body {
 public:
  using promise_type = BodyPromise;
  using Handle = std::coroutine_handle<BodyPromise>;
  explicit Body(Handle handle) noexcept : handle_(handle) {}
  Body(Body&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Body& operator=(Body&&) = delete;
  ~Body() {
    if (handle_) handle_.destroy();
  }
  Handle release() noexcept { return std::exchange(handle_, {}); }

 private:
  Handle handle_;
};

inline Body BodyPromise::get_return_object() noexcept { return Body(Body::Handle::from_promise(*this)); }
inline Body BodyPromise::get_return_object_on_allocation_failure() noexcept { return Body({}); }
inline BodyPromise::Awaiter BodyPromise::await_transform(Await awaited) noexcept {
  return Awaiter(*this, std::move(awaited.awaitable), awaited.finish);
}

enum class CoroutineState : unsigned char { Created, Suspended, Running, Done };

struct CoroutineObject {
  static constexpr Py_ssize_t kSlots = 8;

  PyObject_HEAD
  Body::Handle frame;     // empty once done
  PyObject* name;
  PyObject* qualname;
  PyObject* delegate;     // the iterator the body is awaiting, while suspended in it
  PyObject* weakrefs;
  CoroutineState state;
  Py_ssize_t nargs;
  Py_ssize_t used;          // slots[0..used) are initialised
  PyObject* slots[kSlots];  // the bound arguments, then values kept across suspensions
  // What tools read; none of it is touched while the body runs and succeeds.
  const CodeSite* site;     // the function's code object (cr_code, tracebacks); may be NULL
  PyObject* origin;         // cr_origin, when origin tracking was on at creation; else NULL
  PyObject* frame_object;   // cr_frame, made when first read; NULL until then and once done

  // Bound argument i (borrowed).
  PyObject* arg(Py_ssize_t i) const noexcept { return slots[i]; }
  // Keeps a value across suspensions in local slot i (after the arguments).
  void keep(Py_ssize_t i, Object value) noexcept {
    const Py_ssize_t slot = nargs + i;
    if (slot >= kSlots) Py_FatalError("nivra: coroutine keep() slot out of range");
    while (used <= slot) slots[used++] = nullptr;
    Py_XSETREF(slots[slot], value.release());
  }
  // The value kept in local slot i (borrowed; NULL when none), left in place.
  PyObject* held(Py_ssize_t i) const noexcept {
    const Py_ssize_t slot = nargs + i;
    return slot < used ? slots[slot] : nullptr;
  }
  // Whether the body's latest co_await suspended before it finished.
  bool last_await_suspended() const noexcept { return frame && frame.promise().last_await_suspended; }
  // Takes back the value kept in local slot i.
  Object take(Py_ssize_t i) noexcept {
    const Py_ssize_t slot = nargs + i;
    if (slot >= used) return Object();
    return Object::steal(std::exchange(slots[slot], nullptr));
  }
};

using BodyStart = Body (*)(CoroutineObject&);

// Runs an awaitable without ever suspending: true with its result when it
// finishes at once; false when it would have to wait, in which case it has
// been closed (its clean-up ran, nothing of it stays scheduled). Its errors
// are thrown.
bool try_await_now(PyObject* awaitable, Object& result);

// Readies the coroutine types; call once before making coroutines.
void ready_coroutine_types();
PyTypeObject* coroutine_type() noexcept;

// A new coroutine object that will run start(coroutine) when first awaited.
// The arguments are kept by the object; nothing of the body runs now. An
// error leaving the body shows `site` (when given) in its traceback.
Object make_coroutine(PyObject* name, PyObject* qualname, BodyStart start, PyObject* const* args,
                      Py_ssize_t nargs, const CodeSite* site = nullptr);

}  // namespace nivra
