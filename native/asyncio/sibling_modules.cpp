// Load-time checks of the sibling modules: each type must be a type, at
// least as large as the layout this module was compiled against (larger only
// draws a warning), and carry its native method table; wrap_response must
// have the signature this module expects.
#include "asyncio/sibling_modules.hpp"

#include "asyncio/module_state.hpp"
#include "core/parser_layout.hpp"
#include "core/response_api.hpp"
#include "runtime/call.hpp"

#include <cstring>

namespace nivra::connection {

namespace {

// Object::checked receives null when the import fails, and the import's exception is still pending
// at that point.
Object import(const char* name) { return Object::checked(PyImport_ImportModule(name)); }

// module.name, which must be a type.
Object required_type(PyObject* module, const char* module_name, const char* name) {
  Object type = Object::checked(PyObject_GetAttrString(module, name));
  // PyType_Check also accepts instances of type subclasses, so a metaclass-built type passes here.
  if (!PyType_Check(type.get())) {
    PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, name);
    throw_pending();
  }
  return type;
}

// module.name, which must be a type of at least `size` bytes per instance.
Object checked_type(PyObject* module, const char* module_name, const char* name, size_t size) {
  Object type = required_type(module, module_name, name);
  // tp_basicsize is the per-instance size of the type as actually loaded; expected is the size of
  // the layout this module reads through.
  const Py_ssize_t actual = reinterpret_cast<PyTypeObject*>(type.get())->tp_basicsize;
  const Py_ssize_t expected = static_cast<Py_ssize_t>(size);
  if (actual < expected) {
    PyErr_Format(PyExc_ValueError,
                 "%.200s.%.200s size changed, may indicate binary incompatibility. "
                 "Expected %zd from C header, got %zd from PyObject",
                 module_name, name, expected, actual);
    throw_pending();
  }
  // A larger size only warns, but if warnings are turned into errors PyErr_WarnFormat returns a
  // negative value and the load fails like a size mismatch.
  if (actual > expected &&
      PyErr_WarnFormat(PyExc_RuntimeWarning, 0,
                       "%.200s.%.200s size changed, may indicate binary incompatibility. "
                       "Expected %zd from C header, got %zd from PyObject",
                       module_name, name, expected, actual) < 0)
    throw_pending();
  return type;
}

// The type's native method table: present, and a capsule of the right name.
void check_method_table(PyObject* type, const char* module_name, const char* name,
                        const char* capsule_name) {
  PyObject* dict = reinterpret_cast<PyTypeObject*>(type)->tp_dict;
  // PyDict_GetItemString gives a borrowed reference and returns null without raising for a missing
  // key, so the ImportError below is raised explicitly.
  PyObject* capsule = PyDict_GetItemString(dict, parser::kNativeMethodsKey);
  if (capsule == nullptr) {
    PyErr_Format(PyExc_ImportError, "%.200s.%.200s does not export its native method table",
                 module_name, name);
    throw_pending();
  }
  // On a name mismatch or a non-capsule, PyCapsule_GetPointer returns null with its own exception
  // set, and that exception is the one thrown.
  if (PyCapsule_GetPointer(capsule, capsule_name) == nullptr) throw_pending();
}

void bind_parser_types() {
  const char* module_name = "nivra.core.parser";
  Object module = import(module_name);
  struct Expected {
    const char* name;
    size_t size;
    const char* capsule;
  };
  const Expected types[] = {
      {"Buffer", parser::kBufferInstanceSize, parser::kBufferMethodsCapsule},
      {"Parser", parser::kParserInstanceSize, parser::kParserMethodsCapsule},
      {"Reader", parser::kReaderInstanceSize, parser::kReaderMethodsCapsule},
  };
  for (const Expected& expected : types) {
    Object type = checked_type(module.get(), module_name, expected.name, expected.size);
    check_method_table(type.get(), module_name, expected.name, expected.capsule);
    // This compares pointers, not strings; it matches because the table entry holds the same
    // constant. Only Reader is kept, and Py_XSETREF drops any reference left by an earlier load.
    if (expected.capsule == parser::kReaderMethodsCapsule)
      Py_XSETREF(g_state.reader_type, type.release());
  }
}

void bind_wrap_response() {
  const char* module_name = "nivra.core.response";
  Object module = import(module_name);
  // steal does not throw on null; a missing attribute leaves an AttributeError pending, which the
  // PyErr_Clear below replaces with the ImportError.
  Object table = Object::steal(PyObject_GetAttrString(module.get(), response::kNativeFunctionsAttribute));
  PyObject* capsule = nullptr;
  if (table && PyDict_Check(table.get())) {
    capsule = PyDict_GetItemString(table.get(), response::kWrapResponseKey);
  }
  if (capsule == nullptr || !PyCapsule_CheckExact(capsule)) {
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "%.200s does not export expected C function %.200s",
                 module_name, response::kWrapResponseKey);
    throw_pending();
  }
  // The capsule's name serves as the signature string and must match exactly, byte for byte.
  const char* signature = PyCapsule_GetName(capsule);
  if (signature == nullptr || std::strcmp(signature, response::kWrapResponseSignature) != 0) {
    PyErr_Format(PyExc_TypeError,
                 "C function %.200s.%.200s has wrong signature (expected %.500s, got %.500s)",
                 module_name, response::kWrapResponseKey, response::kWrapResponseSignature,
                 signature != nullptr ? signature : "(null)");
    throw_pending();
  }
  // The name just read is passed back as the expected name, so this fails only if the capsule
  // itself is invalid.
  void* pointer = PyCapsule_GetPointer(capsule, signature);
  if (pointer == nullptr) throw_pending();
  // The pointer is stored only after every check has passed; a failed load keeps any earlier
  // value.
  g_state.wrap_response = reinterpret_cast<response::WrapResponse>(pointer);
}

}  // namespace

void bind_sibling_modules() {
  Object interface = import("nivra.core.interface");
  // The returned type is discarded; only its presence and kind are checked.
  required_type(interface.get(), "nivra.core.interface", "NivraInterface");
  // The first failure throws, so wrap_response is not bound when a parser check fails, though
  // reader_type may already have been replaced.
  bind_parser_types();
  bind_wrap_response();
}

}  // namespace nivra::connection
