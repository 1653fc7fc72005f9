// Process-wide state of nivra.asyncio.connection: interned names, the
// bindings made at load, and the lookup of module globals at each use.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/response_api.hpp"
#include "runtime/object.hpp"

#define NIVRA_CONNECTION_NAMES(X)                                                              \
  X(host) X(port) X(password) X(socket_keepalive) X(socket_keepalive_options)                 \
  X(socket_recv_size) X(parser) X(reader) X(writer) X(next_response) X(replies_owed) X(pid)    \
  X(os) X(getpid) X(asyncio) X(socket) X(encode_command) X(is_connected) X(write) X(drain)     \
  X(read) X(feed) X(get) X(clear) X(wait_for) X(CancelledError) X(TimeoutError)               \
  X(ConnectionError) X(open_connection) X(transport) X(get_extra_info) X(setsockopt)          \
  X(IPPROTO_TCP) X(TCP_NODELAY) X(SOL_SOCKET) X(SO_REUSEADDR) X(items) X(send_command)        \
  X(read_response) X(read_from_socket) X(connect) X(disconnect) X(in_use) X(close)            \
  X(wait_closed) X(is_running) X(create_task) X(run_until_complete)         \
  X(__name__) X(threading) X(chain) X(List) X(Lock) X(max_connections) X(connection_kwargs)   \
  X(fork_lock) X(created_connections) X(available_connections) X(in_use_connections) X(lock)  \
  X(reset) X(checkpid) X(owns_connection) X(make_connection) X(release) X(get_connection)     \
  X(gather) X(acquire) X(copy) X(append) X(pop) X(remove) X(add) X(discard) X(Connection)     \
  X(timeout) X(StreamReader) X(_buffer) X(_eof) X(_exception) X(__aenter__) X(__aexit__) X(return_exceptions) \
  X(SO_KEEPALIVE) X(get_running_loop) X(opened_on) X(exception) X(abort) X(is_closed)            \
  X(run_coroutine_threadsafe)

namespace nivra::connection {

struct Names {
#define NIVRA_DECLARE_NAME(name) PyObject* name = nullptr;
  NIVRA_CONNECTION_NAMES(NIVRA_DECLARE_NAME)
#undef NIVRA_DECLARE_NAME
  PyObject* socket_text = nullptr;  // "socket", the argument of get_extra_info
  PyObject* auth = nullptr;         // "auth"
  PyObject* ok = nullptr;           // b"ok"
  PyObject* host_port = nullptr;    // ("host", "port"), keywords of open_connection
};

struct State {
  PyObject* module_dict = nullptr;   // the module's namespace
  PyObject* builtins = nullptr;      // the namespace of module builtins
  PyObject* runtime_error = nullptr;  // builtins bound at load
  PyObject* os_error = nullptr;
  PyObject* reader_type = nullptr;    // nivra.core.parser.Reader, bound at load
  response::WrapResponse wrap_response = nullptr;
  // Streams a forked child must neither close nor let be collected: kept
  // here for the life of the process, out of reach of any module attribute.
  PyObject* parked_streams = nullptr;
  Names names;
};

// Everything here lives for the life of the process.
extern State g_state;
inline const Names& names() noexcept { return g_state.names; }

void init_names();

// A module global looked up now: the module namespace first, then builtins.
Object global(PyObject* name);

}  // namespace nivra::connection
