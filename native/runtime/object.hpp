// Owning handle for PyObject*: the only way module code holds a reference.
// Ownership is spelled out at every call site: Object::steal takes over a new
// reference, Object::borrow adds one, Object::checked steals a result that
// signals failure by NULL.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

#include "runtime/error.hpp"
#include "runtime/frame_check.hpp"

namespace nivra {

class Object {
 public:
  Object() noexcept { frame_check::field_born(&ptr_); }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  Object(Object&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {
    frame_check::field_born(&ptr_);
  }
  Object& operator=(Object&& other) noexcept {
    if (this != &other) reset(std::exchange(other.ptr_, nullptr));
    return *this;
  }
  ~Object() {
    frame_check::field_died(&ptr_);
    Py_XDECREF(ptr_);
  }

  // Takes over a new reference (may be NULL).
  [[nodiscard]] static Object steal(PyObject* p) noexcept { return Object(p); }
  // Adds a reference to a borrowed pointer (may be NULL).
  [[nodiscard]] static Object borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Object(p);
  }
  // Takes over the result of a C API call; NULL means a Python error is pending.
  [[nodiscard]] static Object checked(PyObject* p) {
    if (p == nullptr) throw_pending();
    return Object(p);
  }
  [[nodiscard]] static Object none() noexcept { return borrow(Py_None); }

  PyObject* get() const noexcept { return ptr_; }
  bool is_none() const noexcept { return ptr_ == Py_None; }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }
  // Hands the reference to the caller.
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }
  // A new reference for the caller; this handle keeps its own.
  [[nodiscard]] PyObject* new_ref() const noexcept {
    Py_XINCREF(ptr_);
    return ptr_;
  }
  void reset(PyObject* stolen = nullptr) noexcept {
    PyObject* old = std::exchange(ptr_, stolen);
    Py_XDECREF(old);
  }

 private:
  explicit Object(PyObject* p) noexcept : ptr_(p) { frame_check::field_born(&ptr_); }
  PyObject* ptr_ = nullptr;
};

// For C API calls that report failure with a negative int.
inline int check(int rc) {
  if (rc < 0) throw_pending();
  return rc;
}

inline Py_ssize_t check_size(Py_ssize_t rc) {
  if (rc < 0) throw_pending();
  return rc;
}

}  // namespace nivra
