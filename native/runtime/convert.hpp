// Conversions of call arguments.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace nivra {

// A 32-bit signed integer: an int (bool included) as it is, another object
// through its __index__. TypeError "an integer is required" for anything
// else (a float, an object with only __int__), OverflowError outside the
// range. Throws PythonError.
int as_int32(PyObject* value);

}  // namespace nivra
