// How nivra.core.response publishes wrap_response to other native modules:
// module attribute kNativeFunctionsAttribute is a dict whose entry
// kWrapResponseKey is a capsule named by the function's signature text
// kWrapResponseSignature; its pointer is a WrapResponse.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace nivra::response {

// A decoded reply (list of bytes) to the value a command returns: a new
// reference, or NULL with an error set (ResponseError for an error status).
using WrapResponse = PyObject* (*)(PyObject* command, PyObject* reply);

inline constexpr char kNativeFunctionsAttribute[] = "__native_functions__";
inline constexpr char kWrapResponseKey[] = "wrap_response";
inline constexpr char kWrapResponseSignature[] = "PyObject *(PyObject *, PyObject *)";

}  // namespace nivra::response
