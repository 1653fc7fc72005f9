// The bridge between Python errors and C++ control flow.
//
// Two conventions, each in its own kind of code:
// - Coroutine bodies and the helpers they call report failure by throwing.
//   PythonError means "a Python exception is pending": it is thrown where a C
//   API call fails, carries the exception object while C++ unwinds (so
//   clean-up code may call the C API), and the coroutine step turns it back
//   into the error indicator.
// - Slot functions, methods and module hooks called by CPython follow the C
//   API: they return -1 or NULL with the error indicator set. Where such a
//   function calls throwing code, guard() is the edge: no C++ exception ever
//   crosses into CPython.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>
#include <string>

#include "runtime/frame_check.hpp"

namespace nivra {

class PythonError final : public std::exception {
 public:
  // Takes the pending exception out of the error indicator.
  PythonError() noexcept;
  // Wraps an exception instance (a new reference is taken).
  static PythonError from_value(PyObject* exception) noexcept;
  PythonError(PythonError&& other) noexcept;
  PythonError& operator=(PythonError&& other) noexcept;
  PythonError(const PythonError&) = delete;
  PythonError& operator=(const PythonError&) = delete;
  ~PythonError() override;

  // "TypeName: message" of the exception held, rendered on first use (for
  // debuggers, logs and std::exception handlers); the error indicator is left
  // as it was.
  const char* what() const noexcept override;

  // The exception instance (borrowed; never NULL).
  PyObject* value() const noexcept { return value_; }
  bool matches(PyObject* exception_class) const noexcept;
  // Hands the exception instance to the caller; this object is empty after.
  [[nodiscard]] PyObject* release() noexcept;
  // Puts the exception back into the error indicator; this object is empty after.
  void restore() noexcept;
  // Reports the exception through sys.unraisablehook; this object is empty after.
  void discard_as_unraisable(PyObject* context) noexcept;

 private:
  struct Adopt {};
  PythonError(Adopt, PyObject* value) noexcept : value_(value) { frame_check::field_born(&value_); }
  PyObject* value_ = nullptr;
  mutable std::string rendered_;
};

[[noreturn]] void throw_pending();

// What raising `raised` while `handled` is being handled does in Python:
// `handled` becomes its __context__, and a cycle back to `raised` is cut.
// C++ has no implicit chaining, so code that raises inside a handler says so.
void set_context(PyObject* raised, PyObject* handled) noexcept;

// Sets the error indicator from whatever C++ exception is in flight. Call only
// from a catch block.
void set_error_from_current_exception() noexcept;

// Runs body at an entry point from CPython and turns any C++ exception back
// into the Python error indicator, returning on_error in that case.
template <class Result, class Body>
Result guard(Result on_error, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    set_error_from_current_exception();
    return on_error;
  }
}

}  // namespace nivra
