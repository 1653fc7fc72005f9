// Where a native function shows up in tracebacks and stack listings, as in
// compiled extensions: a code object named after the function's qualified
// name, in a file named after its module ("nivra/asyncio/connection"; no
// source path of ours), made once per process. Only failures and
// introspection use it: a call that succeeds never touches it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace nivra {

class CodeSite {
 public:
  constexpr CodeSite() noexcept = default;
  CodeSite(const CodeSite&) = delete;
  CodeSite& operator=(const CodeSite&) = delete;

  // Makes the code object, unless it exists already (a module loaded again
  // keeps the first). Throws PythonError.
  void prepare(PyObject* qualname, PyObject* module_name);

  // The code object (borrowed), or NULL before prepare().
  PyObject* code() const noexcept { return code_; }
  // A frame object standing for a call of the function, not linked to any
  // other frame (new reference; NULL with an error set).
  PyObject* new_frame() const noexcept;
  // Adds an entry for the function at the head of the traceback of the
  // pending exception, as a frame the exception passes through does. If
  // that fails the exception stays as it was.
  void add_to_traceback() const noexcept;

 private:
  PyObject* code_ = nullptr;     // process lifetime
  PyObject* globals_ = nullptr;  // process lifetime: {"__name__": module name}
};

// The creating frames of a coroutine, innermost first, as cr_origin lists
// them: ((filename, line, function name), ...), at most `depth` of them
// (new reference; NULL with an error set).
PyObject* origin_of_caller(int depth) noexcept;

}  // namespace nivra
