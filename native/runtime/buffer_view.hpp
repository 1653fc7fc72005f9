// BufferView: an object's bytes through the buffer protocol, released on
// every path (C++ unwinding included).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

#include "runtime/error.hpp"

namespace nivra {

class BufferView {
 public:
  // A contiguous read-only view; throws PythonError when `object` exports none
  // (TypeError "a bytes-like object is required, not ...").
  explicit BufferView(PyObject* object, int flags = PyBUF_SIMPLE) {
    if (PyObject_GetBuffer(object, &view_, flags) < 0) throw_pending();
  }
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  ~BufferView() { PyBuffer_Release(&view_); }

  const char* data() const noexcept { return static_cast<const char*>(view_.buf); }
  size_t size() const noexcept { return static_cast<size_t>(view_.len); }

 private:
  Py_buffer view_;
};

}  // namespace nivra
