// The LinkCore type: its fields, their member descriptors, creation and the
// collector's view of it. The behaviour is in link_receive.cpp and
// link_submit.cpp.
#include "link/link_core.hpp"

#include <cstddef>

#include "runtime/compat.hpp"
#include "runtime/object.hpp"

namespace nivra::link {

// The one State that the header declares extern. core_new reads reader_type, append and popleft
// from it, and future_methods reads the done, set_result and set_exception names.
State g_state;

namespace {

// Set by make_link_core_type and returned by link_core_type; NULL before then.
PyTypeObject* g_type = nullptr;

#if PY_VERSION_HEX < 0x030C0000
#ifndef Py_T_BOOL
// On Pythons older than 3.12, this maps the Py_T_BOOL spelling onto the older T_BOOL when it is
// not already defined.
#define Py_T_BOOL T_BOOL
#endif
#endif

// Object fields are never NULL while the object is in use (None stands for
// "not set"), so the members that raise AttributeError on NULL serve.
#define NIVRA_OBJECT(name, flags) {#name, Py_T_OBJECT_EX, offsetof(LinkCore, name), flags, nullptr}
// The counts are plain Py_ssize_t fields that Python code may also write.
#define NIVRA_COUNT(name) {#name, Py_T_PYSSIZET, offsetof(LinkCore, name), 0, nullptr}
// Reads the char field as a bool; Python writes must be True or False.
#define NIVRA_FLAG(name) {#name, Py_T_BOOL, offsetof(LinkCore, name), 0, nullptr}

// reader, pending, backlog and out are read-only because native code holds those very containers.
// The bound callables (flush_method, pending_append, pending_popleft, create_future, call_soon and
// the future_* cache) have no member, so Python can neither see nor replace them.
PyMemberDef g_members[] = {
    NIVRA_OBJECT(reader, Py_READONLY),
    NIVRA_OBJECT(pending, Py_READONLY),
    NIVRA_OBJECT(backlog, Py_READONLY),
    NIVRA_OBJECT(out, Py_READONLY),
    NIVRA_OBJECT(batch, 0),
    NIVRA_OBJECT(preamble, 0),
    NIVRA_OBJECT(owner, 0),
    NIVRA_OBJECT(keep, 0),
    NIVRA_OBJECT(transport, 0),
    NIVRA_OBJECT(loop, 0),
    NIVRA_OBJECT(future_class, 0),
    NIVRA_COUNT(max_pending),
    NIVRA_COUNT(requests),
    NIVRA_COUNT(answered),
    NIVRA_COUNT(discarded),
    NIVRA_COUNT(writes),
    NIVRA_COUNT(bytes_in),
    NIVRA_COUNT(bytes_out),
    NIVRA_COUNT(last_read_replies),
    NIVRA_FLAG(heard),
    NIVRA_FLAG(flushing),
    NIVRA_FLAG(on_idle),
    NIVRA_FLAG(timed),
    NIVRA_FLAG(checks_health),
    NIVRA_FLAG(loop_thread_id),
    {nullptr, 0, 0, 0, nullptr},
};

#undef NIVRA_OBJECT
#undef NIVRA_COUNT
#undef NIVRA_FLAG

// Failures leave the Python error set and raise through throw_pending or Object::checked;
// core_new's guard turns that into its nullptr result.
Object new_deque() {
  PyObject* collections = PyImport_ImportModule("collections");
  if (collections == nullptr) throw_pending();
  Object module = Object::steal(collections);
  Object deque = Object::checked(PyObject_GetAttrString(module.get(), "deque"));
  return Object::checked(PyObject_CallNoArgs(deque.get()));
}

// The reader, both deques and out are made before allocation, so a failure there releases them
// through Object and no partly built core exists. Every object field starts as None, so the
// members that raise on NULL never raise while the object is in use. max_pending starts at
// PY_SSIZE_T_MAX, which means no cap until the subclass sets one.
PyObject* core_new(PyTypeObject* type, PyObject*, PyObject*) noexcept {
  return guard<PyObject*>(nullptr, [&] {
    Object reader = Object::checked(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(g_state.reader_type)));
    Object pending = new_deque();
    Object backlog = new_deque();
    Object out = Object::checked(PyList_New(0));
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) throw_pending();
    LinkCore* core = as_core(self);
    core->reader = reinterpret_cast<parser::ReaderObject*>(reader.release());
    core->pending = pending.release();
    core->backlog = backlog.release();
    core->out = out.release();
    core->batch = Py_NewRef(Py_None);
    core->preamble = Py_NewRef(Py_None);
    core->owner = Py_NewRef(Py_None);
    core->keep = Py_NewRef(Py_None);
    core->transport = Py_NewRef(Py_None);
    core->loop = Py_NewRef(Py_None);
    core->future_class = Py_NewRef(Py_None);
    core->max_pending = PY_SSIZE_T_MAX;
    // If binding fails after tp_alloc, dropping self runs core_dealloc. Fields not yet set are
    // still NULL from allocation, and Py_CLEAR skips NULL.
    core->pending_append = PyObject_GetAttr(core->pending, g_state.append);
    if (core->pending_append == nullptr) {
      Py_DECREF(self);
      throw_pending();
    }
    core->pending_popleft = PyObject_GetAttr(core->pending, g_state.popleft);
    if (core->pending_popleft == nullptr) {
      Py_DECREF(self);
      throw_pending();
    }
    return self;
  });
}

