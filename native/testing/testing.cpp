// nivra._testing: small native coroutine functions that let the tests drive
// the coroutine and function machinery directly, side by side with
// equivalent `async def` functions.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "runtime/arguments.hpp"
#include "runtime/coroutine.hpp"
#include "runtime/error.hpp"
#include "runtime/function.hpp"
#include "runtime/module_load.hpp"
#include "runtime/object.hpp"

namespace {

using nivra::await;
using nivra::Body;
using nivra::CoroutineObject;
using nivra::Object;


// Appends text to a list when it goes out of scope: shows that clean-up ran.
class LogOnExit {
 public:
  LogOnExit(PyObject* log, const char* text) noexcept : log_(log), text_(text) {}
  ~LogOnExit() { append(log_, text_); }
  static void append(PyObject* log, const char* text) noexcept {
    PyObject* item = PyUnicode_FromString(text);
    if (item == nullptr || PyList_Append(log, item) < 0) PyErr_WriteUnraisable(log);
    Py_XDECREF(item);
  }

 private:
  PyObject* log_;
  const char* text_;
};

// await_value(awaitable): awaits it and returns its result.
Body await_value_body(CoroutineObject& co) { co_return co_await await(Object::borrow(co.arg(0))); }

// await_both(first, second): awaits both in turn; returns (r1, r2).
Body await_both_body(CoroutineObject& co) {
  co.keep(0, co_await await(Object::borrow(co.arg(0))));
  Object second = co_await await(Object::borrow(co.arg(1)));
  Object first = co.take(0);
  co_return Object::checked(PyTuple_Pack(2, first.get(), second.get()));
}

// guarded(awaitable, log): awaits it; logs "caught <Name>" for errors derived
// from Exception (then re-raises) and "cleanup" whenever the body ends.
Body guarded_body(CoroutineObject& co) {
  LogOnExit cleanup(co.arg(1), "cleanup");
  try {
    co_return co_await await(Object::borrow(co.arg(0)));
  } catch (nivra::PythonError& error) {
    if (error.matches(PyExc_Exception)) LogOnExit::append(co.arg(1), "caught");
    throw;
  }
}

// returns(value): finishes at once with value.
Body returns_body(CoroutineObject& co) { co_return Object::borrow(co.arg(0)); }

// raises_stop(): a StopIteration escaping a body.
Body raises_stop_body(CoroutineObject&) {
  PyErr_SetString(PyExc_StopIteration, "escaped");
  nivra::throw_pending();
  co_return Object();
}

// ignores_exit(awaitable): keeps awaiting after GeneratorExit.
Body ignores_exit_body(CoroutineObject& co) {
  bool caught = false;
  try {
    co_await await(Object::borrow(co.arg(0)));
  } catch (nivra::PythonError&) {
    caught = true;
  }
  if (caught) co_await await(Object::borrow(co.arg(0)));
  co_return Object::none();
}

// holds_across_await(awaitable): keeps a reference in its C++ frame while it
// awaits, which a build with the frame check must stop.
Body holds_across_await_body(CoroutineObject& co) {
  Object kept = Object::borrow(co.arg(0));
  co_await await(Object::borrow(co.arg(0)));
  co_return kept;
}

// returns_on_exit(awaitable, value): awaits it; closed meanwhile, returns value.
Body returns_on_exit_body(CoroutineObject& co) {
  try {
    co_return co_await await(Object::borrow(co.arg(0)));
  } catch (nivra::PythonError& error) {
    if (!error.matches(PyExc_GeneratorExit)) throw;
  }
  co_return Object::borrow(co.arg(1));
}

PyObject* self_impl(nivra::FunctionObject*, PyObject* const* args, PyObject*) {
  return Py_NewRef(args[0]);
}

PyObject* identity_impl(nivra::FunctionObject*, PyObject* const* args, PyObject* extra) {
  return PyTuple_Pack(3, args[0], args[1], extra != nullptr ? extra : Py_None);
}

// describe_error(exception) -> what() of a PythonError holding it.
PyObject* describe_error_impl(nivra::FunctionObject*, PyObject* const* args, PyObject*) {
  if (!PyExceptionInstance_Check(args[0])) {
    PyErr_SetString(PyExc_TypeError, "describe_error() takes an exception instance");
    return nullptr;
  }
  nivra::PythonError error = nivra::PythonError::from_value(args[0]);
  return PyUnicode_FromString(error.what());
}

nivra::Signature g_await_value{"await_value", {"awaitable"}, 1};
nivra::Signature g_await_both{"await_both", {"first", "second"}, 2};
nivra::Signature g_guarded{"guarded", {"awaitable", "log"}, 2};
nivra::Signature g_returns{"returns", {"value"}, 1};
nivra::Signature g_raises_stop{"raises_stop", {}, 0};
nivra::Signature g_ignores_exit{"ignores_exit", {"awaitable"}, 1};
nivra::Signature g_holds_across_await{"holds_across_await", {"awaitable"}, 1};
nivra::Signature g_returns_on_exit{"returns_on_exit", {"awaitable", "value"}, 2};
nivra::Signature g_describe_error{"describe_error", {"exception"}, 1};
nivra::Signature g_pair{"pair", {"self", "other"}, 1, true};

const nivra::FunctionSpec g_specs[] = {
    {"await_value", &g_await_value, nivra::coroutine_impl<await_value_body>, "(awaitable)"},
    {"await_both", &g_await_both, nivra::coroutine_impl<await_both_body>, "(first, second)"},
    {"guarded", &g_guarded, nivra::coroutine_impl<guarded_body>, "(awaitable, log)"},
    {"returns", &g_returns, nivra::coroutine_impl<returns_body>, "(value)"},
    {"raises_stop", &g_raises_stop, nivra::coroutine_impl<raises_stop_body>, "()"},
    {"ignores_exit", &g_ignores_exit, nivra::coroutine_impl<ignores_exit_body>, "(awaitable)"},
    {"holds_across_await", &g_holds_across_await, nivra::coroutine_impl<holds_across_await_body>,
     "(awaitable)"},
    {"returns_on_exit", &g_returns_on_exit, nivra::coroutine_impl<returns_on_exit_body>,
     "(awaitable, value)"},
    // only_self(self) -> self: the shared self-only signature
    {"only_self", &nivra::self_only_signature, self_impl, "(self)"},
    {"describe_error", &g_describe_error, describe_error_impl, "(exception)"},
    // pair(self, other=None, **extra) -> (self, other, extra): binding checks
    {"pair", &g_pair, identity_impl, "(self, other=None, **extra)"},
};

void load(PyObject* module) {
  nivra::ready_coroutine_types();
  nivra::ready_function_type();
  g_pair.set_defaults(Object::checked(PyTuple_Pack(1, Py_None)).release());
  Object module_name = Object::checked(PyUnicode_FromString("nivra._testing"));
  for (const nivra::FunctionSpec& spec : g_specs) {
    Object qualname = Object::checked(PyUnicode_FromString(spec.name));
    Object function = nivra::make_function(spec, qualname.get(), module_name.get(), Object());
    nivra::check(PyModule_AddObjectRef(module, spec.name, function.get()));
  }
  nivra::check(PyModule_AddObjectRef(module, "FRAME_CHECK",
                                     nivra::frame_check::kEnabled ? Py_True : Py_False));
  nivra::check(PyModule_AddObjectRef(module, "coroutine_type",
                                     reinterpret_cast<PyObject*>(nivra::coroutine_type())));
}

}  // namespace

NIVRA_DEFINE_MODULE(_testing, load)
