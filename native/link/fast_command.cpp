// FastCommand(function, command, queued=False): a typed get or set with a
// native fast path, for the Client (queued false) and the Pipeline (queued
// true). Read from the class it is the typed function itself (help,
// signature and docs are the function's); read from an instance it is bound
// like a method. A call with a key (and value) that are exactly bytes or
// ASCII str, passed by position, makes its packet here: a pipeline's goes
// straight into its command queue (its `_queue`) and the call returns the
// pipeline; a client's is handed to its `_call` with the command's converter
// (from its `_replies`), as the typed function does. Any other call is the
// function's, which checks and converts its arguments and words their
// errors in one place.
#include "link/fast_command.hpp"

#include <cstring>
#include <span>

#include "link/command_queue.hpp"
#include "link/plain_packet.hpp"
#include "runtime/compat.hpp"
#include "runtime/object.hpp"
#include "runtime/strings.hpp"

namespace nivra::link {

namespace {

// Interned names, process lifetime.
PyObject* g_queue_name = nullptr;    // "_queue"
PyObject* g_call_name = nullptr;     // "_call"
PyObject* g_replies_name = nullptr;  // "_replies"
PyObject* g_get_name = nullptr;      // "get"
PyObject* g_set_name = nullptr;      // "set"

struct FastCommandObject {
  PyObject_HEAD
  PyObject* function;
  PlainCommand command;
  bool queued;       // a pipeline's (into its queue) or a client's (to its _call)
  vectorcallfunc vectorcall;
};

FastCommandObject* as_method(PyObject* self) noexcept { return reinterpret_cast<FastCommandObject*>(self); }

// A pipeline's command into its queue: the pipeline; nullptr with no error
// set when the queue can not take it (the function decides).
PyObject* queue_command(PyObject* pipeline, PlainCommand command, std::span<const PlainField> fields) noexcept {
  Object queue = Object::steal(PyObject_GetAttr(pipeline, g_queue_name));
  if (!queue) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();  // not a pipeline as we know it
    return nullptr;
  }
  if (!is_command_queue(queue.get())) return nullptr;
  const int queued = queue_plain(queue.get(), command, fields);
  if (queued <= 0) return nullptr;
  return Py_NewRef(pipeline);
}

// A client's command: its packet, made here, to its _call.
PyObject* call_command(PyObject* client, PlainCommand command, std::span<const PlainField> fields) noexcept {
  Object replies = Object::steal(PyObject_GetAttr(client, g_replies_name));
  if (!replies) return nullptr;
  Object convert = Object::steal(PyObject_GetAttr(replies.get(), command == kPlainGet ? g_get_name : g_set_name));
  if (!convert) return nullptr;
  Object call = Object::steal(PyObject_GetAttr(client, g_call_name));
  if (!call) return nullptr;
  const Py_ssize_t size = plain_packet_size(fields);
  if (size < 0) return nullptr;
  Object packet = Object::steal(PyBytes_FromStringAndSize(nullptr, size));
  if (!packet) return nullptr;
  write_plain_packet(PyBytes_AS_STRING(packet.get()), fields);
  PyObject* call_args[] = {nullptr, packet.get(), convert.get(), Py_True};
  return PyObject_Vectorcall(call.get(), call_args + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// Called bound: args[0] is the client or the pipeline.
PyObject* method_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
  FastCommandObject* method = as_method(self);
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  const Py_ssize_t fields_given = method->command == kPlainGet ? 1 : 2;  // after the instance
  PlainField key{nullptr, 0}, value{nullptr, 0};
  if (nargs == fields_given + 1 && kwnames == nullptr && plain_field(args[1], key) &&
      (method->command == kPlainGet || plain_field(args[2], value))) {
    static constexpr char kGet[] = "get";
    static constexpr char kSet[] = "set";
    const PlainField get_fields[] = {{kGet, 3}, key};
    const PlainField set_fields[] = {{kSet, 3}, key, value};
    const std::span<const PlainField> fields =
        method->command == kPlainGet ? std::span<const PlainField>(get_fields) : std::span<const PlainField>(set_fields);
    if (!method->queued) return call_command(args[0], method->command, fields);
    PyObject* pipeline = queue_command(args[0], method->command, fields);
    if (pipeline != nullptr || PyErr_Occurred()) return pipeline;
  }
  return PyObject_Vectorcall(method->function, args, nargsf, kwnames);
}

PyObject* method_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  PyObject* function = nullptr;
  const char* command = nullptr;
  int queued = 0;
  static const char* keywords[] = {"function", "command", "queued", nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Os|p:FastCommand", const_cast<char**>(keywords), &function,
                                   &command, &queued))
    return nullptr;
  if (!PyCallable_Check(function)) {
    PyErr_SetString(PyExc_TypeError, "function must be callable");
    return nullptr;
  }
  PlainCommand kind;
  if (std::strcmp(command, "get") == 0) {
    kind = kPlainGet;
  } else if (std::strcmp(command, "set") == 0) {
    kind = kPlainSet;
  } else {
    PyErr_Format(PyExc_ValueError, "no fast path for %.50s (get and set have one)", command);
    return nullptr;
  }
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  FastCommandObject* method = as_method(self);
  method->function = Py_NewRef(function);
  method->command = kind;
  method->queued = queued != 0;
  method->vectorcall = method_vectorcall;
  return self;
}

