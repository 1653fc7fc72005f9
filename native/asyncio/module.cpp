// nivra.asyncio.connection: the load sequence. Binds, in order, the sibling
// modules, the registration of the native coroutine type, the standard
// modules, chain and List, encode_command, then builds Connection and
// ConnectionPool by calling type. The first failing step aborts the import.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "asyncio/connection.hpp"
#include "asyncio/module_state.hpp"
#include "asyncio/pool.hpp"
#include "asyncio/sibling_modules.hpp"
#include "runtime/call.hpp"
#include "runtime/coroutine.hpp"
#include "runtime/function.hpp"
#include "runtime/module_load.hpp"

namespace nivra::connection {

namespace {

// Points g_state.builtins at the builtins namespace and keeps new references to RuntimeError and
// OSError; a name missing from builtins raises NameError, as an unbound global would.
void bind_builtins() {
  PyObject* builtins = PyImport_AddModule("builtins");  // borrowed
  if (builtins == nullptr) throw_pending();
  g_state.builtins = PyModule_GetDict(builtins);
  auto builtin = [](const char* name) {
    PyObject* value = PyDict_GetItemString(g_state.builtins, name);
    if (value == nullptr) {
      PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
      throw_pending();
    }
    return Py_NewRef(value);
  };
  // Py_XSETREF drops whatever an earlier load stored, so running the load again does not leak the
  // previous references.
  Py_XSETREF(g_state.runtime_error, builtin("RuntimeError"));
  Py_XSETREF(g_state.os_error, builtin("OSError"));
}

// Lets asyncio take our coroutine objects wherever it takes a coroutine.
void register_coroutine_type() {
  // The type is readied before anything else touches it, so it is complete when
  // collections.abc.Coroutine.register receives it below.
  ready_coroutine_types();
  Object abc = Object::steal(PyImport_ImportModule("collections.abc"));
  if (!abc) {
    // A failed import only warns and the module still loads, but isinstance checks against
    // Coroutine will not match these objects; check() raises if warning filters turn the warning
    // into an error.
    PyErr_Clear();
    check(PyErr_WarnEx(PyExc_RuntimeWarning,
                       "collections.abc could not be imported: native coroutines are not "
                       "registered as collections.abc.Coroutine",
                       1));
    return;
  }
  Object coroutine_abc = Object::checked(PyObject_GetAttrString(abc.get(), "Coroutine"));
  Object name = Object::checked(PyUnicode_FromString("register"));
  call_method(coroutine_abc.get(), name.get(), reinterpret_cast<PyObject*>(coroutine_type()));
}

void bind(PyObject* module, PyObject* name, PyObject* value) {
  check(PyObject_SetAttr(module, name, value));
}

// `from <module_name> import <name>`
Object import_from(const char* module_name, PyObject* name) {
  Object module = Object::checked(PyImport_ImportModule(module_name));
  Object value = Object::steal(PyObject_GetAttr(module.get(), name));
  if (!value) {
    // Only AttributeError becomes ImportError, as `from ... import` reports it; any other error
    // from the lookup propagates unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_pending();
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
    throw_pending();
  }
  return value;
}

// Marks a coroutine method so that asyncio.iscoroutinefunction and
// inspect.iscoroutinefunction recognise it.
void mark_coroutine_function(PyObject* function) {
  // Both markers are applied only when asyncio.coroutines or inspect is already in sys.modules,
  // since neither is imported here; an absent marker attribute is cleared and that marking
  // skipped.
  PyObject* modules = PyImport_GetModuleDict();
  PyObject* coroutines = PyDict_GetItemString(modules, "asyncio.coroutines");
  if (coroutines != nullptr) {
    Object marker = Object::steal(PyObject_GetAttrString(coroutines, "_is_coroutine"));
    if (marker) check(PyObject_SetAttrString(function, "_is_coroutine", marker.get()));
    else PyErr_Clear();
  }
  PyObject* inspect = PyDict_GetItemString(modules, "inspect");
  if (inspect != nullptr) {
    Object mark = Object::steal(PyObject_GetAttrString(inspect, "markcoroutinefunction"));
    if (mark) call(mark.get(), function);
    else PyErr_Clear();
  }
}

// type(name, (), namespace) with the functions of `methods`, in order.
Object build_class(const char* class_name, std::span<const MethodEntry> methods, PyObject* module_name) {
  Object name = Object::checked(PyUnicode_FromString(class_name));
  Object ns = Object::checked(PyDict_New());
  check(PyDict_SetItemString(ns.get(), "__module__", module_name));
  check(PyDict_SetItemString(ns.get(), "__qualname__", name.get()));
  for (const MethodEntry& entry : methods) {
    Object annotations = Object::checked(PyDict_New());
    // The parameter's annotation is the Connection global read now, so Connection must already be
    // bound when a table naming a connection parameter is built.
    if (entry.connection_parameter != nullptr)
      check(PyDict_SetItemString(annotations.get(), entry.connection_parameter,
                                 global(names().Connection).get()));
    check(PyDict_SetItemString(annotations.get(), "return", entry.return_annotation().get()));
    // Defaults are built here and handed to the entry's signature, e.g. (0,) for max_connections
    // of ConnectionPool.__init__.
    if (entry.defaults != nullptr) entry.spec->signature->set_defaults(entry.defaults().release());
    // For example "ConnectionPool.get_connection", matching what a class body would give.
    Object qualname = Object::checked(PyUnicode_FromFormat("%s.%s", class_name, entry.spec->name));
    Object function = make_function(*entry.spec, qualname.get(), module_name, std::move(annotations));
    if (entry.coroutine) mark_coroutine_function(function.get());
    check(PyDict_SetItemString(ns.get(), entry.spec->name, function.get()));
  }
  // An empty bases tuple makes type() derive the class from object alone.
  Object bases = Object::checked(PyTuple_New(0));
  return call(reinterpret_cast<PyObject*>(&PyType_Type), name.get(), bases.get(), ns.get());
}

void load(PyObject* module) {
  // Set first: global() reads module_dict, and the steps below call it.
  g_state.module_dict = PyModule_GetDict(module);
  // Every later step reads interned names, so they are created before anything else.
  init_names();
  const Names& n = names();
  bind_builtins();
  bind_sibling_modules();
  register_coroutine_type();
  ready_function_type();
  // PyImport_Import goes through the current __import__, so import hooks see these imports as they
  // would a plain import statement.
  for (PyObject* name : {n.asyncio, n.os, n.socket, n.threading})
    bind(module, name, Object::checked(PyImport_Import(name)).get());
  bind(module, n.chain, import_from("itertools", n.chain).get());
  bind(module, n.List, import_from("typing", n.List).get());
  bind(module, n.encode_command, import_from("nivra.core", n.encode_command).get());
  Object module_name = Object::checked(PyUnicode_FromString("nivra.asyncio.connection"));
  // Connection is bound before the pool class is built, because the pool's annotations and its
  // connection-parameter entries read the Connection global.
  bind(module, n.Connection, build_class("Connection", connection_methods(), module_name.get()).get());
  // ConnectionPool has no interned name, so its attribute name is made here.
  Object pool_name = Object::checked(PyUnicode_FromString("ConnectionPool"));
  bind(module, pool_name.get(), build_class("ConnectionPool", pool_methods(), module_name.get()).get());
}

}  // namespace

}  // namespace nivra::connection

NIVRA_DEFINE_MODULE(connection, nivra::connection::load)
