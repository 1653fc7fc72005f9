// Fork awareness: the pid an object recorded at creation against this process's.
#include "asyncio/creating_process.hpp"

#include "asyncio/module_state.hpp"
#include "runtime/call.hpp"

namespace nivra::connection {

bool in_creating_process(PyObject* self) {
  const Names& n = names();
  Object current = call_method(global(n.os).get(), n.getpid);
  Object creator = get_attr(self, n.pid);
  return truthy(Object::checked(PyObject_RichCompare(current.get(), creator.get(), Py_EQ)).get());
}

}  // namespace nivra::connection
