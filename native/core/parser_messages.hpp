// What Reader and RequestReader share: both collect the blocks their Parser
// produces into a list until the message's terminating line feed. A bound
// (none for Reader, a size limit for RequestReader) is asked after every step
// of the parser, before the step's block is kept.
#pragma once

#include <utility>

#include "core/parser_types.hpp"
#include "runtime/buffer_view.hpp"
#include "runtime/error.hpp"

namespace nivra::parser {

// The message being read: its blocks so far, and a block read but not yet
// in the list, kept for the next call so that running out of memory loses
// nothing.
struct MessageSlots {
  PyObject*& message;
  PyObject*& pending;
};

inline int store_block(MessageSlots slots, PyObject* block) noexcept {
  if (PyList_Append(slots.message, block) < 0) {
    slots.pending = block;
    return -1;
  }
  Py_DECREF(block);
  return 0;
}

// A bound that accepts every message.
struct Unbounded {
  bool admits(bool /*complete*/) const noexcept { return true; }
  int refuse() const noexcept { return -1; }
  void ended() const noexcept {}
};

// 1: *message holds the next complete message; 0: none is complete yet;
// -1: an error is set. `bound.admits(complete)` false drops the step's block
// and returns `bound.refuse()`; `bound.ended()` follows each complete message.
template <typename Bound>
int collect_message(ParserObject* parser, MessageSlots slots, PyObject** message,
                    Bound& bound) noexcept {
  // The list exists before any byte is consumed, so a message once read can
  // always be handed out.
  if (slots.message == nullptr) {
    slots.message = PyList_New(0);
    if (slots.message == nullptr) return -1;
  }
  if (slots.pending != nullptr && store_block(slots, std::exchange(slots.pending, nullptr)) < 0)
    return -1;
  for (;;) {
    PyObject* block;
    const int result = parser->methods->parse(parser, &block);
    if (result == kParseError) return -1;
    if (!bound.admits(result == kParseEnd)) {
      if (result == kParseBlock) Py_DECREF(block);
      return bound.refuse();
    }
    switch (result) {
      case kParseBlock:
        if (store_block(slots, block) < 0) return -1;
        break;
      case kParseEnd:
        bound.ended();
        *message = std::exchange(slots.message, nullptr);
        return 1;
      default:  // kParseMore
        return 0;
    }
  }
}

// The Python face of a collecting reader type: feed(data), get() (the next
// message or None), clear(), and its GC clear and dealloc, over the native
// functions of its `Instance` (which owns a `parser`).
template <typename Instance, auto Feed, auto Get, auto Clear, auto Slots>
struct CollectorType {
  static Instance* cast(PyObject* self) noexcept { return reinterpret_cast<Instance*>(self); }

  static PyObject* py_feed(PyObject* self, PyObject* data) noexcept {
    return guard<PyObject*>(nullptr, [&] {
      BufferView view(data);
      if (Feed(cast(self), view.data(), view.size()) < 0) throw_pending();
      return Py_NewRef(Py_None);
    });
  }

  static PyObject* py_get(PyObject* self, PyObject*) noexcept {
    PyObject* message = nullptr;
    switch (Get(cast(self), &message)) {
      case 1:
        return message;
      case 0:
        return Py_NewRef(Py_None);
      default:
        return nullptr;
    }
  }

  static PyObject* py_clear(PyObject* self, PyObject*) noexcept {
    Clear(cast(self));
    return Py_NewRef(Py_None);
  }

  // Resets the reader but keeps its Parser: a Parser holds only bytes and
  // its Buffer, so it can not close a cycle, and keeping it lets the methods
  // work on a cleared object.
  static int tp_clear(PyObject* self) noexcept {
    Clear(cast(self));
    return 0;
  }

  static void dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Instance* instance = cast(self);
    MessageSlots slots = Slots(instance);
    Py_CLEAR(slots.message);
    Py_CLEAR(slots.pending);
    Py_CLEAR(instance->parser);
    type->tp_free(self);
    Py_DECREF(type);
  }

  static inline PyMethodDef methods[] = {
      {"feed", py_feed, METH_O, nullptr},
      {"get", py_get, METH_NOARGS, nullptr},
      {"clear", py_clear, METH_NOARGS, nullptr},
      {nullptr, nullptr, 0, nullptr},
  };
};

}  // namespace nivra::parser
