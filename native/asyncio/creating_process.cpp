// Fork awareness: the pid an object recorded at creation against this process's.
#include "asyncio/creating_process.hpp"

#include "asyncio/module_state.hpp"
#include "runtime/call.hpp"

namespace nivra::connection {

namespace {

Object current_pid() { return call_method(global(names().os).get(), names().getpid); }

bool compare(PyObject* left, PyObject* right, int op) {
  return truthy(Object::checked(PyObject_RichCompare(left, right, op)).get());
}

}  // namespace

bool in_creating_process(PyObject* self) {
  Object current = current_pid();
  return compare(current.get(), get_attr(self, names().pid).get(), Py_EQ);
}

bool pid_changed(PyObject* self) {
  Object recorded = get_attr(self, names().pid);
  return compare(recorded.get(), current_pid().get(), Py_NE);
}

}  // namespace nivra::connection
