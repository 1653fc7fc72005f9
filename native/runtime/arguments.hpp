// Argument binding for vectorcall entry points, driven by a parameter table,
// with the interpreter-style messages for wrong counts and bad keywords, and
// the exact-type check for typed parameters.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <initializer_list>

namespace nivra {

class Signature {
 public:
  static constexpr Py_ssize_t kMaxParameters = 8;

  // function_name appears in messages; names are the parameters in order
  // (self included for methods); the first `required` have no default.
  // collects_keywords: unknown keywords go to a dict instead of failing.
  // Made at compile time: more than kMaxParameters names, or more required
  // than names, do not compile.
  consteval Signature(const char* function_name, std::initializer_list<const char*> names,
                      Py_ssize_t required, bool collects_keywords = false)
      : function_name_(function_name),
        count_(static_cast<Py_ssize_t>(names.size())),
        required_(required),
        collects_keywords_(collects_keywords) {
    if (names.size() > static_cast<std::size_t>(kMaxParameters))
      throw "a Signature takes at most kMaxParameters parameters";
    if (required < 0 || required > count_) throw "a Signature requires more parameters than it has";
    Py_ssize_t i = 0;
    for (const char* name : names) names_[i++] = name;
  }
  Signature(const Signature&) = delete;
  Signature& operator=(const Signature&) = delete;

  // Interns the parameter names; call once at module load. Throws PythonError.
  void prepare();
  // Default values for the parameters after the required ones, as a tuple
  // (stolen, kept for the process lifetime). Throws PythonError on a count mismatch.
  void set_defaults(PyObject* defaults);

  const char* function_name() const noexcept { return function_name_; }
  Py_ssize_t size() const noexcept { return count_; }
  Py_ssize_t required() const noexcept { return required_; }
  bool collects_keywords() const noexcept { return collects_keywords_; }
  // The defaults tuple (borrowed), or NULL when the function has none.
  PyObject* defaults() const noexcept { return defaults_; }
  // Interned parameter name (borrowed).
  PyObject* name(Py_ssize_t index) const noexcept { return interned_[index]; }

  // Fills out[0..size()) with borrowed references: positional arguments,
  // then keywords, then defaults. Unknown keywords go to extra_keywords
  // (a dict) when the signature collects them. Throws PythonError.
  void bind(PyObject* const* args, size_t nargsf, PyObject* kwnames, PyObject** out,
            PyObject* extra_keywords = nullptr) const {
    bind_as(function_name_, args, nargsf, kwnames, out, extra_keywords);
  }
  // The same, with messages naming function_name: for a signature shared by
  // several functions.
  void bind_as(const char* function_name, PyObject* const* args, size_t nargsf, PyObject* kwnames,
               PyObject** out, PyObject* extra_keywords = nullptr) const;

 private:
  [[noreturn]] void raise_count(const char* function_name, Py_ssize_t given) const;
  PyObject* find_keyword(PyObject* kwnames, PyObject* const* kwvalues, Py_ssize_t index) const;
  void check_keywords(const char* function_name, PyObject* kwnames, PyObject* const* kwvalues,
                      Py_ssize_t nargs, PyObject** out, PyObject* extra_keywords) const;

  const char* function_name_;
  const char* names_[kMaxParameters] = {};
  PyObject* interned_[kMaxParameters] = {};  // process lifetime
  PyObject* defaults_ = nullptr;             // process lifetime
  Py_ssize_t count_;
  Py_ssize_t required_;
  bool collects_keywords_;
};

// The signature of every method that takes `self` alone, for them all to
// share: a native function names itself in the messages ("connect() takes
// exactly 1 positional argument (2 given)").
inline constinit Signature self_only_signature{"method", {"self"}, 1};

// Refuses anything but an instance of exactly `type` or None:
// "Argument '<parameter>' has incorrect type (expected <type>, got <type>)".
void require_exact_or_none(PyObject* value, PyTypeObject* type, const char* parameter);

}  // namespace nivra
