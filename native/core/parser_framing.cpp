// Parser: the framing state machine. It reads "<length>\n<data>\n" blocks and
// the terminating "\n" of each message from its Buffer, resuming exactly
// where the previous call stopped. A block that is not complete in the buffer
// gets its bytes object once some of its data is here and is filled as the
// rest arrives, by feed directly when nothing else is buffered. Only the
// length announced is known then, not that the data will come, so the object
// is sized from the bytes received and grows geometrically with them (capped
// by the announced length): a short input never costs its announced size.
#include <algorithm>
#include <cstring>
#include <utility>

#include "core/parser_types.hpp"
#include "runtime/error.hpp"
#include "runtime/object.hpp"

namespace nivra::parser {

namespace {

constexpr int kMaxDigits = 19;
constexpr uint64_t kMaxLength = static_cast<uint64_t>(PY_SSIZE_T_MAX);
// Smallest storage given to an incomplete block (or its whole length when shorter).
constexpr size_t kMinBlockCapacity = 16 * 1024;

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Storage for an incomplete block once `needed` of its bytes must fit:
// kGrowth times that (so a large block is moved only a few times while it
// arrives), never more than the announced length.
constexpr size_t kGrowth = 4;

size_t block_capacity(size_t length, size_t needed) noexcept {
  const size_t wanted = needed <= length / kGrowth ? needed * kGrowth : length;
  return std::min(std::max(wanted, kMinBlockCapacity), length);
}

size_t block_capacity_of(const ParserObject* self) noexcept {
  return static_cast<size_t>(PyBytes_GET_SIZE(self->block));
}

// Makes `block` hold at least `needed` bytes: 0, or -1 with MemoryError.
// Growth reallocates in place where it can, which keeps large blocks as fast
// as one allocation of their full length would; but a failed reallocation
// frees the block, so the stream can not go on: the reader records a fault
// (raised by every later call until clear) besides the MemoryError.
int reserve(ParserObject* self, size_t needed) noexcept {
  const size_t current = block_capacity_of(self);
  if (needed <= current) return 0;
  const size_t capacity = block_capacity(static_cast<size_t>(self->length), needed);
  if (_PyBytes_Resize(&self->block, static_cast<Py_ssize_t>(capacity)) == 0) return 0;
  // The error indicator holds the MemoryError; the fault's text is a constant.
  self->block = nullptr;
  self->fault = Py_NewRef(g_state.str_out_of_memory);
  self->fault_offset = self->base + self->pos;
  self->buf->methods->clear(self->buf);
  self->pos = 0;
  return -1;
}

// Raises the recorded fault, a new ProtocolError carrying `offset`.
int raise_fault(ParserObject* self) noexcept {
  Object error = Object::steal(PyObject_CallOneArg(g_state.protocol_error, self->fault));
  if (!error) return kParseError;
  Object offset = Object::steal(PyLong_FromUnsignedLongLong(self->fault_offset));
  if (!offset || PyObject_SetAttr(error.get(), g_state.str_offset, offset.get()) < 0)
    return kParseError;
  PyErr_SetObject(g_state.protocol_error, error.get());
  return kParseError;
}

// Records the fault and raises it: the message names what was expected, the
// stream offset and what was found. The fault stands even when memory runs
// out while describing it (`found` may be NULL): it then has a plainer text.
int fail(ParserObject* self, uint64_t offset, const char* expected, PyObject* found) noexcept {
  PyObject* message = nullptr;
  if (found != nullptr) {
    message = PyUnicode_FromFormat("expected %s at offset %llu, got %R", expected,
                                   static_cast<unsigned long long>(offset), found);
  }
  if (message == nullptr) {
    PyErr_Clear();
    message = Py_NewRef(g_state.str_malformed);
  }
  Py_CLEAR(self->block);
  self->fault = message;
  self->fault_offset = offset;
  // Nothing after a fault is read again: free the buffered bytes now.
  self->buf->methods->clear(self->buf);
  self->pos = 0;
  return raise_fault(self);
}

int fail_at(ParserObject* self, const char* at, const char* expected) noexcept {
  const uint64_t offset = self->base + static_cast<uint64_t>(at - self->buf->data);
  Object found = Object::steal(PyBytes_FromStringAndSize(at, 1));
  return fail(self, offset, expected, found.get());
}

void parser_clear(ParserObject* self) noexcept {
  self->buf->methods->clear(self->buf);
  self->pos = 0;
  self->base = 0;
  self->phase = kBlockStart;
  self->digits = 0;
  self->length = 0;
  self->filled = 0;
  Py_CLEAR(self->block);
  Py_CLEAR(self->fault);
  self->fault_offset = 0;
}

int parser_feed(ParserObject* self, const char* data, size_t n) noexcept {
  if (self->fault != nullptr || n == 0) return 0;
  BufferObject* buf = self->buf;
  const size_t unread = buf->size - self->pos;
  // Drop the consumed prefix once it is at least as long as what is left:
  // every byte is moved at most as often as bytes are consumed.
  if (self->pos != 0 && unread <= self->pos) {
    buf->methods->remove(buf, self->pos);
    self->base += self->pos;
    self->pos = 0;
  }
  if (self->phase == kFill && unread == 0) {
    // The block's data goes straight to its bytes object.
    const size_t k = std::min<size_t>(n, self->length - self->filled);
    if (reserve(self, self->filled + k) < 0) return -1;  // nothing taken
    std::memcpy(PyBytes_AS_STRING(self->block) + self->filled, data, k);
    self->filled += k;
    self->base += k;
    data += k;
    n -= k;
    if (n == 0) return 0;
  }
  return buf->methods->put(buf, data, n);
}

int parser_parse(ParserObject* self, PyObject** block) noexcept {
  if (self->fault != nullptr) return raise_fault(self);
  const char* const start = self->buf->data;
  const char* const end = start + self->buf->size;
  const char* p = start + self->pos;

  switch (self->phase) {
    case kBlockStart: {
      if (p == end) break;
      const char c = *p;
      if (c == '\n') {
        self->pos = static_cast<size_t>(p + 1 - start);
        return kParseEnd;
      }
      if (!is_digit(c)) return fail_at(self, p, "block length or line feed");
      self->length = static_cast<uint64_t>(c - '0');
      self->digits = 1;
      self->phase = kLength;
      ++p;
      [[fallthrough]];
    }
    case kLength: {
      uint64_t length = self->length;
      int digits = self->digits;
      for (;;) {
        if (p == end) {
          self->length = length;
          self->digits = digits;
          self->pos = static_cast<size_t>(p - start);
          return kParseMore;
        }
        const char c = *p;
        if (c == '\n') break;
        if (!is_digit(c)) return fail_at(self, p, "digit or line feed after block length");
        if (length == 0) return fail_at(self, p, "line feed after block length 0");
        if (digits == kMaxDigits) return fail_at(self, p, "line feed after 19 length digits");
        length = length * 10 + static_cast<uint64_t>(c - '0');
        ++digits;
        ++p;
      }
      if (length > kMaxLength) {
        // The digits may be gone from the buffer already: use their value.
        Object found = Object::steal(
            PyUnicode_FromFormat("%llu", static_cast<unsigned long long>(length)));
        char expected[64];
        PyOS_snprintf(expected, sizeof expected, "a block length of at most %zd", PY_SSIZE_T_MAX);
        const uint64_t end_offset = self->base + static_cast<uint64_t>(p - start);
        return fail(self, end_offset - static_cast<uint64_t>(digits), expected, found.get());
      }
      ++p;  // the length's line feed
      self->length = length;
      self->phase = kData;
      [[fallthrough]];
    }
    case kData: {
      const size_t available = static_cast<size_t>(end - p);
      const size_t length = static_cast<size_t>(self->length);
      if (available > length) {
        if (p[length] != '\n') return fail_at(self, p + length, "line feed after data");
        PyObject* bytes = PyBytes_FromStringAndSize(p, static_cast<Py_ssize_t>(length));
        self->pos = static_cast<size_t>(p - start);
        if (bytes == nullptr) return kParseError;  // state kept: a later call retries
        self->pos += length + 1;
        self->phase = kBlockStart;
        *block = bytes;
        return kParseBlock;
      }
      if (available != 0 && available < length) {
        const size_t capacity = block_capacity(length, available);
        PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity));
        self->pos = static_cast<size_t>(p - start);
        if (bytes == nullptr) return kParseError;
        if (available != 0) std::memcpy(PyBytes_AS_STRING(bytes), p, available);
        p = end;
        self->block = bytes;
        self->filled = available;
        self->phase = kFill;
      }
      // All data but its line feed (or less) is here: wait, remembering the phase.
      break;
    }
    case kFill: {
      const size_t k = std::min(static_cast<size_t>(end - p), self->length - self->filled);
      if (k != 0) {
        if (reserve(self, self->filled + k) < 0) return kParseError;
        std::memcpy(PyBytes_AS_STRING(self->block) + self->filled, p, k);
      }
      self->filled += k;
      p += k;
      if (self->filled < self->length) break;
      self->phase = kDataEnd;
      [[fallthrough]];
    }
    case kDataEnd: {
      if (p == end) break;
      if (*p != '\n') return fail_at(self, p, "line feed after data");
      self->pos = static_cast<size_t>(p + 1 - start);
      self->phase = kBlockStart;
      self->filled = 0;
      *block = std::exchange(self->block, nullptr);
      return kParseBlock;
    }
  }
  self->pos = static_cast<size_t>(p - start);
  return kParseMore;
}

