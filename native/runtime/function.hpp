// Native functions that behave like functions written in Python: looked up
// on a class they are the function itself, on an instance a bound method;
// they carry __name__, __qualname__, __module__, __defaults__,
// __annotations__, a __dict__, and a None __doc__. Calls go through
// vectorcall and bind their arguments with a Signature.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "runtime/arguments.hpp"
#include "runtime/code_site.hpp"
#include "runtime/coroutine.hpp"
#include "runtime/object.hpp"

namespace nivra {

struct FunctionObject;

// Runs a call once the arguments are bound (borrowed, in parameter order);
// extra_keywords is the dict of collected keywords, or NULL. Returns a new
// reference; throws PythonError.
using FunctionImpl = PyObject* (*)(FunctionObject* function, PyObject* const* args,
                                   PyObject* extra_keywords);

struct FunctionSpec {
  const char* name;
  Signature* signature;
  FunctionImpl impl;
  const char* text_signature;  // for inspect.signature, e.g. "($self, /, wait)"; may be NULL
  // Where the function shows in tracebacks; made by make_function.
  mutable CodeSite site{};
};

struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  const FunctionSpec* spec;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* annotations;
  PyObject* dict;
};

void ready_function_type();

// A new function; qualname is e.g. "Connection.connect".
Object make_function(const FunctionSpec& spec, PyObject* qualname, PyObject* module_name,
                     Object annotations);

// For coroutine methods: a new coroutine object named after the function,
// running start when awaited, with the given arguments kept by it.
inline PyObject* start_coroutine(FunctionObject* function, BodyStart start, PyObject* const* args,
                                 Py_ssize_t nargs) {
  return make_coroutine(function->name, function->qualname, start, args, nargs, &function->spec->site)
      .release();
}

// The FunctionImpl of a coroutine method that checks nothing beyond its
// binding: every bound argument goes to the body as it is.
template <BodyStart Start>
PyObject* coroutine_impl(FunctionObject* function, PyObject* const* args, PyObject*) {
  return start_coroutine(function, Start, args, function->spec->signature->size());
}

}  // namespace nivra
