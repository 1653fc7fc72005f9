// The request packet of a common call whose fields need no conversion:
// exactly bytes, or exactly str of ASCII text (its UTF-8 is its storage).
// Anything else is left to the typed methods, which check and convert their
// arguments and word their errors in one place.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>

#include "runtime/framing.hpp"

namespace nivra::link {

struct PlainField {
  const char* data;
  Py_ssize_t size;
};

// Whether object is such a field; `field` views its bytes (borrowed).
inline bool plain_field(PyObject* object, PlainField& field) noexcept {
  if (PyBytes_CheckExact(object)) {
    field = {PyBytes_AS_STRING(object), PyBytes_GET_SIZE(object)};
    return true;
  }
  if (!PyUnicode_CheckExact(object)) return false;
#if PY_VERSION_HEX < 0x030C0000
  if (PyUnicode_READY(object) < 0) {
    PyErr_Clear();  // the typed method meets the same failure and reports it
    return false;
  }
#endif
  if (!PyUnicode_IS_ASCII(object)) return false;
  field = {static_cast<const char*>(PyUnicode_DATA(object)), PyUnicode_GET_LENGTH(object)};
  return true;
}

// The packet's size (each field "<length>\n<data>\n", then "\n"), or -1
// with OverflowError.
inline Py_ssize_t plain_packet_size(std::span<const PlainField> fields) noexcept {
  Py_ssize_t total = 1;
  for (const PlainField& field : fields) {
    const Py_ssize_t block = static_cast<Py_ssize_t>(framed_block_size(static_cast<size_t>(field.size)));
    if (block > PY_SSIZE_T_MAX - total) {
      PyErr_SetString(PyExc_OverflowError, "request packet too large");
      return -1;
    }
    total += block;
  }
  return total;
}

// Writes the packet at `out`, which has room for plain_packet_size bytes.
inline void write_plain_packet(char* out, std::span<const PlainField> fields) noexcept {
  for (const PlainField& field : fields) out = write_framed_block(out, field.data, static_cast<size_t>(field.size));
  *out = '\n';
}

}  // namespace nivra::link
