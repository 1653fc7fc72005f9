// A pipeline's get and set with a native fast path (see queued_method.cpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace nivra::link {

void make_queued_method_type(PyObject* module);

}  // namespace nivra::link
