// nivra.core.parser: the module frame. Creates ProtocolError and the Buffer,
// Parser and Reader types (and the server's RequestReader and ReplyBuffer),
// and publishes each type's native method table as
// a capsule in its dict (see parser_layout.hpp for the contract).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>
#include <utility>

#include "core/parser_types.hpp"
#include "runtime/error.hpp"
#include "runtime/module_load.hpp"
#include "runtime/object.hpp"
#include "runtime/strings.hpp"

namespace nivra::parser {

ModuleState g_state;

void require_no_arguments(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  if (PyTuple_GET_SIZE(args) == 0 && (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0)) return;
  const char* dot = std::strrchr(type->tp_name, '.');
  PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments",
               dot != nullptr ? dot + 1 : type->tp_name);
  throw_pending();
}

uint64_t required_limit(PyObject* args, PyObject* kwargs, const char* format) {
  static const char* keywords[] = {"limit", nullptr};
  Py_ssize_t limit;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &limit))
    throw_pending();
  if (limit < 1) {
    PyErr_SetString(PyExc_ValueError, "limit must be at least 1");
    throw_pending();
  }
  return static_cast<uint64_t>(limit);
}

}  // namespace nivra::parser

namespace {

using nivra::Object;
namespace parser = nivra::parser;


// Replaces a process-wide reference, so that a retried load starts afresh.
template <class T>
void keep(T*& slot, Object value) noexcept {
  Py_XSETREF(slot, reinterpret_cast<T*>(value.release()));
}

// A type from its spec, with its method table in its dict, added to the module.
Object add_type(PyObject* module, PyType_Spec* spec, const void* methods, const char* capsule_name,
                const char* attribute) {
  Object type = Object::checked(PyType_FromModuleAndSpec(module, spec, nullptr));
  Object capsule =
      Object::checked(PyCapsule_New(const_cast<void*>(methods), capsule_name, nullptr));
  PyTypeObject* type_object = reinterpret_cast<PyTypeObject*>(type.get());
  nivra::check(PyDict_SetItemString(type_object->tp_dict, parser::kNativeMethodsKey,
                                    capsule.get()));
  PyType_Modified(type_object);
  nivra::check(PyModule_AddObjectRef(module, attribute, type.get()));
  return type;
}

// A type from its spec, added to the module.
Object add_plain_type(PyObject* module, PyType_Spec* spec, const char* attribute) {
  Object type = Object::checked(PyType_FromModuleAndSpec(module, spec, nullptr));
  nivra::check(PyModule_AddObjectRef(module, attribute, type.get()));
  return type;
}

Object make_protocol_error() {
  Object error = Object::checked(
      PyErr_NewException("nivra.core.parser.ProtocolError", PyExc_ConnectionError, nullptr));
  // Raised errors carry the stream offset; a bare instance has None.
  nivra::check(PyObject_SetAttrString(error.get(), "offset", Py_None));
  return error;
}

void add_sizes(PyObject* module) {
  Object sizes = Object::checked(PyDict_New());
  const struct {
    const char* name;
    size_t size;
  } entries[] = {
      {"Buffer", parser::kBufferInstanceSize},
      {"Parser", parser::kParserInstanceSize},
      {"Reader", parser::kReaderInstanceSize},
  };
  for (const auto& entry : entries) {
    Object size = Object::checked(PyLong_FromSize_t(entry.size));
    nivra::check(PyDict_SetItemString(sizes.get(), entry.name, size.get()));
  }
  nivra::check(PyModule_AddObjectRef(module, "__native_sizes__", sizes.get()));
}

void load(PyObject* module) {
  parser::ModuleState& state = parser::g_state;
  nivra::intern_once(state.str_offset, "offset");
  nivra::intern_once(state.str_malformed, "malformed stream");
  nivra::intern_once(state.str_out_of_memory, "stream lost: out of memory while reading a block");
  Object error = make_protocol_error();
  nivra::check(PyModule_AddObjectRef(module, "ProtocolError", error.get()));
  keep(state.protocol_error, std::move(error));

  keep(state.buffer_type, add_type(module, &parser::g_buffer_spec, &parser::kBufferMethods,
                                   parser::kBufferMethodsCapsule, "Buffer"));
  keep(state.parser_type, add_type(module, &parser::g_parser_spec, &parser::kParserMethods,
                                   parser::kParserMethodsCapsule, "Parser"));
  keep(state.reader_type, add_type(module, &parser::g_reader_spec, &parser::kReaderMethods,
                                   parser::kReaderMethodsCapsule, "Reader"));

  // The server's side of the framing: requests in, replies out.
  Object too_large = Object::checked(PyErr_NewException("nivra.core.parser.RequestTooLarge",
                                                        state.protocol_error, nullptr));
  nivra::check(PyModule_AddObjectRef(module, "RequestTooLarge", too_large.get()));
  keep(state.request_too_large, std::move(too_large));
  keep(state.request_reader_type, add_plain_type(module, &parser::g_request_reader_spec, "RequestReader"));
  keep(state.reply_buffer_type, add_plain_type(module, &parser::g_reply_buffer_spec, "ReplyBuffer"));
  add_sizes(module);
}

}  // namespace

NIVRA_DEFINE_MODULE(parser, load)
