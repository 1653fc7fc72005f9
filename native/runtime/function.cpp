// The native function type.
#include "runtime/function.hpp"

#include "runtime/compat.hpp"
#include "runtime/strings.hpp"

namespace nivra {

namespace {

// Only the object head is set here; ready_function_type fills in every other slot before the first
// function is made.
PyTypeObject g_function_type = {PyVarObject_HEAD_INIT(nullptr, 0)};

FunctionObject* as_function(PyObject* o) noexcept { return reinterpret_cast<FunctionObject*>(o); }

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) noexcept {
  FunctionObject* function = as_function(callable);
  // Distinguishes binding errors from errors raised by impl. Only errors from impl get the
  // function's traceback entry.
  bool bound_ok = false;
  PyObject* result = guard<PyObject*>(nullptr, [&] {
    const Signature& signature = *function->spec->signature;
    // bind_as fills the first signature.size() entries with borrowed pointers in parameter order,
    // as FunctionImpl expects.
    PyObject* bound[Signature::kMaxParameters];
    Object extra;
    // For a signature without collected keywords, extra stays NULL, and impl receives NULL rather
    // than an empty dict.
    if (signature.collects_keywords()) extra = Object::checked(PyDict_New());
    signature.bind_as(function->spec->name, args, nargsf, kwnames, bound, extra.get());
    bound_ok = true;
    return function->spec->impl(function, bound, extra.get());
  });
  // As for a Python function, an error raised once the arguments are bound
  // shows the function in its traceback.
  if (result == nullptr && bound_ok) function->spec->site.add_to_traceback();
  return result;
}

// Looked up on an instance: a bound method; on the class: the function.
PyObject* function_descr_get(PyObject* self, PyObject* instance, PyObject*) noexcept {
  // A None instance counts as a lookup on the class, so the function itself is returned.
  if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, instance);
}

// Only these three fields can hold arbitrary objects. name and qualname only ever hold str, since
// set_str_field rejects anything else.
int function_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  FunctionObject* f = as_function(self);
  Py_VISIT(f->module);
  Py_VISIT(f->annotations);
  Py_VISIT(f->dict);
  return 0;
}

int function_clear(PyObject* self) noexcept {
  FunctionObject* f = as_function(self);
  Py_CLEAR(f->module);
  Py_CLEAR(f->annotations);
  Py_CLEAR(f->dict);
  return 0;
}