Py_ssize_t parser_skip(ParserObject* self, const char* message, size_t n, Py_ssize_t max) noexcept {
  if (self->fault != nullptr || self->phase != kBlockStart || n == 0) return 0;
  const char* const start = self->buf->data;
  const char* p = start + self->pos;
  const size_t available = self->buf->size - self->pos;
  Py_ssize_t count = 0;
  for (size_t left = available; count < max && left >= n && std::memcmp(p, message, n) == 0; left -= n) {
    p += n;
    ++count;
  }
  self->pos = static_cast<size_t>(p - start);
  return count;
}

ParserObject* as_parser(PyObject* self) noexcept { return reinterpret_cast<ParserObject*>(self); }

// Fields of a new instance (tp_alloc zeroed the rest).
void init_fields(ParserObject* self, BufferObject* buf) noexcept {
  self->methods = &kParserMethods;
  self->buf = buf;
  self->phase = kBlockStart;
}

PyObject* parser_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guard<PyObject*>(nullptr, [&] {
    require_no_arguments(type, args, kwargs);
    Object buf = Object::steal(reinterpret_cast<PyObject*>(new_buffer()));
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) throw_pending();
    init_fields(as_parser(self), reinterpret_cast<BufferObject*>(buf.release()));
    return self;
  });
}

