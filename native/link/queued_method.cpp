// QueuedMethod(function, command): a pipeline's typed get or set with a
// native fast path. Read from the class it is the typed function itself
// (help, signature and docs are the function's); read from a pipeline it
// is bound like a method. A call with a key (and value) that are exactly
// bytes or ASCII str, passed by position, is encoded straight into the
// pipeline's command queue (its `_queue`) and returns the pipeline; any
// other call is the function's, which checks and converts its arguments and
// words their errors in one place.
#include "link/queued_method.hpp"

#include <cstring>

#include "link/command_queue.hpp"
#include "runtime/compat.hpp"
#include "runtime/object.hpp"
#include "runtime/strings.hpp"

namespace nivra::link {

namespace {

PyObject* g_queue_name = nullptr;  // interned "_queue"

struct QueuedMethodObject {
  PyObject_HEAD
  PyObject* function;
  QueuedCommand command;
  Py_ssize_t arity;  // fields after the pipeline: 1 for get, 2 for set
  vectorcallfunc vectorcall;
};

QueuedMethodObject* as_method(PyObject* self) noexcept { return reinterpret_cast<QueuedMethodObject*>(self); }

// Called bound: args[0] is the pipeline.
PyObject* method_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
  QueuedMethodObject* method = as_method(self);
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (nargs == method->arity + 1 && kwnames == nullptr) {
    PyObject* pipeline = args[0];
    Object queue = Object::steal(PyObject_GetAttr(pipeline, g_queue_name));
    if (!queue) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
      PyErr_Clear();  // not a pipeline as we know it: the function decides
    } else if (is_command_queue(queue.get())) {
      const int queued = queue_plain(queue.get(), method->command, args + 1);
      if (queued < 0) return nullptr;
      if (queued > 0) return Py_NewRef(pipeline);
    }
  }
  return PyObject_Vectorcall(method->function, args, nargsf, kwnames);
}

PyObject* method_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  PyObject* function = nullptr;
  const char* command = nullptr;
  static const char* keywords[] = {"function", "command", nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Os:QueuedMethod", const_cast<char**>(keywords), &function,
                                   &command))
    return nullptr;
  if (!PyCallable_Check(function)) {
    PyErr_SetString(PyExc_TypeError, "function must be callable");
    return nullptr;
  }
  QueuedCommand kind;
  Py_ssize_t arity;
  if (std::strcmp(command, "get") == 0) {
    kind = kQueueGet;
    arity = 1;
  } else if (std::strcmp(command, "set") == 0) {
    kind = kQueueSet;
    arity = 2;
  } else {
    PyErr_Format(PyExc_ValueError, "no fast path for %.50s (get and set have one)", command);
    return nullptr;
  }
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  QueuedMethodObject* method = as_method(self);
  method->function = Py_NewRef(function);
  method->command = kind;
  method->arity = arity;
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
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(QueuedMethodObject, vectorcall), Py_READONLY, nullptr},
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
    "nivra._link.QueuedMethod",
    static_cast<int>(sizeof(QueuedMethodObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_METHOD_DESCRIPTOR,
    g_slots,
};

}  // namespace

void make_queued_method_type(PyObject* module) {
  intern_once(g_queue_name, "_queue");
  Object type = Object::checked(PyType_FromModuleAndSpec(module, &g_spec, nullptr));
  check(PyModule_AddObjectRef(module, "QueuedMethod", type.get()));
}

}  // namespace nivra::link
