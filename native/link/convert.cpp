// Converters of the common replies as a native type, so that the reply loop
// converts them without a Python call: Convert(kind, fallback) turns a
// success of its kind into its value and hands any other reply to fallback
// (the Python converter of the same command, which raises the right error).
#include "link/convert.hpp"

#include <cstring>

#include "runtime/compat.hpp"
#include "runtime/object.hpp"

namespace nivra::link {

namespace {

// Stays NULL until make_convert_type runs; is_convert compares an object's exact type with it, so
// every object counts as not a Convert before then.
PyTypeObject* g_type = nullptr;

// kind is one of ConvertKind, range-checked in convert_new; fallback is a strong reference;
// vectorcall stores the call function in each instance, and __vectorcalloffset__ tells CPython
// where to find it.
struct ConvertObject {
  PyObject_HEAD
  int kind;
  PyObject* fallback;
  vectorcallfunc vectorcall;
};

ConvertObject* as_convert(PyObject* self) noexcept { return reinterpret_cast<ConvertObject*>(self); }

// True only for an exact bytes object with the same length and content. The size is compared
// before memcmp, so memcmp never reads past either buffer: b"ok" against ("ok", 2) matches, but
// b"okay" fails on size.
bool field_is(PyObject* field, const char* text, Py_ssize_t size) noexcept {
  return PyBytes_CheckExact(field) && PyBytes_GET_SIZE(field) == size &&
         std::memcmp(PyBytes_AS_STRING(field), text, static_cast<size_t>(size)) == 0;
}

bool is_ok(PyObject* field) noexcept { return field_is(field, "ok", 2); }

// The value of a success, a new reference; NULL with no error set when the
// reply is not one (the fallback decides); NULL with an error set on failure.
PyObject* fast(int kind, PyObject* reply) noexcept {
  // Any reply that is not an exact list, including a list subclass or a tuple, returns NULL with
  // no error set, so convert_reply hands it to the fallback.
  if (!PyList_CheckExact(reply)) return nullptr;
  const Py_ssize_t size = PyList_GET_SIZE(reply);
  // An empty list has no status field to inspect.
  if (size == 0) return nullptr;
  PyObject* status = PyList_GET_ITEM(reply, 0);
  switch (kind) {
    case kValue:
    case kText:
      // With the reply [b"ok", b"42"], kValue returns the same b"42" object as a new reference and
      // kText returns "42"; a second field that is not exact bytes goes to the fallback.
      if (size == 2 && is_ok(status)) {
        PyObject* field = PyList_GET_ITEM(reply, 1);
        if (!PyBytes_CheckExact(field)) return nullptr;
        if (kind == kValue) return Py_NewRef(field);
        // Invalid UTF-8 sets UnicodeDecodeError here, so convert_reply returns that error instead
        // of calling the fallback.
        return PyUnicode_DecodeUTF8(PyBytes_AS_STRING(field), PyBytes_GET_SIZE(field), nullptr);
      }
      // [b"not_found"] gives None for both kValue and kText; any other shape, such as [b"ok"]
      // alone, is left to the fallback.
      if (size == 1 && field_is(status, "not_found", 9)) Py_RETURN_NONE;
      return nullptr;
    case kDone:
      if (size == 1 && is_ok(status)) Py_RETURN_NONE;
      return nullptr;
    case kFlag:
      // Only b"1" and b"0" map to a bool; [b"ok", b"2"] falls through to the fallback.
      if (size == 2 && is_ok(status)) {
        PyObject* field = PyList_GET_ITEM(reply, 1);
        if (field_is(field, "1", 1)) Py_RETURN_TRUE;
        if (field_is(field, "0", 1)) Py_RETURN_FALSE;
      }
      return nullptr;
    // convert_new only stores kinds 0 to 3, so any other kind would simply take the fallback path.
    default:
      return nullptr;
  }
}

PyObject* convert_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  // Exactly one positional reply is allowed; an empty kwnames tuple counts as no keywords.
  if (nargs != 1 || (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0)) {
    PyErr_SetString(PyExc_TypeError, "a converter takes one reply");
    return nullptr;
  }
  return convert_reply(self, args[0]);
}

PyObject* convert_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  int kind = 0;
  PyObject* fallback = nullptr;
  static const char* keywords[] = {"kind", "fallback", nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "iO:Convert", const_cast<char**>(keywords), &kind,
                                   &fallback))
    return nullptr;
  // The kinds are contiguous from kValue (0) to kFlag (3), so one range test covers them all.
  if (kind < kValue || kind > kFlag) {
    PyErr_Format(PyExc_ValueError, "unknown converter kind %d", kind);
    return nullptr;
  }
  if (!PyCallable_Check(fallback)) {
    PyErr_SetString(PyExc_TypeError, "fallback must be callable");
    return nullptr;
  }
  // Both checks run before allocation, so a rejected argument leaves nothing to free.
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  as_convert(self)->kind = kind;
  as_convert(self)->fallback = Py_NewRef(fallback);
  // The Py_TPFLAGS_HAVE_VECTORCALL flag and __vectorcalloffset__ make calls use this pointer;
  // tp_call is PyVectorcall_Call, so tuple-style calls reach the same function.
  as_convert(self)->vectorcall = convert_vectorcall;
  return self;
}

