// What the files of nivra.core.parser share among themselves (not part of the
// layout contract): the process-wide state, the method tables, the type specs
// and the constructors that owners use for the objects they hold.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/parser_layout.hpp"

namespace nivra::parser {

// Filled by the module's load step; process lifetime.
struct ModuleState {
  PyTypeObject* buffer_type = nullptr;
  PyTypeObject* parser_type = nullptr;
  PyTypeObject* reader_type = nullptr;
  PyObject* protocol_error = nullptr;  // ProtocolError class
  PyObject* str_offset = nullptr;      // interned "offset"
  PyObject* str_malformed = nullptr;   // fault message when no other can be made
};
extern ModuleState g_state;

extern const BufferMethods kBufferMethods;
extern const ParserMethods kParserMethods;
extern const ReaderMethods kReaderMethods;

extern PyType_Spec g_buffer_spec;
extern PyType_Spec g_parser_spec;
extern PyType_Spec g_reader_spec;

// New, empty instances (new references); throw PythonError.
BufferObject* new_buffer();
ParserObject* new_parser();

// Refuses constructor arguments: "<Type>() takes no arguments".
void require_no_arguments(PyTypeObject* type, PyObject* args, PyObject* kwargs);

}  // namespace nivra::parser
