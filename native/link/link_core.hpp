// nivra._link: the native half of a Client's connection (the LinkCore type).
//
// A connection's hot path lives here: taking a request (its entry goes into
// the first-in first-out queue, its packet is written at once or into the
// output of the loop turn) and handing each complete reply to the oldest
// entry. Everything else (connecting, the password check, health checks,
// pipelines, deadlines, failures, statistics) is the Python subclass's
// (nivra.link.Link), which this type calls by method name at the points
// where the common case ends; Python and native code share the state below,
// the Python side through member descriptors.
//
// An entry is the tuple (future, convert, packet, safe, attempts, issued).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/parser_layout.hpp"

namespace nivra::link {

struct LinkCore {
  PyObject_HEAD
  parser::ReaderObject* reader;  // owned; exactly nivra.core.parser.Reader
  PyObject* pending;             // deque of entries: written or in `out`, oldest first
  PyObject* backlog;             // deque of entries beyond max_pending, not yet in `out`
  PyObject* out;                 // list of the packets not yet written
  PyObject* batch;               // the pipeline entry whose replies are coming in, or None
  PyObject* preamble;            // None, or our own request heading the queue ("auth", "ping")
  PyObject* owner;               // a weak reference to the owner (the client)
  PyObject* keep;                // the owner while requests are in flight, or None
  PyObject* transport;           // None until connected, and once closed
  PyObject* loop;                // the event loop, set by the subclass
  PyObject* flush_method;        // self.flush, bound once (a cycle the collector sees)
  // Bound once, called without a lookup by name on the hot path.
  PyObject* pending_append;      // pending.append
  PyObject* pending_popleft;     // pending.popleft
  PyObject* create_future;       // loop.create_future, bound at the first request
  PyObject* future_class;        // or, set by the subclass: Future(loop=loop) made directly
  PyObject* call_soon;           // loop.call_soon, bound at the first flush scheduled
  // The methods of the futures' type, looked up once per type (see future_methods).
  PyObject* future_type;
  PyObject* future_done;
  PyObject* future_set_result;
  PyObject* future_set_exception;
  Py_ssize_t max_pending;
  // Counters, read by the client's stats().
  Py_ssize_t requests;  // new requests taken by request()
  Py_ssize_t answered;  // entries answered (the preamble included)
  Py_ssize_t discarded;
  Py_ssize_t writes;
  Py_ssize_t bytes_in;
  Py_ssize_t bytes_out;
  // Replies handed over by the last read: more than one, and the callers
  // they woke are likely to send again in the same loop turn (see queue()).
  Py_ssize_t last_read_replies;
  char heard;         // any byte received yet
  char flushing;      // a flush is scheduled, or requests are held back
  char on_idle;       // the subclass has work to do once nothing is pending
  char timed;         // command_timeout is set: a lone write is reported (_wrote_alone)
  char checks_health; // health_check_interval is set: a first request may need a check
  char loop_thread_id; // the loop tells its thread (loop._thread_id): see on_loop()
};

// Names and objects the module keeps for the process's lifetime.
struct State {
  PyTypeObject* reader_type = nullptr;
  PyObject* protocol_error = nullptr;
  PyTypeObject* batch_type = nullptr;  // set by configure(); entries converted in Python
  PyObject* zero = nullptr;            // entry fields of a new request: attempts 0,
  PyObject* zero_time = nullptr;       // issued 0.0
  // Interned method names.
  PyObject* done = nullptr;
  PyObject* set_result = nullptr;
  PyObject* set_exception = nullptr;
  PyObject* append = nullptr;
  PyObject* popleft = nullptr;
  PyObject* write = nullptr;
  PyObject* call_soon = nullptr;
  PyObject* create_future = nullptr;
  PyObject* flush = nullptr;
  PyObject* thread_id = nullptr;
  PyObject* get_running_loop = nullptr;  // asyncio._get_running_loop
  PyObject* loop_keyword = nullptr;      // ("loop",)
  bool observed = false;                 // telemetry is on: the client makes every request
  PyObject* received = nullptr;      // _received(data): the whole path, in Python
  PyObject* drain = nullptr;         // _drain(): the reply loop, in Python
  PyObject* stray = nullptr;         // _stray(): a reply nobody asked for
  PyObject* malformed = nullptr;     // _malformed(error)
  PyObject* refill = nullptr;        // _refill()
  PyObject* idle = nullptr;          // _idle()
  PyObject* hold = nullptr;          // _hold(entry, new)
  PyObject* call_checked = nullptr;  // the owner's _call_checked(packet, convert, safe)
  PyObject* needs_check = nullptr;   // _needs_check(): a first request waits for a health check
  PyObject* wrote_alone = nullptr;   // _wrote_alone(): a lone request was written
};

extern State g_state;

// The type (made at module load).
PyTypeObject* link_core_type() noexcept;
void make_link_core_type(PyObject* module);

// Methods, in the files that implement them (METH_FASTCALL or METH_O).
PyObject* data_received(PyObject* self, PyObject* data) noexcept;
PyObject* received_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept;
PyObject* submit(PyObject* self, PyObject* entry) noexcept;
PyObject* request(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept;
PyObject* call_for_owner(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept;

// The futures' methods, for Py_TYPE(future): looked up again only when
// the type changes. Throws PythonError.
void future_methods(LinkCore* core, PyObject* future);

inline LinkCore* as_core(PyObject* self) noexcept { return reinterpret_cast<LinkCore*>(self); }

inline bool is_none(PyObject* value) noexcept { return value == nullptr || value == Py_None; }

}  // namespace nivra::link
