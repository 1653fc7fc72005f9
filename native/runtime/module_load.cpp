// ModuleOnce: create and exec steps for once-per-process modules.
#include "runtime/module_load.hpp"

#include <utility>

#include "runtime/object.hpp"

namespace nivra {

namespace {

// The first interpreter that creates any of our modules owns them all: their
// state is process-wide, so no other interpreter may load them.
int check_single_interpreter() noexcept {
  static int64_t owner_id = -1;
  int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (current == -1) return -1;
  if (owner_id == -1) {
    owner_id = current;
    return 0;
  }
  if (owner_id != current) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return -1;
  }
  return 0;
}

// Copies spec.<from> into the module dict as <to>; a missing attribute is
// skipped, and so is None unless allow_none.
void copy_spec_attribute(PyObject* spec, PyObject* dict, const char* from, const char* to,
                         bool allow_none) {
  Object value = Object::steal(PyObject_GetAttrString(spec, from));
  if (!value) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_pending();
    PyErr_Clear();
    return;
  }
  if (allow_none || value.get() != Py_None) check(PyDict_SetItemString(dict, to, value.get()));
}

}  // namespace

PyObject* ModuleOnce::create(PyObject* spec) noexcept {
  if (check_single_interpreter() < 0) return nullptr;
  if (module_ != nullptr) {
    replaced_state_ = PyModule_GetState(module_);
    return Py_NewRef(module_);
  }
  return guard<PyObject*>(nullptr, [&] {
    Object name = Object::checked(PyObject_GetAttrString(spec, "name"));
    Object module = Object::checked(PyModule_NewObject(name.get()));
    PyObject* dict = PyModule_GetDict(module.get());
    copy_spec_attribute(spec, dict, "loader", "__loader__", true);
    copy_spec_attribute(spec, dict, "origin", "__file__", true);
    copy_spec_attribute(spec, dict, "parent", "__package__", true);
    copy_spec_attribute(spec, dict, "submodule_search_locations", "__path__", false);
    return module.release();
  });
}

int ModuleOnce::begin_exec(PyObject* module) noexcept {
  if (module_ != nullptr) {
    if (module_ == module) {
      // A repeated import: the block the module had before create handed it
      // out is no longer the module's once the interpreter has replaced it.
      void* old_state = std::exchange(replaced_state_, nullptr);
      if (old_state != nullptr && PyModule_GetState(module) != old_state) PyMem_Free(old_state);
      return 0;
    }
    PyErr_Format(PyExc_RuntimeError,
                 "Module '%s' has already been imported. Re-initialisation is not supported.",
                 short_name_);
    return -1;
  }
  module_ = Py_NewRef(module);
  return 1;
}

int ModuleOnce::fail_exec() noexcept {
  Py_CLEAR(module_);
  return -1;
}

}  // namespace nivra
