// Instance layouts and native method tables of nivra.core.parser's types
// (Buffer, Parser, Reader), shared with the native modules that drive a
// reader without going through Python calls.
//
// Each instance starts with the object header, then a pointer to its type's
// method table, then its fields. The same table is published in the type's
// dict as a capsule under kNativeMethodsKey, named k<Type>MethodsCapsule;
// a user checks the capsule name and that the type's tp_basicsize is at
// least k<Type>InstanceSize before it trusts this layout.
//
// Conventions of the native methods: they are called with the GIL held, on
// an instance of exactly the right type; an int result of -1 means a Python
// error is set; a PyObject** out-parameter receives a new reference.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace nivra::parser {

struct BufferObject;
struct ParserObject;
struct ReaderObject;

// A growable byte array. Storage comes from PyMem_Malloc and grows in
// multiples of `unit` bytes (at least by half its capacity each time).
struct BufferMethods {
  // Empties the buffer, keeping at most `unit` bytes of storage.
  void (*clear)(BufferObject* self) noexcept;
  // Makes room for `extra` more bytes after `size`: 0, or -1 with MemoryError.
  int (*grow)(BufferObject* self, size_t extra) noexcept;
  // Appends n bytes: 0, or -1 with MemoryError.
  int (*put)(BufferObject* self, const char* data, size_t n) noexcept;
  // Drops the first n bytes (all of them when n >= size), moving the rest to
  // the front.
  void (*remove)(BufferObject* self, size_t n) noexcept;
};

struct BufferObject {
  PyObject_HEAD
  const BufferMethods* methods;
  char* data;
  size_t size;  // bytes in use
  size_t cap;   // bytes allocated
  size_t unit;  // growth granularity
};

// Results of ParserMethods::parse.
enum ParseResult : int {
  kParseError = -1,  // a Python error is set
  kParseMore = 0,    // more bytes are needed
  kParseBlock = 1,   // *block holds the next data block (bytes)
  kParseEnd = 2,     // the message's terminating line feed was read
};

// The framing of one stream: zero or more blocks "<length>\n<data>\n" per
// message, then "\n". A framing fault raises ProtocolError and stays: every
// later parse raises it again until clear.
struct ParserMethods {
  // Forgets buffered bytes, partial state and a fault; offsets restart at 0.
  void (*clear)(ParserObject* self) noexcept;
  // Takes n more bytes of the stream: 0, or -1 with an error set. Bytes fed
  // after a fault are dropped.
  int (*feed)(ParserObject* self, const char* data, size_t n) noexcept;
  // Advances over the buffered bytes to the next block or message end.
  int (*parse)(ParserObject* self, PyObject** block) noexcept;
  // Where the caller knows a message ends, consumes up to `max` buffered
  // messages that are each exactly the n bytes at `message` (a whole framed
  // message); how many. Never fails: anything else (a fault, a partial
  // message, other bytes) stops it, and parse goes on from there.
  Py_ssize_t (*skip)(ParserObject* self, const char* message, size_t n, Py_ssize_t max) noexcept;
};

struct ParserObject {
  PyObject_HEAD
  const ParserMethods* methods;
  BufferObject* buf;  // owned; unread bytes are buf->data[pos..size)
  // Private to the parser module.
  size_t pos;             // read offset into buf
  uint64_t base;          // stream offset of buf->data[0]
  int phase;              // where in the framing the next byte belongs
  int digits;             // length digits read so far
  uint64_t length;        // length of the block being read
  size_t filled;          // bytes of `block` written so far
  PyObject* block;        // bytes object being filled, or NULL
  PyObject* fault;        // ProtocolError message (str) once failed, or NULL
  uint64_t fault_offset;  // stream offset of the faulty byte
};

// Whole replies: a reply is a list of bytes, one per block.
struct ReaderMethods {
  // Forgets buffered bytes, a partial reply and a fault.
  void (*clear)(ReaderObject* self) noexcept;
  // Takes n more bytes of the stream: 0, or -1 with an error set.
  int (*feed)(ReaderObject* self, const char* data, size_t n) noexcept;
  // 1: *reply holds the next complete reply; 0: none is complete yet;
  // -1: an error is set (ProtocolError for a framing fault).
  int (*get)(ReaderObject* self, PyObject** reply) noexcept;
  // Between replies, consumes up to `max` complete replies that are each
  // exactly the n framed bytes at `reply`, without building them; how many
  // (never an error). A batch of identical short replies costs no objects.
  Py_ssize_t (*skip)(ReaderObject* self, const char* reply, size_t n, Py_ssize_t max) noexcept;
};

struct ReaderObject {
  PyObject_HEAD
  const ReaderMethods* methods;
  ParserObject* parser;  // owned
  // Private to the parser module.
  PyObject* reply;    // list of the blocks of the reply being read, or NULL
  PyObject* pending;  // a block read but not yet in `reply` (memory ran out), or NULL
};

inline constexpr char kNativeMethodsKey[] = "__native_methods__";
inline constexpr char kBufferMethodsCapsule[] = "nivra.core.parser.Buffer.__native_methods__";
inline constexpr char kParserMethodsCapsule[] = "nivra.core.parser.Parser.__native_methods__";
inline constexpr char kReaderMethodsCapsule[] = "nivra.core.parser.Reader.__native_methods__";

inline constexpr size_t kBufferInstanceSize = sizeof(BufferObject);
inline constexpr size_t kParserInstanceSize = sizeof(ParserObject);
inline constexpr size_t kReaderInstanceSize = sizeof(ReaderObject);

}  // namespace nivra::parser