int convert_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_convert(self)->fallback);
  return 0;
}

int convert_clear(PyObject* self) noexcept {
  Py_CLEAR(as_convert(self)->fallback);
  return 0;
}

// The object is untracked before clearing so the collector never sees it half torn down; the type
// is released last because each heap-type instance owns a reference to it.
void convert_dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  convert_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// Reports None once convert_clear has dropped the fallback.
PyObject* get_fallback(PyObject* self, void*) noexcept {
  PyObject* fallback = as_convert(self)->fallback;
  return Py_NewRef(fallback != nullptr ? fallback : Py_None);
}

PyGetSetDef g_getset[] = {
    {"fallback", get_fallback, nullptr, "The Python converter of the same command.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef g_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(ConvertObject, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(convert_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(convert_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(convert_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(convert_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_getset, g_getset},
    {Py_tp_members, g_members},
    {0, nullptr},
};

PyType_Spec g_spec = {
    "nivra._link.Convert",
    static_cast<int>(sizeof(ConvertObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_IMMUTABLETYPE,
    g_slots,
};

}  // namespace

bool is_convert(PyObject* object) noexcept { return Py_TYPE(object) == g_type; }

// A NULL from fast with an error set is returned as is; a NULL without one means "not handled".
// The fallback then gets the reply as its only argument, with args[0] left free under
// PY_VECTORCALL_ARGUMENTS_OFFSET so the callee may use that slot.
PyObject* convert_reply(PyObject* self, PyObject* reply) noexcept {
  ConvertObject* convert = as_convert(self);
  PyObject* value = fast(convert->kind, reply);
  if (value != nullptr || PyErr_Occurred()) return value;
  PyObject* args[] = {nullptr, reply};
  return PyObject_Vectorcall(convert->fallback, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// Also exports the kinds as VALUE, TEXT, DONE and FLAG with their ConvertKind numbers; Python
// passes these to Convert(kind, fallback).
void make_convert_type(PyObject* module) {
  Object type = Object::checked(PyType_FromModuleAndSpec(module, &g_spec, nullptr));
  check(PyModule_AddObjectRef(module, "Convert", type.get()));
  Py_XSETREF(g_type, reinterpret_cast<PyTypeObject*>(type.release()));
  check(PyModule_AddIntConstant(module, "VALUE", kValue));
  check(PyModule_AddIntConstant(module, "TEXT", kText));
  check(PyModule_AddIntConstant(module, "DONE", kDone));
  check(PyModule_AddIntConstant(module, "FLAG", kFlag));
}

}  // namespace nivra::link
