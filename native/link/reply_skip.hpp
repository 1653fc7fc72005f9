// Identical short replies taken without building them (see reply_skip.cpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace nivra::link {

// skip_replies(reader, reply, limit): see reply_skip.cpp.
PyObject* skip_replies(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept;

}  // namespace nivra::link
