// The one place where Python versions differ. Call sites use the newest
// public names; on older versions this header supplies them, so every file
// reads the same on 3.11, 3.12 and 3.13.
//   PyErr_GetRaisedException / PyErr_SetRaisedException  (3.12)
//   Py_T_PYSSIZET, Py_T_OBJECT_EX, Py_READONLY            (3.12)
//   PyObject_GetOptionalAttr[String]                      (3.13)
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if PY_VERSION_HEX < 0x030C0000

#include <structmember.h>

#ifndef Py_T_PYSSIZET
#define Py_T_PYSSIZET T_PYSSIZET
#endif
#ifndef Py_T_OBJECT_EX
#define Py_T_OBJECT_EX T_OBJECT_EX
#endif
#ifndef Py_READONLY
#define Py_READONLY READONLY
#endif

// The pending exception as one normalised instance with its traceback
// attached (a new reference), or NULL when none is pending; the indicator is
// cleared.
inline PyObject* PyErr_GetRaisedException() noexcept {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return nullptr;
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return value;
}

// Makes `exception` (stolen; may be NULL to clear) the pending exception.
inline void PyErr_SetRaisedException(PyObject* exception) noexcept {
  if (exception == nullptr) {
    PyErr_Restore(nullptr, nullptr, nullptr);
    return;
  }
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
  Py_INCREF(type);
  PyErr_Restore(type, exception, PyException_GetTraceback(exception));
}

#endif

#if PY_VERSION_HEX < 0x030D0000

// An attribute that may be missing: 1 with *result set (a new reference);
// 0, with no error, when there is no such attribute; -1 with an error set.
inline int PyObject_GetOptionalAttr(PyObject* target, PyObject* name, PyObject** result) noexcept {
  *result = PyObject_GetAttr(target, name);
  if (*result != nullptr) return 1;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
  PyErr_Clear();
  return 0;
}

inline int PyObject_GetOptionalAttrString(PyObject* target, const char* name,
                                          PyObject** result) noexcept {
  PyObject* text = PyUnicode_FromString(name);
  if (text == nullptr) {
    *result = nullptr;
    return -1;
  }
  const int found = PyObject_GetOptionalAttr(target, text, result);
  Py_DECREF(text);
  return found;
}

#endif

namespace nivra {

// How many creating frames a new coroutine records as cr_origin (set by
// sys.set_coroutine_origin_tracking_depth; asyncio's debug mode turns it
// on); 0 when off. A field of the thread state: no call behind it.
inline int coroutine_origin_tracking_depth() noexcept {
  return PyThreadState_Get()->coroutine_origin_tracking_depth;
}

// From 3.13 on, close() returns what the body returned while closing.
inline constexpr bool kCloseReturnsBodyResult = PY_VERSION_HEX >= 0x030D0000;

}  // namespace nivra
