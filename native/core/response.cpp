// nivra.core.response: wrap_response turns a decoded reply into the value of
// the command: `ok` with one field gives the field, with several a list of
// them, with none True; `not_found` gives None; `error`, `fail` and
// `client_error` raise ResponseError with the message they carry. Anything
// else is a malformed reply (TypeError for a wrong type, ValueError
// otherwise). The function is published natively (response_api.hpp) and as
// a Python function.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string_view>

#include "core/response_api.hpp"
#include "core/wire.hpp"
#include "runtime/arguments.hpp"
#include "runtime/error.hpp"
#include "runtime/module_load.hpp"
#include "runtime/object.hpp"
#include "runtime/strings.hpp"

namespace {

using nivra::Object;

nivra::Signature g_signature{"wrap_response", {"command", "reply"}, 2};

// Process lifetime.
struct State {
  PyObject* response_error = nullptr;  // ResponseError class
  PyObject* str_status = nullptr;      // interned attribute names
  PyObject* str_command = nullptr;
} g_state;

enum class Status { kOk, kNotFound, kError, kUnknown };

Status classify(PyObject* word) noexcept {
  const std::string_view text(PyBytes_AS_STRING(word), static_cast<size_t>(PyBytes_GET_SIZE(word)));
  if (text == nivra::wire::kOk) return Status::kOk;
  if (text == nivra::wire::kNotFound) return Status::kNotFound;
  for (std::string_view failure : nivra::wire::kFailures) {
    if (text == failure) return Status::kError;
  }
  return Status::kUnknown;
}

[[noreturn]] void malformed(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Object message = Object::steal(PyUnicode_FromFormatV(format, args));
  va_end(args);
  if (message) PyErr_SetObject(PyExc_ValueError, message.get());
  nivra::throw_pending();
}

// ResponseError(message) with `status` and `command` set.
[[noreturn]] void raise_response_error(PyObject* command, PyObject* word, PyObject* message) {
  if (!PyBytes_Check(message)) {
    PyErr_Format(PyExc_TypeError, "reply message must be bytes, not %.200s",
                 Py_TYPE(message)->tp_name);
    nivra::throw_pending();
  }
  Object text = Object::checked(PyUnicode_DecodeUTF8(
      PyBytes_AS_STRING(message), PyBytes_GET_SIZE(message), "replace"));
  Object status = Object::checked(
      PyUnicode_DecodeASCII(PyBytes_AS_STRING(word), PyBytes_GET_SIZE(word), "strict"));
  Object error = Object::checked(PyObject_CallOneArg(g_state.response_error, text.get()));
  nivra::check(PyObject_SetAttr(error.get(), g_state.str_status, status.get()));
  nivra::check(PyObject_SetAttr(error.get(), g_state.str_command, command));
  PyErr_SetObject(g_state.response_error, error.get());
  nivra::throw_pending();
}

PyObject* wrap_response_impl(PyObject* command, PyObject* reply) {
  if (!PyList_Check(reply)) {
    PyErr_Format(PyExc_TypeError, "reply must be a list, not %.200s", Py_TYPE(reply)->tp_name);
    nivra::throw_pending();
  }
  const Py_ssize_t size = PyList_GET_SIZE(reply);
  if (size == 0) malformed("malformed reply: no status");
  PyObject* word = PyList_GET_ITEM(reply, 0);
  if (!PyBytes_Check(word)) {
    PyErr_Format(PyExc_TypeError, "reply status must be bytes, not %.200s",
                 Py_TYPE(word)->tp_name);
    nivra::throw_pending();
  }
  switch (classify(word)) {
    case Status::kOk:
      if (size == 1) return Py_NewRef(Py_True);
      if (size == 2) return Py_NewRef(PyList_GET_ITEM(reply, 1));
      return Object::checked(PyList_GetSlice(reply, 1, size)).release();
    case Status::kNotFound:
      if (size != 1) {
        malformed("malformed reply: %zd block(s) after status 'not_found', expected none",
                  size - 1);
      }
      return Py_NewRef(Py_None);
    case Status::kError: {
      if (size != 2) {
        malformed("malformed reply: %zd block(s) after status '%s', expected one message",
                  size - 1, PyBytes_AS_STRING(word));
      }
      // The item may go away while the message is built (a bytes subclass).
      Object message = Object::borrow(PyList_GET_ITEM(reply, 1));
      Object status = Object::borrow(word);
      raise_response_error(command, status.get(), message.get());
    }
    case Status::kUnknown:
      break;
  }
  // Only the start of a long word goes into the message.
  Object shown = Object::checked(PyBytes_FromStringAndSize(
      PyBytes_AS_STRING(word), std::min<Py_ssize_t>(PyBytes_GET_SIZE(word), 40)));
  malformed("malformed reply: unknown status %R", shown.get());
}

// The native entry point published in __native_functions__.
PyObject* wrap_response(PyObject* command, PyObject* reply) noexcept {
  return nivra::guard<PyObject*>(nullptr, [&] { return wrap_response_impl(command, reply); });
}

PyObject* py_wrap_response(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) noexcept {
  return nivra::guard<PyObject*>(nullptr, [&] {
    PyObject* bound[2];
    g_signature.bind(args, static_cast<size_t>(nargs), kwnames, bound);
    return wrap_response_impl(bound[0], bound[1]);
  });
}

PyMethodDef g_functions[] = {
    {"wrap_response",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_wrap_response)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Instances raised here always have both attributes; the class defaults
// keep them defined on an instance made elsewhere.
Object make_response_error() {
  Object attributes = Object::checked(PyDict_New());
  nivra::check(PyDict_SetItem(attributes.get(), g_state.str_status, Py_None));
  nivra::check(PyDict_SetItem(attributes.get(), g_state.str_command, Py_None));
  return Object::checked(PyErr_NewException("nivra.core.response.ResponseError",
                                            PyExc_Exception, attributes.get()));
}

void add_native_functions(PyObject* module) {
  using WrapResponse = nivra::response::WrapResponse;
  WrapResponse function = wrap_response;
  Object capsule = Object::checked(PyCapsule_New(reinterpret_cast<void*>(function),
                                                 nivra::response::kWrapResponseSignature,
                                                 nullptr));
  Object table = Object::checked(PyDict_New());
  nivra::check(
      PyDict_SetItemString(table.get(), nivra::response::kWrapResponseKey, capsule.get()));
  nivra::check(PyModule_AddObjectRef(module, nivra::response::kNativeFunctionsAttribute,
                                     table.get()));
}

void load(PyObject* module) {
  g_signature.prepare();
  nivra::intern_once(g_state.str_status, "status");
  nivra::intern_once(g_state.str_command, "command");
  Object error = make_response_error();
  nivra::check(PyModule_AddObjectRef(module, "ResponseError", error.get()));
  Py_XSETREF(g_state.response_error, error.release());
  nivra::check(PyModule_AddFunctions(module, g_functions));
  add_native_functions(module);
}

}  // namespace

NIVRA_DEFINE_MODULE(response, load)
