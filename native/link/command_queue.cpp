// CommandQueue: a pipeline's commands as they are queued. Each packet is
// copied at once into one output buffer (the write execute() makes), its
// converter kept in order, and whether every command is safe to send twice.
// A pipeline binds add() as its own _call, which returns the pipeline (held
// through a weak reference) so that queued calls chain.
//
// queue_plain encodes the common get and set straight into the buffer (see
// fast_command.cpp), with the converters the queue was made with.
#include "link/command_queue.hpp"

#include <cstring>

#include "runtime/object.hpp"

namespace nivra::link {

namespace {

PyTypeObject* g_type = nullptr;

struct CommandQueueObject {
  PyObject_HEAD
  PyObject* owner;       // weak reference to the pipeline
  PyObject* converters;  // list, one per packet
  PyObject* get_convert;  // the converters of get and set, or NULL: the typed methods
  PyObject* set_convert;
  char* data;            // PyMem storage of the packets, back to back
  Py_ssize_t size;
  Py_ssize_t capacity;
  char safe;
};

CommandQueueObject* as_queue(PyObject* self) noexcept { return reinterpret_cast<CommandQueueObject*>(self); }

int reserve(CommandQueueObject* queue, Py_ssize_t extra) noexcept {
  if (extra > PY_SSIZE_T_MAX - queue->size) {
    PyErr_NoMemory();
    return -1;
  }
  const Py_ssize_t needed = queue->size + extra;
  if (needed <= queue->capacity) return 0;
  Py_ssize_t capacity = queue->capacity < 256 ? 256 : queue->capacity;
  while (capacity < needed) capacity = capacity > PY_SSIZE_T_MAX / 2 ? needed : capacity * 2;
  char* data = static_cast<char*>(PyMem_Realloc(queue->data, static_cast<size_t>(capacity)));
  if (data == nullptr) {
    PyErr_NoMemory();
    return -1;
  }
  queue->data = data;
  queue->capacity = capacity;
  return 0;
}

// Whether the queue was cleared (by the collector), with the error then.
bool cleared(CommandQueueObject* queue) noexcept {
  if (queue->converters != nullptr && queue->owner != nullptr) return false;
  PyErr_SetString(PyExc_RuntimeError, "the command queue was cleared");
  return true;
}

PyObject* queue_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  PyObject* owner = nullptr;
  PyObject* get_convert = nullptr;
  PyObject* set_convert = nullptr;
  static const char* keywords[] = {"owner", "get_convert", "set_convert", nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:CommandQueue", const_cast<char**>(keywords), &owner,
                                   &get_convert, &set_convert))
    return nullptr;
  Object reference = Object::steal(PyWeakref_NewRef(owner, nullptr));
  if (!reference) return nullptr;
  Object converters = Object::steal(PyList_New(0));
  if (!converters) return nullptr;
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  CommandQueueObject* queue = as_queue(self);
  queue->owner = reference.release();
  queue->converters = converters.release();
  queue->get_convert = get_convert == Py_None ? nullptr : Py_XNewRef(get_convert);
  queue->set_convert = set_convert == Py_None ? nullptr : Py_XNewRef(set_convert);
  queue->safe = 1;
  return self;
}

int queue_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_queue(self)->owner);
  Py_VISIT(as_queue(self)->converters);
  Py_VISIT(as_queue(self)->get_convert);
  Py_VISIT(as_queue(self)->set_convert);
  return 0;
}

int queue_clear(PyObject* self) noexcept {
  Py_CLEAR(as_queue(self)->owner);
  Py_CLEAR(as_queue(self)->converters);
  Py_CLEAR(as_queue(self)->get_convert);
  Py_CLEAR(as_queue(self)->set_convert);
  return 0;
}

void queue_dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  queue_clear(self);
  PyMem_Free(as_queue(self)->data);
  type->tp_free(self);
  Py_DECREF(type);
}

