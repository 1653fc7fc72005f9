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

namespace {

// The text of str(object) as UTF-8, or empty if it cannot be had.
std::string utf8_text(PyObject* object) {
  PyObject* text = PyObject_Str(object);
  if (text == nullptr) return {};
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  std::string result = data == nullptr ? std::string() : std::string(data, static_cast<size_t>(size));
  Py_DECREF(text);
  return result;
}

}  // namespace

const char* PythonError::what() const noexcept {
  if (!rendered_.empty()) return rendered_.c_str();
  if (value_ == nullptr) return "Python exception (already handed on)";
  try {
    // Rendering calls into Python, which may itself fail: keep whatever
    // error is pending now and put it back after.
    PyObject* pending = PyErr_GetRaisedException();
    std::string message = utf8_text(value_);
    PyErr_Clear();
    rendered_ = Py_TYPE(value_)->tp_name;
    if (!message.empty()) rendered_ += ": " + message;
    PyErr_SetRaisedException(pending);
  } catch (...) {
    return "Python exception pending";
  }
  return rendered_.c_str();
}

void PythonError::discard_as_unraisable(PyObject* context) noexcept {
  restore();
  PyErr_WriteUnraisable(context);
}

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
