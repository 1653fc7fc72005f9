// Fork awareness: whether an object runs in the process that made it, by
// the `pid` it recorded at creation and os.getpid() (`os` a module global
// looked up now). Both throw PythonError.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace nivra::connection {

// os.getpid() == self.pid (a connection's check).
bool in_creating_process(PyObject* self);

// self.pid != os.getpid() (the pool's check).
bool pid_changed(PyObject* self);

}  // namespace nivra::connection
