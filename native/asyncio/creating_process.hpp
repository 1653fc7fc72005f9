// Fork awareness: whether an object runs in the process that made it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace nivra::connection {

// self.pid == os.getpid(), with `os` a module global looked up now. Throws
// PythonError.
bool in_creating_process(PyObject* self);

}  // namespace nivra::connection