// add(packet, convert, safe): queue one command; the pipeline.
PyObject* queue_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "add takes packet, convert and safe");
    return nullptr;
  }
  CommandQueueObject* queue = as_queue(self);
  PyObject* packet = args[0];
  if (!PyBytes_Check(packet)) {
    PyErr_Format(PyExc_TypeError, "a packet is bytes, not %.100s", Py_TYPE(packet)->tp_name);
    return nullptr;
  }
  if (cleared(queue)) return nullptr;
  const int safe = PyObject_IsTrue(args[2]);
  if (safe < 0) return nullptr;
  Object owner = Object::steal(PyObject_CallNoArgs(queue->owner));
  if (!owner) return nullptr;
  const Py_ssize_t size = PyBytes_GET_SIZE(packet);
  if (reserve(queue, size) < 0) return nullptr;
  if (PyList_Append(queue->converters, args[1]) < 0) return nullptr;
  std::memcpy(queue->data + queue->size, PyBytes_AS_STRING(packet), static_cast<size_t>(size));
  queue->size += size;
  if (!safe) queue->safe = 0;
  return owner.release();
}

// take(): (the packets as one bytes, the converters, all safe), and the
// queue starts empty.
PyObject* queue_take(PyObject* self, PyObject*) noexcept {
  CommandQueueObject* queue = as_queue(self);
  if (cleared(queue)) return nullptr;
  Object data = Object::steal(PyBytes_FromStringAndSize(queue->data, queue->size));
  if (!data) return nullptr;
  Object fresh = Object::steal(PyList_New(0));
  if (!fresh) return nullptr;
  PyObject* result = PyTuple_Pack(3, data.get(), queue->converters, queue->safe ? Py_True : Py_False);
  if (result == nullptr) return nullptr;
  Py_SETREF(queue->converters, fresh.release());
  queue->size = 0;
  queue->safe = 1;
  if (queue->capacity > (1 << 20)) {  // a large pipeline's storage is not kept
    PyMem_Free(queue->data);
    queue->data = nullptr;
    queue->capacity = 0;
  }
  return result;
}

Py_ssize_t queue_length(PyObject* self) noexcept {
  PyObject* converters = as_queue(self)->converters;
  return converters == nullptr ? 0 : PyList_GET_SIZE(converters);
}

PyMethodDef g_methods[] = {
    {"add", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(queue_add)), METH_FASTCALL,
     "add(packet, convert, safe): queue one command; the pipeline."},
    {"take", reinterpret_cast<PyCFunction>(queue_take), METH_NOARGS,
     "take(): (packets as one bytes, converters, all safe); the queue starts empty."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(queue_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(queue_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(queue_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(queue_clear)},
    {Py_sq_length, reinterpret_cast<void*>(queue_length)},
    {Py_tp_methods, g_methods},
    {0, nullptr},
};

PyType_Spec g_spec = {
    "nivra._link.CommandQueue",
    static_cast<int>(sizeof(CommandQueueObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    g_slots,
};

}  // namespace

bool is_command_queue(PyObject* object) noexcept { return Py_TYPE(object) == g_type; }

int queue_plain(PyObject* self, PlainCommand command, std::span<const PlainField> fields) noexcept {
  CommandQueueObject* queue = as_queue(self);
  PyObject* convert = command == kPlainGet ? queue->get_convert : queue->set_convert;
  if (convert == nullptr || queue->converters == nullptr) return 0;
  const Py_ssize_t size = plain_packet_size(fields);
  if (size < 0 || reserve(queue, size) < 0) return -1;
  if (PyList_Append(queue->converters, convert) < 0) return -1;
  write_plain_packet(queue->data + queue->size, fields);
  queue->size += size;
  return 1;
}

void make_command_queue_type(PyObject* module) {
  Object type = Object::checked(PyType_FromModuleAndSpec(module, &g_spec, nullptr));
  check(PyModule_AddObjectRef(module, "CommandQueue", type.get()));
  Py_XSETREF(g_type, reinterpret_cast<PyTypeObject*>(type.release()));
}

}  // namespace nivra::link
