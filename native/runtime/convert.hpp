// Conversions of call arguments.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace nivra {

// A 32-bit signed integer through the object's __int__ (an int as it is, a
// float truncated): TypeError "an integer is required" without one,
// OverflowError outside the range. Throws PythonError.
int as_int32(PyObject* value);

}  // namespace nivra