// Visits every object field, bound methods included. flush_method is self.flush, a cycle back to
// this object that the collector must be able to see.
int core_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  LinkCore* core = as_core(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(reinterpret_cast<PyObject*>(core->reader));
  Py_VISIT(core->pending);
  Py_VISIT(core->backlog);
  Py_VISIT(core->out);
  Py_VISIT(core->batch);
  Py_VISIT(core->preamble);
  Py_VISIT(core->owner);
  Py_VISIT(core->keep);
  Py_VISIT(core->transport);
  Py_VISIT(core->loop);
  Py_VISIT(core->flush_method);
  Py_VISIT(core->pending_append);
  Py_VISIT(core->pending_popleft);
  Py_VISIT(core->create_future);
  Py_VISIT(core->future_class);
  Py_VISIT(core->call_soon);
  Py_VISIT(core->future_type);
  Py_VISIT(core->future_done);
  Py_VISIT(core->future_set_result);
  Py_VISIT(core->future_set_exception);
  return 0;
}

// Py_CLEAR tolerates NULL, so clearing works on a partly built core and when repeated.
int core_clear(PyObject* self) noexcept {
  LinkCore* core = as_core(self);
  Py_CLEAR(core->reader);
  Py_CLEAR(core->pending);
  Py_CLEAR(core->backlog);
  Py_CLEAR(core->out);
  Py_CLEAR(core->batch);
  Py_CLEAR(core->preamble);
  Py_CLEAR(core->owner);
  Py_CLEAR(core->keep);
  Py_CLEAR(core->transport);
  Py_CLEAR(core->loop);
  Py_CLEAR(core->flush_method);
  Py_CLEAR(core->pending_append);
  Py_CLEAR(core->pending_popleft);
  Py_CLEAR(core->create_future);
  Py_CLEAR(core->future_class);
  Py_CLEAR(core->call_soon);
  Py_CLEAR(core->future_type);
  Py_CLEAR(core->future_done);
  Py_CLEAR(core->future_set_result);
  Py_CLEAR(core->future_set_exception);
  return 0;
}

void core_dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  core_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// The fast-call entries are cast through void (*)() to fit the PyCFunction slot type.
PyMethodDef g_methods[] = {
    {"data_received", reinterpret_cast<PyCFunction>(data_received), METH_O,
     "Take bytes read from the stream and hand each complete reply to its caller."},
    {"_received_into", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(received_into)),
     METH_FASTCALL, "Like data_received, for the first nbytes of a buffer."},
    {"submit", reinterpret_cast<PyCFunction>(submit), METH_O, "Queue a new request (an entry)."},
    {"request", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(request)), METH_FASTCALL,
     "request(packet, convert, safe, owner): queue a new request; its future."},
    {"call", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call_for_owner)), METH_FASTCALL,
     "call(packet, convert, safe): a new request of the owner; its future. The owner makes it "
     "(_call_checked) when this connection cannot."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(core_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(core_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(core_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(core_clear)},
    {Py_tp_members, g_members},
    {Py_tp_methods, g_methods},
    {0, nullptr},
};

// Py_TPFLAGS_BASETYPE lets the Python subclass extend this type.
PyType_Spec g_spec = {
    "nivra._link.LinkCore",
    static_cast<int>(sizeof(LinkCore)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    g_slots,
};

}  // namespace

// Caches the unbound done, set_result and set_exception of the future's type, keyed by that type.
// While every future has the same class, only the first call performs the three lookups; a future
// of another type replaces the whole cache.
void future_methods(LinkCore* core, PyObject* future) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(future));
  if (core->future_type == type) return;
  // All three lookups finish before any field changes, so a failing lookup throws and leaves the
  // previous cache intact.
  Object done = Object::checked(PyObject_GetAttr(type, g_state.done));
  Object set_result = Object::checked(PyObject_GetAttr(type, g_state.set_result));
  Object set_exception = Object::checked(PyObject_GetAttr(type, g_state.set_exception));
  Py_XSETREF(core->future_done, done.release());
  Py_XSETREF(core->future_set_result, set_result.release());
  Py_XSETREF(core->future_set_exception, set_exception.release());
  // future_type is written last, so the early-return test only matches once all three methods are
  // stored.
  Py_XSETREF(core->future_type, Py_NewRef(type));
}

PyTypeObject* link_core_type() noexcept { return g_type; }

// Py_XSETREF releases any previously stored type if the module is set up again.
void make_link_core_type(PyObject* module) {
  Object type = Object::checked(PyType_FromModuleAndSpec(module, &g_spec, nullptr));
  check(PyModule_AddObjectRef(module, "LinkCore", type.get()));
  Py_XSETREF(g_type, reinterpret_cast<PyTypeObject*>(type.release()));
}

}  // namespace nivra::link
