// Calling into Python from native code: attribute access, method calls by
// name (through ordinary attribute lookup, so subclass overrides apply) and
// truth tests, each throwing PythonError on failure.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "runtime/error.hpp"
#include "runtime/object.hpp"

namespace nivra {

// Names are always str here, so the type's own slots are called directly.
inline Object get_attr(PyObject* target, PyObject* name) {
  getattrofunc getter = Py_TYPE(target)->tp_getattro;
  return Object::checked(getter != nullptr ? getter(target, name) : PyObject_GetAttr(target, name));
}

inline void set_attr(PyObject* target, PyObject* name, PyObject* value) {
  setattrofunc setter = Py_TYPE(target)->tp_setattro;
  check(setter != nullptr ? setter(target, name, value) : PyObject_SetAttr(target, name, value));
}

inline bool truthy(PyObject* value) { return check(PyObject_IsTrue(value)) != 0; }

// target.name(*args)
template <class... Args>
Object call_method(PyObject* target, PyObject* name, Args... args) {
  PyObject* stack[] = {target, args...};
  return Object::checked(PyObject_VectorcallMethod(
      name, stack, (sizeof...(Args) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// callable(*args)
template <class... Args>
Object call(PyObject* callable, Args... args) {
  PyObject* stack[] = {nullptr, args...};
  return Object::checked(
      PyObject_Vectorcall(callable, stack + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

inline Object py_bool(bool value) noexcept { return Object::borrow(value ? Py_True : Py_False); }

}  // namespace nivra
