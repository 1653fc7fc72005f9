// Native converters of the common replies (see convert.cpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace nivra::link {

enum ConvertKind : int {
  kValue = 0,  // [ok, v] -> v; [not_found] -> None
  kText = 1,   // the same, v decoded as UTF-8
  kDone = 2,   // [ok] -> None
  kFlag = 3,   // [ok, 0|1] -> False|True
};

// Whether object is a Convert.
bool is_convert(PyObject* object) noexcept;
// Converts reply with a Convert: a new reference, or NULL with an error set.
PyObject* convert_reply(PyObject* convert, PyObject* reply) noexcept;
void make_convert_type(PyObject* module);

}  // namespace nivra::link
