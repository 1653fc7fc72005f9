// The typed get and set with a native fast path (see fast_command.cpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace nivra::link {

void make_fast_command_type(PyObject* module);

}  // namespace nivra::link
