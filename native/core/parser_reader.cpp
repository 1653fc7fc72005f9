// Reader: whole replies from a byte stream. It collects the blocks its Parser
// produces into a list until the message's terminating line feed, and is the
// type Python code uses: feed(data), get(), clear().
#include "core/parser_messages.hpp"
#include "runtime/object.hpp"

namespace nivra::parser {

namespace {

void reader_clear(ReaderObject* self) noexcept {
  self->parser->methods->clear(self->parser);
  Py_CLEAR(self->reply);
  Py_CLEAR(self->pending);
}

int reader_feed(ReaderObject* self, const char* data, size_t n) noexcept {
  return self->parser->methods->feed(self->parser, data, n);
}

MessageSlots message_slots(ReaderObject* self) noexcept { return {self->reply, self->pending}; }

int reader_get(ReaderObject* self, PyObject** reply) noexcept {
  Unbounded bound;
  return collect_message(self->parser, message_slots(self), reply, bound);
}

// Only between replies: no block of a reply read yet, none waiting.
Py_ssize_t reader_skip(ReaderObject* self, const char* reply, size_t n, Py_ssize_t max) noexcept {
  if (self->pending != nullptr || (self->reply != nullptr && PyList_GET_SIZE(self->reply) != 0)) return 0;
  return self->parser->methods->skip(self->parser, reply, n, max);
}

ReaderObject* as_reader(PyObject* self) noexcept { return reinterpret_cast<ReaderObject*>(self); }

PyObject* reader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guard<PyObject*>(nullptr, [&] {
    require_no_arguments(type, args, kwargs);
    Object parser = Object::steal(reinterpret_cast<PyObject*>(new_parser()));
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) throw_pending();
    as_reader(self)->methods = &kReaderMethods;
    as_reader(self)->parser = reinterpret_cast<ParserObject*>(parser.release());
    return self;
  });
}

// Only what can take part in a cycle: the reply being built holds bytes
// alone and must not be handed out (nor changed) before it is complete.
int reader_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_reader(self)->parser);
  return 0;
}

using ReaderType =
    CollectorType<ReaderObject, reader_feed, reader_get, reader_clear, message_slots>;

PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(reader_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(ReaderType::dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(reader_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(ReaderType::tp_clear)},
    {Py_tp_methods, ReaderType::methods},
    {0, nullptr},
};

}  // namespace

const ReaderMethods kReaderMethods = {reader_clear, reader_feed, reader_get, reader_skip};

PyType_Spec g_reader_spec = {
    "nivra.core.parser.Reader",
    static_cast<int>(sizeof(ReaderObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC,
    g_slots,
};

}  // namespace nivra::parser