// From the class: the function; from an instance: bound to it.
PyObject* method_get(PyObject* self, PyObject* instance, PyObject*) noexcept {
  if (instance == nullptr || instance == Py_None) return Py_NewRef(as_method(self)->function);
  return PyMethod_New(self, instance);
}

int method_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_method(self)->function);
  return 0;
}

int method_clear(PyObject* self) noexcept {
  Py_CLEAR(as_method(self)->function);
  return 0;
}

void method_dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  method_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// What a bound method shows of it (its __doc__, __name__, signature) is the
// function's.
PyObject* method_getattro(PyObject* self, PyObject* name) noexcept {
  PyObject* found = PyObject_GenericGetAttr(self, name);
  if (found != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
  PyObject* function = as_method(self)->function;
  if (function == nullptr) return nullptr;
  PyErr_Clear();
  return PyObject_GetAttr(function, name);
}

PyObject* get_wrapped(PyObject* self, void*) noexcept {
  PyObject* function = as_method(self)->function;
  return Py_NewRef(function != nullptr ? function : Py_None);
}

PyObject* get_doc(PyObject* self, void*) noexcept {
  PyObject* function = as_method(self)->function;
  if (function == nullptr) Py_RETURN_NONE;
  return PyObject_GetAttrString(function, "__doc__");
}

PyGetSetDef g_getset[] = {
    {"__wrapped__", get_wrapped, nullptr, "The typed function.", nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef g_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FastCommandObject, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(method_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(method_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(method_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(method_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(method_get)},
    {Py_tp_getattro, reinterpret_cast<void*>(method_getattro)},
    {Py_tp_getset, g_getset},
    {Py_tp_members, g_members},
    {0, nullptr},
};

PyType_Spec g_spec = {
    "nivra._link.FastCommand",
    static_cast<int>(sizeof(FastCommandObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_METHOD_DESCRIPTOR,
    g_slots,
};

}  // namespace

void make_fast_command_type(PyObject* module) {
  intern_once(g_queue_name, "_queue");
  intern_once(g_call_name, "_call");
  intern_once(g_replies_name, "_replies");
  intern_once(g_get_name, "get");
  intern_once(g_set_name, "set");
  Object type = Object::checked(PyType_FromModuleAndSpec(module, &g_spec, nullptr));
  check(PyModule_AddObjectRef(module, "FastCommand", type.get()));
}

}  // namespace nivra::link
