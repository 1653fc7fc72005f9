// The annotations the method tables of Connection and ConnectionPool give
// (MethodEntry::return_annotation): each a new reference.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "runtime/object.hpp"

namespace nivra::connection {

inline Object annotation_none() { return Object::none(); }
inline Object annotation_bool() { return Object::borrow(reinterpret_cast<PyObject*>(&PyBool_Type)); }
// The text "unicode", as the class namespace has it.
inline Object annotation_unicode() { return Object::checked(PyUnicode_FromString("unicode")); }

}  // namespace nivra::connection
