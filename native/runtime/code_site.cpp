// CodeSite: code objects and frames for native functions, and the origin
// of a coroutine.
#include "runtime/code_site.hpp"

#include <frameobject.h>

#include <string>

#include "runtime/compat.hpp"
#include "runtime/error.hpp"
#include "runtime/object.hpp"

namespace nivra {

void CodeSite::prepare(PyObject* qualname, PyObject* module_name) {
  if (code_ != nullptr) return;
  const char* name = PyUnicode_AsUTF8(qualname);
  if (name == nullptr) throw_pending();
  const char* module = PyUnicode_AsUTF8(module_name);
  if (module == nullptr) throw_pending();
  std::string file = module;
  for (char& c : file) {
    if (c == '.') c = '/';
  }
  Object globals = Object::checked(PyDict_New());
  check(PyDict_SetItemString(globals.get(), "__name__", module_name));
  // There is no Python source to point into: line 1 of the module's name.
  Object code = Object::checked(reinterpret_cast<PyObject*>(PyCode_NewEmpty(file.c_str(), name, 1)));
  globals_ = globals.release();
  code_ = code.release();
}

PyObject* CodeSite::new_frame() const noexcept {
  if (code_ == nullptr) {
    PyErr_SetString(PyExc_SystemError, "native function without a code object");
    return nullptr;
  }
  return reinterpret_cast<PyObject*>(PyFrame_New(
      PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code_), globals_, nullptr));
}

void CodeSite::add_to_traceback() const noexcept {
  if (code_ == nullptr) return;
  PyObject* exception = PyErr_GetRaisedException();
  if (exception == nullptr) return;
  PyObject* frame = new_frame();
  if (frame == nullptr) {
    PyErr_Clear();
    PyErr_SetRaisedException(exception);
    return;
  }
  PyErr_SetRaisedException(exception);
  PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame));
  Py_DECREF(frame);
}

PyObject* origin_of_caller(int depth) noexcept {
  return guard<PyObject*>(nullptr, [depth] {
    Object entries = Object::checked(PyList_New(0));
    Object frame = Object::borrow(reinterpret_cast<PyObject*>(PyEval_GetFrame()));
    for (int i = 0; frame && i < depth; ++i) {
      auto* f = reinterpret_cast<PyFrameObject*>(frame.get());
      Object code = Object::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(f)));
      Object file = Object::checked(PyObject_GetAttrString(code.get(), "co_filename"));
      Object name = Object::checked(PyObject_GetAttrString(code.get(), "co_name"));
      Object entry = Object::checked(
          Py_BuildValue("(OiO)", file.get(), PyFrame_GetLineNumber(f), name.get()));
      check(PyList_Append(entries.get(), entry.get()));
      frame = Object::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(f)));
    }
    return PyList_AsTuple(entries.get());
  });
}

}  // namespace nivra
