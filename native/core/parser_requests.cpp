// RequestReader: whole requests from a client's byte stream, for a server.
// Requests use the reply framing, so this reads with the same Parser as
// Reader, and adds a bound: a request that would be larger than `limit`
// bytes is refused as soon as that is known, which for a block is when its
// length has been read, before any of its data is awaited. Once refused, the
// stream is given up: buffered bytes are freed and every later get raises
// again until clear.
#include "core/parser_messages.hpp"
#include "runtime/error.hpp"
#include "runtime/object.hpp"

namespace nivra::parser {

namespace {

struct RequestReaderObject {
  PyObject_HEAD
  ParserObject* parser;  // owned
  PyObject* request;     // list of the blocks of the request being read, or NULL
  PyObject* pending;     // a block read but not yet in `request` (memory ran out), or NULL
  uint64_t start;        // stream offset of the current request's first byte
  uint64_t limit;        // largest request accepted, in bytes
  bool refused;          // a request passed the limit
};

RequestReaderObject* as_request_reader(PyObject* self) noexcept {
  return reinterpret_cast<RequestReaderObject*>(self);
}

// The fewest bytes the current request can take on the wire, from what the
// parser has consumed and the length of the block it is in; its exact size
// once `complete`.
uint64_t least_size(const RequestReaderObject* self, bool complete) noexcept {
  const ParserObject* parser = self->parser;
  const uint64_t consumed = parser->base + parser->pos - self->start;
  if (complete) return consumed;
  switch (parser->phase) {
    case kLength:  // the digits so far are a lower bound of the length
      return consumed + parser->length + 3;  // length line feed, data line feed, terminator
    case kData:
      return consumed + parser->length + 2;  // data line feed, terminator
    case kFill:
    case kDataEnd:
      return consumed - parser->filled + parser->length + 2;
    default:  // kBlockStart: at least the terminator
      return consumed + 1;
  }
}

int refuse(RequestReaderObject* self) noexcept {
  if (!self->refused) {
    self->refused = true;
    self->parser->methods->clear(self->parser);
    Py_CLEAR(self->request);
    Py_CLEAR(self->pending);
  }
  PyErr_Format(g_state.request_too_large, "request larger than %llu bytes",
               static_cast<unsigned long long>(self->limit));
  return -1;
}

MessageSlots message_slots(RequestReaderObject* self) noexcept {
  return {self->request, self->pending};
}

// Refuses a request once its least size passes the limit, and notes where
// the next request starts.
struct SizeBound {
  RequestReaderObject* self;
  bool admits(bool complete) const noexcept { return least_size(self, complete) <= self->limit; }
  int refuse() const noexcept { return parser::refuse(self); }
  void ended() const noexcept { self->start = self->parser->base + self->parser->pos; }
};

// 1: *request holds the next complete request; 0: none yet; -1: an error.
int request_get(RequestReaderObject* self, PyObject** request) noexcept {
  if (self->refused) return refuse(self);
  SizeBound bound{self};
  return collect_message(self->parser, message_slots(self), request, bound);
}

void request_clear(RequestReaderObject* self) noexcept {
  self->parser->methods->clear(self->parser);
  Py_CLEAR(self->request);
  Py_CLEAR(self->pending);
  self->start = 0;
  self->refused = false;
}

PyObject* request_reader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guard<PyObject*>(nullptr, [&] {
    const uint64_t limit = required_limit(args, kwargs, "n:RequestReader");
    Object parser = Object::steal(reinterpret_cast<PyObject*>(new_parser()));
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) throw_pending();
    RequestReaderObject* reader = as_request_reader(self);
    reader->parser = reinterpret_cast<ParserObject*>(parser.release());
    reader->limit = limit;
    return self;
  });
}

// Bytes after a refusal belong to a stream already given up.
int request_feed(RequestReaderObject* self, const char* data, size_t n) noexcept {
  if (self->refused) return 0;
  return self->parser->methods->feed(self->parser, data, n);
}

using RequestReaderType =
    CollectorType<RequestReaderObject, request_feed, request_get, request_clear, message_slots>;

PyObject* get_limit(PyObject* self, void*) noexcept {
  return PyLong_FromUnsignedLongLong(as_request_reader(self)->limit);
}

// A server raises the limit once a client has authenticated; the request
// being read is measured against the new limit from its next step on.
int set_limit(PyObject* self, PyObject* value, void*) noexcept {
  if (value == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "limit can not be deleted");
    return -1;
  }
  const Py_ssize_t limit = PyNumber_AsSsize_t(value, PyExc_OverflowError);
  if (limit == -1 && PyErr_Occurred()) return -1;
  if (limit < 1) {
    PyErr_SetString(PyExc_ValueError, "limit must be at least 1");
    return -1;
  }
  as_request_reader(self)->limit = static_cast<uint64_t>(limit);
  return 0;
}

// Bytes received after the last request handed out: once get has returned
// None, the part of a request still incomplete (0 at a request boundary).
PyObject* get_buffered(PyObject* self, void*) noexcept {
  const RequestReaderObject* reader = as_request_reader(self);
  if (reader->refused) return PyLong_FromLong(0);
  const ParserObject* parser = reader->parser;
  return PyLong_FromUnsignedLongLong(parser->base + parser->buf->size - reader->start);
}

int request_reader_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_request_reader(self)->parser);
  Py_VISIT(as_request_reader(self)->request);
  Py_VISIT(as_request_reader(self)->pending);
  return 0;
}

PyGetSetDef g_getset[] = {
    {"limit", get_limit, set_limit, nullptr, nullptr},
    {"buffered", get_buffered, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(request_reader_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(RequestReaderType::dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(request_reader_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(RequestReaderType::tp_clear)},
    {Py_tp_methods, RequestReaderType::methods},
    {Py_tp_getset, g_getset},
    {0, nullptr},
};

}  // namespace

PyType_Spec g_request_reader_spec = {
    "nivra.core.parser.RequestReader",
    static_cast<int>(sizeof(RequestReaderObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC,
    g_slots,
};

}  // namespace nivra::parser
