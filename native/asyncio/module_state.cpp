// Process-wide state of the connection module.
#include "asyncio/module_state.hpp"

#include "core/wire.hpp"

#include "runtime/call.hpp"
#include "runtime/error.hpp"
#include "runtime/strings.hpp"

namespace nivra::connection {

// One instance for the process; everything it references is kept until exit.
State g_state;

void init_names() {
  Names& n = g_state.names;
  // A non-null host means the names were already interned by an earlier load; they and
  // parked_streams are then reused, not remade.
  if (n.host != nullptr) return;
#define NIVRA_INTERN_NAME(name) n.name = intern(#name);
  NIVRA_CONNECTION_NAMES(NIVRA_INTERN_NAME)
#undef NIVRA_INTERN_NAME
  n.socket_text = intern("socket");
  n.auth = intern("auth");
  n.ok = PyBytes_FromStringAndSize(wire::kOk.data(), static_cast<Py_ssize_t>(wire::kOk.size()));
  if (n.ok == nullptr) throw_pending();
  // Packs the interned host and port names, so it must come after the macro expansion above.
  n.host_port = PyTuple_Pack(2, n.host, n.port);
  if (n.host_port == nullptr) throw_pending();
  g_state.parked_streams = PyList_New(0);
  if (g_state.parked_streams == nullptr) throw_pending();
}

Object global(PyObject* name) {
  // PyErr_Occurred separates a failing lookup from an absent key; only absence falls through to
  // builtins, then to NameError.
  PyObject* value = PyDict_GetItemWithError(g_state.module_dict, name);
  if (value == nullptr) {
    if (PyErr_Occurred()) throw_pending();
    value = PyDict_GetItemWithError(g_state.builtins, name);
    if (value == nullptr) {
      if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
      throw_pending();
    }
  }
  return Object::borrow(value);
}

}  // namespace nivra::connection
