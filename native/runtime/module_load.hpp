// Two-phase module initialisation for modules that exist once per process.
// The create step refuses a second interpreter and hands out the existing
// module object on a repeated import; the exec step runs the module's load
// sequence once and refuses to run it for a different module object.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "runtime/error.hpp"

namespace nivra {

class ModuleOnce {
 public:
  // short_name is the name used in messages, e.g. "encode".
  explicit constexpr ModuleOnce(const char* short_name) noexcept : short_name_(short_name) {}

  // Py_mod_create: a new reference or NULL with an error set.
  PyObject* create(PyObject* spec) noexcept;

  // Py_mod_exec: runs load(module) the first time, with C++ errors turned
  // into the error indicator. A failed load leaves the module unloaded, so a
  // later import may try again.
  template <class Load>
  int exec(PyObject* module, Load&& load) noexcept {
    int state = begin_exec(module);
    if (state <= 0) return state;
    return guard(-1, [&] {
      load(module);
      return 0;
    }) < 0 ? fail_exec() : 0;
  }

  // The loaded module (borrowed), or NULL before a successful exec.
  PyObject* module() const noexcept { return module_; }

 private:
  // 1: run the load; 0: already loaded into this very object; -1: error set.
  int begin_exec(PyObject* module) noexcept;
  int fail_exec() noexcept;

  const char* short_name_;
  PyObject* module_ = nullptr;  // strong reference, process lifetime
  // The state block module_ had when create handed it out again: the
  // interpreter gives a module returned by create a fresh block and forgets
  // the old one, which exec then frees.
  void* replaced_state_ = nullptr;
};

}  // namespace nivra

// Defines module `name` (an identifier) and its entry PyInit_<name>: the
// create and exec steps go through one process-wide ModuleOnce, and exec
// runs `load(module)` (a function that throws PythonError on failure).
#define NIVRA_DEFINE_MODULE(name, load)                                                  \
  namespace {                                                                          \
  ::nivra::ModuleOnce nivra_module_once{#name};                                        \
  PyObject* nivra_module_create(PyObject* spec, PyModuleDef*) noexcept {               \
    return nivra_module_once.create(spec);                                             \
  }                                                                                    \
  int nivra_module_exec(PyObject* module) noexcept {                                   \
    return nivra_module_once.exec(module, load);                                       \
  }                                                                                    \
  PyModuleDef_Slot nivra_module_slots[] = {                                            \
      {Py_mod_create, reinterpret_cast<void*>(nivra_module_create)},                   \
      {Py_mod_exec, reinterpret_cast<void*>(nivra_module_exec)},                       \
      {0, nullptr},                                                                    \
  };                                                                                   \
  PyModuleDef nivra_module_definition = {                                              \
      PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr, nivra_module_slots,           \
      nullptr, nullptr, nullptr,                                                       \
  };                                                                                   \
  }                                                                                    \
  PyMODINIT_FUNC PyInit_##name() { return PyModuleDef_Init(&nivra_module_definition); }
