// What the files of nivra.core.parser share among themselves (not part of the
// layout contract): the process-wide state, the method tables, the type specs
// and the constructors that owners use for the objects they hold.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/parser_layout.hpp"

namespace nivra::parser {

// ParserObject::phase: where in the framing the next byte belongs.
enum Phase : int {
  kBlockStart = 0,  // a length's first digit, or the message's final line feed
  kLength,          // more length digits, or the line feed ending them
  kData,            // the block's data, not yet taken from the buffer
  kFill,            // the block's data, being copied into `block`
  kDataEnd,         // the line feed after a complete `block`
};

// Filled by the module's load step; process lifetime.
struct ModuleState {
  PyTypeObject* buffer_type = nullptr;
  PyTypeObject* parser_type = nullptr;
  PyTypeObject* reader_type = nullptr;
  PyTypeObject* request_reader_type = nullptr;
  PyTypeObject* reply_buffer_type = nullptr;
  PyObject* protocol_error = nullptr;  // ProtocolError class
  PyObject* request_too_large = nullptr;  // RequestTooLarge class (a ProtocolError)
  PyObject* str_offset = nullptr;      // interned "offset"
  PyObject* str_malformed = nullptr;   // fault message when no other can be made
  PyObject* str_out_of_memory = nullptr;  // fault message after a block's storage was lost
};
extern ModuleState g_state;

extern const BufferMethods kBufferMethods;
extern const ParserMethods kParserMethods;
extern const ReaderMethods kReaderMethods;

extern PyType_Spec g_buffer_spec;
extern PyType_Spec g_parser_spec;
extern PyType_Spec g_reader_spec;
extern PyType_Spec g_request_reader_spec;
extern PyType_Spec g_reply_buffer_spec;

// New, empty instances (new references); throw PythonError.
BufferObject* new_buffer();
ParserObject* new_parser();

// Refuses constructor arguments: "<Type>() takes no arguments".
void require_no_arguments(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// The one `limit` argument of a bounded type, at least 1; `format` is
// "n:<Type>". Throws PythonError.
uint64_t required_limit(PyObject* args, PyObject* kwargs, const char* format);

}  // namespace nivra::parser
