// Strings the runtime keeps: interned names made once at module load (they
// live as long as the process), and the str-only attributes of our objects
// (__name__, __qualname__).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "runtime/error.hpp"

namespace nivra {

// An interned str (a new reference). Throws PythonError.
inline PyObject* intern(const char* text) {
  PyObject* name = PyUnicode_InternFromString(text);
  if (name == nullptr) throw_pending();
  return name;
}

// Fills an empty slot with an interned str; a filled one is left as it is,
// so a module loaded again keeps its names. Throws PythonError.
inline void intern_once(PyObject*& slot, const char* text) {
  if (slot == nullptr) slot = intern(text);
}

// The setter of a str-only attribute such as __name__: 0, or -1 with
// TypeError "<what> must be set to a string object" (deletion included).
inline int set_str_field(PyObject** field, PyObject* value, const char* what) noexcept {
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  Py_SETREF(*field, Py_NewRef(value));
  return 0;
}

}  // namespace nivra
