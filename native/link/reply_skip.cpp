// skip_replies(reader, reply, limit): a pipeline of sets is answered by as
// many [ok] replies, byte for byte the same. Where the reader stands between
// replies, this consumes up to `limit` complete replies equal to `reply` (its
// framed bytes) and returns how many, without making a list and a bytes
// object for each. It stops at anything else (another reply, a partial one,
// a malformed stream), which the reader's get() then takes as usual.
#include "link/reply_skip.hpp"

#include "link/link_core.hpp"

namespace nivra::link {

PyObject* skip_replies(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "skip_replies takes reader, reply and limit");
    return nullptr;
  }
  PyObject* reader = args[0];
  PyObject* reply = args[1];
  if (Py_TYPE(reader) != g_state.reader_type) {
    PyErr_Format(PyExc_TypeError, "skip_replies needs a Reader, not %.100s", Py_TYPE(reader)->tp_name);
    return nullptr;
  }
  if (!PyBytes_CheckExact(reply)) {
    PyErr_Format(PyExc_TypeError, "a reply's framed bytes are bytes, not %.100s", Py_TYPE(reply)->tp_name);
    return nullptr;
  }
  const Py_ssize_t limit = PyLong_AsSsize_t(args[2]);
  if (limit == -1 && PyErr_Occurred()) return nullptr;
  if (limit <= 0) return PyLong_FromLong(0);
  auto* native = reinterpret_cast<parser::ReaderObject*>(reader);
  const Py_ssize_t count = native->methods->skip(native, PyBytes_AS_STRING(reply),
                                                 static_cast<size_t>(PyBytes_GET_SIZE(reply)), limit);
  return PyLong_FromSsize_t(count);
}

}  // namespace nivra::link
