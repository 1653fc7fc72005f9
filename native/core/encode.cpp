// nivra.core.encode: encode_command turns a command name and a tuple of
// arguments into one request packet: for each field "<length>\n<data>\n",
// then a terminating "\n". The packet is built in one pass into one bytes
// object; ASCII strings and bytes are copied straight from their storage.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>
#include <memory>

#include "runtime/arguments.hpp"
#include "runtime/framing.hpp"
#include "runtime/error.hpp"
#include "runtime/module_load.hpp"
#include "runtime/object.hpp"
#include "runtime/strings.hpp"

namespace {

using nivra::Object;

nivra::Signature g_signature{"encode_command", {"command", "args"}, 2};

// Interned constants, process lifetime.
PyObject* g_str_encode = nullptr;  // "encode"
PyObject* g_str_utf8 = nullptr;    // "utf-8"

// One converted value: a view of its bytes and whatever keeps them alive.
struct Field {
  const char* data = nullptr;
  Py_ssize_t size = 0;
  bool is_none = false;
  Object owner;
  char digits[24];  // an int's text, formatted in place
};

// Fields for one call: on the stack for short commands.
class FieldList {
 public:
  explicit FieldList(Py_ssize_t count)
      : items_(count <= kInline ? inline_ : (heap_ = std::make_unique<Field[]>(count)).get()) {}
  Field& operator[](Py_ssize_t i) noexcept { return items_[i]; }

 private:
  static constexpr Py_ssize_t kInline = 8;
  Field inline_[kInline];
  std::unique_ptr<Field[]> heap_;
  Field* items_;
};

// The one refusal of a value that is not bytes, str or int (None included).
[[noreturn]] void refuse_value(PyObject* value) {
  PyErr_Format(PyExc_TypeError, "Expected %.16s, got %.200s", "bytes", Py_TYPE(value)->tp_name);
  nivra::throw_pending();
}

// Takes the result of a conversion: exactly bytes, or None.
void take_result(Object result, Field& field) {
  if (PyBytes_CheckExact(result.get())) {
    field.data = PyBytes_AS_STRING(result.get());
    field.size = PyBytes_GET_SIZE(result.get());
    field.owner = std::move(result);
  } else if (result.get() == Py_None) {
    field.is_none = true;
  } else {
    refuse_value(result.get());
  }
}

// An exact str as UTF-8: ASCII text is used in place, anything else goes
// through the strict encoder (a lone surrogate raises UnicodeEncodeError).
void take_exact_str(PyObject* text, Object keep_alive, Field& field) {
#if PY_VERSION_HEX < 0x030C0000
  if (PyUnicode_READY(text) < 0) nivra::throw_pending();
#endif
  if (PyUnicode_IS_ASCII(text)) {
    field.data = static_cast<const char*>(PyUnicode_DATA(text));
    field.size = PyUnicode_GET_LENGTH(text);
    field.owner = std::move(keep_alive);
    return;
  }
  take_result(Object::checked(PyUnicode_AsUTF8String(text)), field);
}

// Writes the decimal text of v at the end of buf[0..24); returns the start.
char* format_decimal(long long v, char* end) noexcept {
  unsigned long long magnitude = v < 0 ? 0ULL - static_cast<unsigned long long>(v)
                                       : static_cast<unsigned long long>(v);
  char* p = nivra::format_digits(magnitude, end);
  if (v < 0) *--p = '-';
  return p;
}

// The conversion of one value into a field: bytes as they are, str as UTF-8,
// int (bool included) as its str() form, None kept for the length check,
// everything else refused.
void convert(PyObject* value, Field& field) {
  if (PyBytes_CheckExact(value)) {
    field.data = PyBytes_AS_STRING(value);
    field.size = PyBytes_GET_SIZE(value);
    return;
  }
  if (PyUnicode_CheckExact(value)) {
    take_exact_str(value, Object(), field);
    return;
  }
  if (value == Py_None) {
    field.is_none = true;
    return;
  }
  Object text;
  if (PyLong_Check(value)) {
    if (PyLong_CheckExact(value)) {
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
      if (!overflow) {
        char* end = field.digits + sizeof field.digits;
        field.data = format_decimal(v, end);
        field.size = end - field.data;
        return;
      }
    }
    text = Object::checked(PyObject_Str(value));
    value = text.get();
    if (PyUnicode_CheckExact(value)) {
      take_exact_str(value, std::move(text), field);
      return;
    }
  }
  if (PyUnicode_Check(value)) {
    // A str subclass may define its own encode.
    take_result(Object::checked(PyObject_CallMethodOneArg(value, g_str_encode, g_str_utf8)),
                field);
    return;
  }
  take_result(Object::borrow(value), field);
}

// Joins the fields into one packet. A None field is refused here, once every
// value has converted, with the same message as any other value that is not
// bytes, str or int.
PyObject* build_packet(FieldList& fields, Py_ssize_t count) {
  Py_ssize_t total = 1;
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (fields[i].is_none) refuse_value(Py_None);
    Py_ssize_t block = static_cast<Py_ssize_t>(nivra::framed_block_size(static_cast<size_t>(fields[i].size)));
    if (block > PY_SSIZE_T_MAX - total) {
      PyErr_SetString(PyExc_OverflowError, "request packet too large");
      nivra::throw_pending();
    }
    total += block;
  }
  Object packet = Object::checked(PyBytes_FromStringAndSize(nullptr, total));
  char* out = PyBytes_AS_STRING(packet.get());
  for (Py_ssize_t i = 0; i < count; ++i)
    out = nivra::write_framed_block(out, fields[i].data, static_cast<size_t>(fields[i].size));
  *out = '\n';
  return packet.release();
}

bool is_delete(PyObject* command) noexcept {
  return PyUnicode_GET_LENGTH(command) == 6 && PyUnicode_CompareWithASCIIString(command, "delete") == 0;
}

PyObject* encode_command_impl(PyObject* command, PyObject* args) {
  nivra::require_exact_or_none(command, &PyUnicode_Type, "command");
  nivra::require_exact_or_none(args, &PyTuple_Type, "args");

  Object alias;
  if (command != Py_None && is_delete(command)) {
    alias = Object::checked(PyUnicode_FromString("del"));
    command = alias.get();
  }

  const Py_ssize_t nargs = args == Py_None ? 0 : PyTuple_GET_SIZE(args);
  FieldList fields(nargs + 1);
  convert(command, fields[0]);
  if (args == Py_None) {
    PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
    nivra::throw_pending();
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) convert(PyTuple_GET_ITEM(args, i), fields[i + 1]);
  return build_packet(fields, nargs + 1);
}

PyObject* encode_command(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) noexcept {
  return nivra::guard<PyObject*>(nullptr, [&] {
    PyObject* bound[2];
    g_signature.bind(args, static_cast<size_t>(nargs), kwnames, bound);
    return encode_command_impl(bound[0], bound[1]);
  });
}

PyMethodDef g_functions[] = {
    {"encode_command", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(encode_command)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

void load(PyObject* module) {
  g_signature.prepare();
  nivra::intern_once(g_str_encode, "encode");
  nivra::intern_once(g_str_utf8, "utf-8");
  nivra::check(PyModule_AddFunctions(module, g_functions));
}

}  // namespace

NIVRA_DEFINE_MODULE(encode, load)
