// PythonError: holding a Python exception across C++ unwinding.
#include "runtime/error.hpp"

#include <utility>

#include "runtime/compat.hpp"

namespace nivra {

namespace {

// The pending exception as one instance with its traceback attached.
PyObject* fetch_pending() noexcept {
  PyObject* value = PyErr_GetRaisedException();
  if (value == nullptr) {
    // A C API call failed without setting an error: report that instead of
    // carrying nothing.
    PyErr_SetString(PyExc_SystemError, "error return without exception set");
    value = PyErr_GetRaisedException();
  }
  return value;
}

}  // namespace

PythonError::PythonError() noexcept : value_(fetch_pending()) { frame_check::field_born(&value_); }

PythonError PythonError::from_value(PyObject* exception) noexcept {
  Py_INCREF(exception);
  return PythonError(Adopt{}, exception);
}

PyObject* PythonError::release() noexcept { return std::exchange(value_, nullptr); }

PythonError::PythonError(PythonError&& other) noexcept
    : value_(std::exchange(other.value_, nullptr)) {
  frame_check::field_born(&value_);
}

PythonError& PythonError::operator=(PythonError&& other) noexcept {
  if (this != &other) {
    Py_XDECREF(value_);
    value_ = std::exchange(other.value_, nullptr);
  }
  return *this;
}

PythonError::~PythonError() {
  frame_check::field_died(&value_);
  Py_XDECREF(value_);
}

bool PythonError::matches(PyObject* exception_class) const noexcept {
  return value_ != nullptr && PyErr_GivenExceptionMatches(value_, exception_class);
}

void PythonError::restore() noexcept {
  PyObject* value = std::exchange(value_, nullptr);
  if (value == nullptr) {
    PyErr_SetString(PyExc_SystemError, "exception already restored");
    return;
  }
  PyErr_SetRaisedException(value);
}

void PythonError::discard_as_unraisable(PyObject* context) noexcept {
  restore();
  PyErr_WriteUnraisable(context);
}

// What raising `raised` inside an except block for `handled` does: `handled`
// becomes its __context__, and a cycle back to `raised` is cut.
void set_context(PyObject* raised, PyObject* handled) noexcept {
  if (handled == nullptr || raised == handled) return;
  PyObject* slow = handled;
  bool step_slow = false;
  for (PyObject* o = handled;;) {
    PyObject* context = PyException_GetContext(o);
    if (context == nullptr) break;
    Py_DECREF(context);  // still held by o
    if (context == raised) {
      PyException_SetContext(o, nullptr);
      break;
    }
    o = context;
    // A chain that loops already is left alone.
    if (step_slow) {
      PyObject* next = PyException_GetContext(slow);
      Py_XDECREF(next);
      slow = next;
    }
    step_slow = !step_slow;
    if (o == slow) break;
  }
  PyException_SetContext(raised, Py_NewRef(handled));
}

void throw_pending() { throw PythonError(); }

void set_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (PythonError& error) {
    error.restore();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_SystemError, error.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
  }
}

}  // namespace nivra
