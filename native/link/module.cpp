// nivra._link: the load sequence (the reader type and ProtocolError of
// nivra.core.parser, the interned names, the LinkCore type) and configure(),
// by which nivra.link names the pipeline type whose entries it converts.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "link/command_queue.hpp"
#include "link/convert.hpp"
#include "link/link_core.hpp"
#include "link/fast_command.hpp"
#include "link/reply_skip.hpp"
#include "runtime/module_load.hpp"
#include "runtime/object.hpp"
#include "runtime/strings.hpp"

namespace nivra::link {

namespace {

// Checks the layout before anything is stored: Reader must be a type whose instances are at least
// kReaderInstanceSize bytes, and its type dict must hold a capsule under kNativeMethodsKey with
// the name kReaderMethodsCapsule. Either failure raises ImportError, and g_state keeps its earlier
// values.
void bind_parser() {
  Object module = Object::checked(PyImport_ImportModule("nivra.core.parser"));
  Object reader = Object::checked(PyObject_GetAttrString(module.get(), "Reader"));
  if (!PyType_Check(reader.get()) ||
      reinterpret_cast<PyTypeObject*>(reader.get())->tp_basicsize <
          static_cast<Py_ssize_t>(parser::kReaderInstanceSize)) {
    PyErr_SetString(PyExc_ImportError, "nivra.core.parser.Reader does not have the expected layout");
    throw_pending();
  }
  PyObject* capsule = PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(reader.get())->tp_dict,
                                           parser::kNativeMethodsKey);
  // PyCapsule_GetPointer sets its own error when the capsule's name differs, so PyErr_Clear drops
  // it and the ImportError below is the only error raised.
  if (capsule == nullptr || PyCapsule_GetPointer(capsule, parser::kReaderMethodsCapsule) == nullptr) {
    PyErr_Clear();
    PyErr_SetString(PyExc_ImportError, "nivra.core.parser.Reader does not export its native methods");
    throw_pending();
  }
  Object error = Object::checked(PyObject_GetAttrString(module.get(), "ProtocolError"));
  // The reader type and ProtocolError are stored only after every check has passed. Py_XSETREF
  // releases any value left by an earlier load.
  Py_XSETREF(g_state.reader_type, reinterpret_cast<PyTypeObject*>(reader.release()));
  Py_XSETREF(g_state.protocol_error, error.release());
}

void bind_asyncio() {
  Object module = Object::checked(PyImport_ImportModule("asyncio"));
  // on_loop falls back to this function's result when the loop records no thread, and compares it
  // with the connection's loop by identity.
  Object function = Object::checked(PyObject_GetAttrString(module.get(), "_get_running_loop"));
  Py_XSETREF(g_state.get_running_loop, function.release());
}

void intern_names() {
  const struct {
    PyObject*& slot;
    const char* text;
  } names[] = {
      {g_state.done, "done"},
      {g_state.set_result, "set_result"},
      {g_state.set_exception, "set_exception"},
      {g_state.append, "append"},
      {g_state.popleft, "popleft"},
      {g_state.write, "write"},
      {g_state.call_soon, "call_soon"},
      {g_state.create_future, "create_future"},
      {g_state.flush, "flush"},
      {g_state.thread_id, "_thread_id"},
      {g_state.received, "_received"},
      {g_state.drain, "_drain"},
      {g_state.stray, "_stray"},
      {g_state.malformed, "_malformed"},
      {g_state.refill, "_refill"},
      {g_state.idle, "_idle"},
      {g_state.hold, "_hold"},
      {g_state.needs_check, "_needs_check"},
      {g_state.call_checked, "_call_checked"},
      {g_state.wrote_alone, "_wrote_alone"},
  };
  // Each row binds a g_state slot by reference to its text, so the loop fills the slots in place.
  for (const auto& name : names) intern_once(name.slot, name.text);
  // The null checks keep the objects of an earlier load. loop_keyword is the kwnames tuple
  // ("loop",) that new_future passes with no positional arguments, so the loop arrives as the
  // loop= keyword.
  if (g_state.loop_keyword == nullptr) {
    Object name = Object::checked(PyUnicode_InternFromString("loop"));
    g_state.loop_keyword = Object::checked(PyTuple_Pack(1, name.get())).release();
  }
  // zero and zero_time fill the last two of the six fields of each entry that fast_request builds.
  if (g_state.zero == nullptr) g_state.zero = Object::checked(PyLong_FromLong(0)).release();
  if (g_state.zero_time == nullptr) g_state.zero_time = Object::checked(PyFloat_FromDouble(0.0)).release();
}

// configure(batch_type): entries whose converter is a batch_type are
// pipelines, whose replies the Python subclass takes.
PyObject* configure(PyObject*, PyObject* batch_type) noexcept {
  // drain matches a converter's exact type against batch_type by identity, so an instance of a
  // subclass is not taken as a pipeline.
  if (!PyType_Check(batch_type)) {
    PyErr_SetString(PyExc_TypeError, "configure() takes the pipeline type");
    return nullptr;
  }
  Py_XSETREF(g_state.batch_type, reinterpret_cast<PyTypeObject*>(Py_NewRef(batch_type)));
  Py_RETURN_NONE;
}

// set_observed(flag): telemetry is on (every request goes through the
// client's own path, where it is observed) or off.
PyObject* set_observed(PyObject*, PyObject* flag) noexcept {
  // PyObject_IsTrue returns -1 when the flag's truth test raises, and that error propagates.
  const int on = PyObject_IsTrue(flag);
  if (on < 0) return nullptr;
  g_state.observed = on != 0;
  Py_RETURN_NONE;
}

PyMethodDef g_functions[] = {
    {"set_observed", reinterpret_cast<PyCFunction>(set_observed), METH_O,
     "set_observed(flag): whether telemetry observes the requests."},
    {"configure", reinterpret_cast<PyCFunction>(configure), METH_O,
     "configure(batch_type): name the type of a pipeline's converter."},
    {"skip_replies", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(skip_replies)), METH_FASTCALL,
     "skip_replies(reader, reply, limit): take up to limit complete replies equal to reply's framed bytes; how many."},
    {nullptr, nullptr, 0, nullptr},
};

void load(PyObject* module) {
  // bind_parser runs first, so a missing or mismatched parser fails the import before any type or
  // function is added to the module.
  bind_parser();
  intern_names();
  make_link_core_type(module);
  make_convert_type(module);
  make_command_queue_type(module);
  make_fast_command_type(module);
  bind_asyncio();
  check(PyModule_AddFunctions(module, g_functions));
}

}  // namespace

}  // namespace nivra::link

namespace {
void load_link(PyObject* module) { nivra::link::load(module); }
}  // namespace

NIVRA_DEFINE_MODULE(_link, load_link)
