// A pipeline's queued commands (see command_queue.cpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace nivra::link {

void make_command_queue_type(PyObject* module);

}  // namespace nivra::link
