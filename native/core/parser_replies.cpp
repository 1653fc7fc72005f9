// ReplyBuffer: a server's outgoing replies, framed into one growing byte
// buffer so that a batch of replies leaves in one write. A reply whose framed
// size passes `limit` is never built: its size is known from the block
// lengths first, and a client_error saying so goes out in its place.
#include <algorithm>
#include <cstring>

#include "core/parser_types.hpp"
#include "runtime/framing.hpp"
#include "runtime/error.hpp"
#include "runtime/object.hpp"

namespace nivra::parser {

namespace {

struct ReplyBufferObject {
  PyObject_HEAD
  char* data;  // PyMem storage
  size_t size;
  size_t cap;
  uint64_t limit;     // largest reply built, in bytes
  PyObject* refusal;  // the framed reply sent instead of a larger one (bytes)
};

constexpr size_t kMinCapacity = 4 * 1024;
// Storage kept between batches; more is handed back once taken, so that a
// server's idle clients each hold little.
constexpr size_t kKeptCapacity = 64 * 1024;

ReplyBufferObject* as_reply_buffer(PyObject* self) noexcept {
  return reinterpret_cast<ReplyBufferObject*>(self);
}

bool reserve(ReplyBufferObject* self, size_t extra) noexcept {
  if (extra <= self->cap - self->size) return true;
  if (extra > static_cast<size_t>(PY_SSIZE_T_MAX) - self->size) {
    PyErr_NoMemory();
    return false;
  }
  const size_t capacity = std::max({self->size + extra, self->cap * 2, kMinCapacity});
  void* data = PyMem_Realloc(self->data, capacity);
  if (data == nullptr) {
    PyErr_NoMemory();
    return false;
  }
  self->data = static_cast<char*>(data);
  self->cap = capacity;
  return true;
}

bool append(ReplyBufferObject* self, const char* data, size_t n) noexcept {
  if (!reserve(self, n)) return false;
  std::memcpy(self->data + self->size, data, n);
  self->size += n;
  return true;
}

// Frames `blocks` (a sequence of bytes) after what is buffered.
int add(ReplyBufferObject* self, PyObject* blocks) noexcept {
  Object items = Object::steal(PySequence_Fast(blocks, "a reply must be a list of bytes"));
  if (!items) return -1;
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
  PyObject** item = PySequence_Fast_ITEMS(items.get());
  uint64_t framed = 1;
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (!PyBytes_CheckExact(item[i])) {
      PyErr_Format(PyExc_TypeError, "reply blocks must be bytes, not %.200s",
                   Py_TYPE(item[i])->tp_name);
      return -1;
    }
    const size_t n = static_cast<size_t>(PyBytes_GET_SIZE(item[i]));
    framed += framed_block_size(n);
  }
  if (framed > self->limit) {
    return append(self, PyBytes_AS_STRING(self->refusal),
                  static_cast<size_t>(PyBytes_GET_SIZE(self->refusal)))
               ? 0
               : -1;
  }
  if (!reserve(self, static_cast<size_t>(framed))) return -1;
  char* out = self->data + self->size;
  for (Py_ssize_t i = 0; i < count; ++i)
    out = write_framed_block(out, PyBytes_AS_STRING(item[i]), static_cast<size_t>(PyBytes_GET_SIZE(item[i])));
  *out++ = '\n';
  self->size = static_cast<size_t>(out - self->data);
  return 0;
}

void release_storage(ReplyBufferObject* self) noexcept {
  PyMem_Free(self->data);
  self->data = nullptr;
  self->size = 0;
  self->cap = 0;
}

PyObject* reply_buffer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guard<PyObject*>(nullptr, [&] {
    const uint64_t limit = required_limit(args, kwargs, "n:ReplyBuffer");
    Object message = Object::checked(PyBytes_FromFormat(
        "reply larger than %zd bytes", static_cast<Py_ssize_t>(limit)));
    const Py_ssize_t n = PyBytes_GET_SIZE(message.get());
    // client_error, then the message, in the framing.
    Object refusal = Object::checked(
        PyBytes_FromFormat("12\nclient_error\n%zd\n%s\n\n", n, PyBytes_AS_STRING(message.get())));
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) throw_pending();
    ReplyBufferObject* buffer = as_reply_buffer(self);
    buffer->limit = limit;
    buffer->refusal = refusal.release();
    return self;
  });
}

PyObject* py_add(PyObject* self, PyObject* blocks) noexcept {
  ReplyBufferObject* buffer = as_reply_buffer(self);
  if (add(buffer, blocks) < 0) return nullptr;
  return PyLong_FromSize_t(buffer->size);
}

// The buffered bytes, handed over; the buffer is empty after.
PyObject* py_take(PyObject* self, PyObject*) noexcept {
  ReplyBufferObject* buffer = as_reply_buffer(self);
  PyObject* bytes = PyBytes_FromStringAndSize(buffer->data, static_cast<Py_ssize_t>(buffer->size));
  if (bytes == nullptr) return nullptr;
  buffer->size = 0;
  if (buffer->cap > kKeptCapacity) release_storage(buffer);
  return bytes;
}

Py_ssize_t reply_buffer_length(PyObject* self) noexcept {
  return static_cast<Py_ssize_t>(as_reply_buffer(self)->size);
}

PyObject* get_limit(PyObject* self, void*) noexcept {
  return PyLong_FromUnsignedLongLong(as_reply_buffer(self)->limit);
}

void reply_buffer_dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  ReplyBufferObject* buffer = as_reply_buffer(self);
  release_storage(buffer);
  Py_CLEAR(buffer->refusal);
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef g_methods[] = {
    {"add", py_add, METH_O, nullptr},
    {"take", py_take, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_getset[] = {
    {"limit", get_limit, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(reply_buffer_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(reply_buffer_dealloc)},
    {Py_sq_length, reinterpret_cast<void*>(reply_buffer_length)},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_getset},
    {0, nullptr},
};

}  // namespace

PyType_Spec g_reply_buffer_spec = {
    "nivra.core.parser.ReplyBuffer",
    static_cast<int>(sizeof(ReplyBufferObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    g_slots,
};

}  // namespace nivra::parser
