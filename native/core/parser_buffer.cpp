// Buffer: the growable byte array under a Parser. Growth is geometric and
// rounded to the buffer's unit, so appending n bytes costs O(n) overall.
#include <algorithm>
#include <cstring>

#include "core/parser_types.hpp"
#include "runtime/error.hpp"

namespace nivra::parser {

namespace {

constexpr size_t kDefaultUnit = 16 * 1024;
// Capacities stay within PY_SSIZE_T_MAX so every size fits a Py_ssize_t.
constexpr size_t kMaxCapacity = static_cast<size_t>(PY_SSIZE_T_MAX);

// Storage beyond this many units is handed back once it is mostly unused.
constexpr size_t kKeptUnits = 64;

// n rounded up to a multiple of unit, or 0 on overflow.
size_t round_up(size_t n, size_t unit) noexcept {
  // A unit of 0 disables rounding.
  if (unit == 0) return n;
  size_t rounded = (n / unit) * unit;
  if (rounded == n) return n;
  // Example with unit 16384 and n 20000: rounded is 16384, not equal to n, so the result is 32768.
  return rounded > kMaxCapacity - unit ? 0 : rounded + unit;
}

bool resize(BufferObject* self, size_t capacity) noexcept {
  // PyMem_Realloc on a null data pointer allocates fresh memory; on failure the old block and
  // fields stay untouched.
  void* data = PyMem_Realloc(self->data, capacity);
  if (data == nullptr) return false;
  self->data = static_cast<char*>(data);
  self->cap = capacity;
  return true;
}

void buffer_clear(BufferObject* self) noexcept {
  self->size = 0;
  // Storage of at most one unit is kept for reuse; anything larger is freed.
  if (self->cap > self->unit) {
    PyMem_Free(self->data);
    self->data = nullptr;
    self->cap = 0;
  }
}

int buffer_grow(BufferObject* self, size_t extra) noexcept {
  if (extra <= self->cap - self->size) return 0;
  if (extra > kMaxCapacity - self->size) {
    PyErr_NoMemory();
    return -1;
  }
  const size_t needed = self->size + extra;
  // Growth is 1.5x. Example: cap 16384, size 16000, extra 1000 gives needed 17000, wanted 24576,
  // rounded to 32768.
  size_t wanted = std::max(needed, self->cap + self->cap / 2);
  size_t capacity = round_up(std::min(wanted, kMaxCapacity), self->unit);
  // When rounding overflows, exactly the needed size is allocated.
  if (capacity == 0) capacity = needed;
  if (!resize(self, capacity)) {
    PyErr_NoMemory();
    return -1;
  }
  return 0;
}

int buffer_put(BufferObject* self, const char* data, size_t n) noexcept {
  if (buffer_grow(self, n) < 0) return -1;
  // data may still be null when n is 0, and memcpy from a null pointer is undefined even for zero
  // bytes.
  if (n != 0) std::memcpy(self->data + self->size, data, n);
  self->size += n;
  return 0;
}

void buffer_remove(BufferObject* self, size_t n) noexcept {
  if (n >= self->size) {
    self->size = 0;
  } else {
    // The ranges overlap, so memmove is needed rather than memcpy.
    std::memmove(self->data, self->data + n, self->size - n);
    self->size -= n;
  }
  // After a burst, give back storage that is mostly unused; failing to
  // shrink is harmless.
  if (self->cap > kKeptUnits * self->unit && self->size <= self->cap / 8) {
    size_t capacity = round_up(std::max(self->size * 2, self->unit), self->unit);
    if (capacity != 0) resize(self, capacity);
  }
}

BufferObject* as_buffer(PyObject* self) noexcept { return reinterpret_cast<BufferObject*>(self); }

void init_fields(BufferObject* self) noexcept {
  // The table pointer in each instance lets code in other modules call these functions.
  self->methods = &kBufferMethods;
  self->data = nullptr;
  self->size = 0;
  self->cap = 0;
  self->unit = kDefaultUnit;
}

PyObject* buffer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guard<PyObject*>(nullptr, [&] {
    require_no_arguments(type, args, kwargs);
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) throw_pending();
    init_fields(as_buffer(self));
    return self;
  });
}

void buffer_dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  PyMem_Free(as_buffer(self)->data);
  type->tp_free(self);
  // Heap-type instances hold a reference to their type, so it is released after the memory is
  // freed.
  Py_DECREF(type);
}

PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(buffer_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(buffer_dealloc)},
    {0, nullptr},
};

}  // namespace

const BufferMethods kBufferMethods = {buffer_clear, buffer_grow, buffer_put, buffer_remove};

PyType_Spec g_buffer_spec = {
    "nivra.core.parser.Buffer",
    static_cast<int>(sizeof(BufferObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    g_slots,
};

// Unlike buffer_new, there is no argument check, and failure throws instead of returning null;
// g_state.buffer_type must already be set by load.
BufferObject* new_buffer() {
  PyTypeObject* type = g_state.buffer_type;
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) throw_pending();
  init_fields(as_buffer(self));
  return as_buffer(self);
}

}  // namespace nivra::parser