// Only what can take part in a cycle: the block being filled is a bytes
// object whose contents are not final yet, and must not be handed out.
int parser_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_parser(self)->buf);
  return 0;
}

// Resets the parser but keeps its Buffer: a Buffer refers to nothing, so it
// can not close a cycle, and keeping it lets the methods work on a cleared
// object.
int parser_tp_clear(PyObject* self) noexcept {
  parser_clear(as_parser(self));
  return 0;
}

void parser_dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  ParserObject* parser = as_parser(self);
  Py_CLEAR(parser->block);
  Py_CLEAR(parser->fault);
  Py_CLEAR(parser->buf);
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(parser_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(parser_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(parser_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(parser_tp_clear)},
    {0, nullptr},
};

}  // namespace

const ParserMethods kParserMethods = {parser_clear, parser_feed, parser_parse, parser_skip};

PyType_Spec g_parser_spec = {
    "nivra.core.parser.Parser",
    static_cast<int>(sizeof(ParserObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC,
    g_slots,
};

ParserObject* new_parser() {
  Object buf = Object::steal(reinterpret_cast<PyObject*>(new_buffer()));
  PyTypeObject* type = g_state.parser_type;
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) throw_pending();
  init_fields(as_parser(self), reinterpret_cast<BufferObject*>(buf.release()));
  return as_parser(self);
}

}  // namespace nivra::parser