// The object is untracked before it is cleared, so the collector never sees it half torn down.
// name and qualname are freed only here: function_clear leaves them in place because get_name and
// get_qualname incref them unchecked.
void function_dealloc(PyObject* self) noexcept {
  FunctionObject* f = as_function(self);
  PyObject_GC_UnTrack(self);
  function_clear(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  PyObject_GC_Del(self);
}

PyObject* function_repr(PyObject* self) noexcept {
  return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// The signature has no defaults when no parameter is optional; __defaults__ then reads None.
PyObject* get_defaults(PyObject* self, void*) noexcept {
  PyObject* defaults = as_function(self)->spec->signature->defaults();
  return Py_NewRef(defaults != nullptr ? defaults : Py_None);
}

PyObject* get_doc(PyObject*, void*) noexcept { Py_RETURN_NONE; }

PyObject* get_text_signature(PyObject* self, void*) noexcept {
  const char* text = as_function(self)->spec->text_signature;
  if (text == nullptr) Py_RETURN_NONE;
  return PyUnicode_FromString(text);
}

// The dict is made on first read and kept, so changes to it persist between reads.
PyObject* get_annotations(PyObject* self, void*) noexcept {
  FunctionObject* f = as_function(self);
  if (f->annotations == nullptr) {
    f->annotations = PyDict_New();
    if (f->annotations == nullptr) return nullptr;
  }
  return Py_NewRef(f->annotations);
}

// Deleting the attribute or setting it to None drops the dict; the next read makes a new empty
// one.
int set_annotations(PyObject* self, PyObject* value, void*) noexcept {
  if (value == nullptr || value == Py_None) {
    Py_CLEAR(as_function(self)->annotations);
    return 0;
  }
  if (!PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  Py_XSETREF(as_function(self)->annotations, Py_NewRef(value));
  return 0;
}

PyObject* get_name(PyObject* self, void*) noexcept { return Py_NewRef(as_function(self)->name); }
int set_name(PyObject* self, PyObject* value, void*) noexcept {
  return set_str_field(&as_function(self)->name, value, "__name__");
}
PyObject* get_qualname(PyObject* self, void*) noexcept { return Py_NewRef(as_function(self)->qualname); }
int set_qualname(PyObject* self, PyObject* value, void*) noexcept {
  return set_str_field(&as_function(self)->qualname, value, "__qualname__");
}

// Any object, as for a Python function; deleted, it reads None.
PyObject* get_module(PyObject* self, void*) noexcept {
  PyObject* module = as_function(self)->module;
  return Py_NewRef(module != nullptr ? module : Py_None);
}
// Deletion passes NULL and stores NULL, which get_module reads as None.
int set_module(PyObject* self, PyObject* value, void*) noexcept {
  Py_XSETREF(as_function(self)->module, Py_XNewRef(value));
  return 0;
}

PyGetSetDef g_function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef g_function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace

// PyType_Ready sets the READY flag, so a repeated call returns here. METHOD_DESCRIPTOR lets the
// interpreter call the function with self directly, without making a bound method.
void ready_function_type() {
  if (g_function_type.tp_flags & Py_TPFLAGS_READY) return;
  g_function_type.tp_name = "nivra.function";
  g_function_type.tp_basicsize = sizeof(FunctionObject);
  g_function_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                             Py_TPFLAGS_METHOD_DESCRIPTOR;
  g_function_type.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
  // Calls with a tuple and dict go through the same vectorcall entry.
  g_function_type.tp_call = PyVectorcall_Call;
  g_function_type.tp_descr_get = function_descr_get;
  g_function_type.tp_dealloc = function_dealloc;
  g_function_type.tp_repr = function_repr;
  g_function_type.tp_traverse = function_traverse;
  g_function_type.tp_clear = function_clear;
  g_function_type.tp_getset = g_function_getset;
  g_function_type.tp_members = g_function_members;
  g_function_type.tp_dictoffset = offsetof(FunctionObject, dict);
  check(PyType_Ready(&g_function_type));
}

Object make_function(const FunctionSpec& spec, PyObject* qualname, PyObject* module_name,
                     Object annotations) {
  // Both are prepared before the object exists, so a throw here leaves nothing to free.
  spec.signature->prepare();
  spec.site.prepare(qualname, module_name);
  // For example, required 1 and size 2 with no defaults means the second parameter could never be
  // bound. pair avoids this because load sets its defaults to (None,) first.
  if (spec.signature->defaults() == nullptr && spec.signature->required() < spec.signature->size()) {
    PyErr_Format(PyExc_SystemError, "%s(): no defaults for its optional parameters", spec.name);
    throw_pending();
  }
  auto* f = PyObject_GC_New(FunctionObject, &g_function_type);
  if (f == nullptr) throw_pending();
  f->vectorcall = function_vectorcall;
  f->spec = &spec;
  // Every field is set before the handle takes over, so a dealloc on the throw below sees only
  // valid or NULL pointers.
  f->name = nullptr;
  f->qualname = Py_NewRef(qualname);
  f->module = Py_NewRef(module_name);
  f->annotations = annotations.release();
  f->dict = nullptr;
  // From here the handle owns f: if the name cannot be made, the throw drops it and
  // function_dealloc frees what was set.
  Object function = Object::steal(reinterpret_cast<PyObject*>(f));
  f->name = PyUnicode_FromString(spec.name);
  if (f->name == nullptr) throw_pending();
  // The object is tracked only once every field is valid, so the collector never traverses a
  // partly built function.
  PyObject_GC_Track(f);
  return function;
}

}  // namespace nivra
