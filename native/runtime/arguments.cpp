// Signature: binding vectorcall arguments to a parameter table.
#include "runtime/arguments.hpp"

#include "runtime/error.hpp"
#include "runtime/strings.hpp"

namespace nivra {

void Signature::prepare() {
  for (Py_ssize_t i = 0; i < count_; ++i) intern_once(interned_[i], names_[i]);
}

void Signature::set_defaults(PyObject* defaults) {
  if (!PyTuple_CheckExact(defaults) || PyTuple_GET_SIZE(defaults) != count_ - required_) {
    Py_DECREF(defaults);
    PyErr_Format(PyExc_SystemError, "%s(): defaults do not match the parameter list",
                 function_name_);
    throw_pending();
  }
  Py_XSETREF(defaults_, defaults);
}

void Signature::raise_count(const char* function_name, Py_ssize_t given) const {
  const bool exact = required_ == count_;
  const Py_ssize_t expected = given < required_ ? required_ : count_;
  const char* bound = exact ? "exactly" : given < required_ ? "at least" : "at most";
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               function_name, bound, expected, expected == 1 ? "" : "s", given);
  throw_pending();
}

// The value passed for parameter `index` by keyword, or NULL.
PyObject* Signature::find_keyword(PyObject* kwnames, PyObject* const* kwvalues,
                                  Py_ssize_t index) const {
  PyObject* name = interned_[index];
  const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
  // Keyword names from call sites are interned: identity almost always decides.
  for (Py_ssize_t k = 0; k < n; ++k) {
    if (PyTuple_GET_ITEM(kwnames, k) == name) return kwvalues[k];
  }
  for (Py_ssize_t k = 0; k < n; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    if (PyUnicode_CheckExact(key) && PyUnicode_Compare(key, name) == 0) return kwvalues[k];
  }
  return nullptr;
}

// Second pass over the keywords, run only when some were not consumed:
// reports the first one that names no free parameter, or collects it.
void Signature::check_keywords(const char* function_name, PyObject* kwnames,
                               PyObject* const* kwvalues, Py_ssize_t nargs, PyObject** out,
                               PyObject* extra_keywords) const {
  const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < n; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function_name);
      throw_pending();
    }
    Py_ssize_t index = -1;
    for (Py_ssize_t i = 0; i < count_ && index < 0; ++i) {
      if (key == interned_[i]) index = i;
    }
    for (Py_ssize_t i = 0; i < count_ && index < 0; ++i) {
      if (PyUnicode_Compare(key, interned_[i]) == 0) index = i;
    }
    if (index >= nargs) {
      out[index] = kwvalues[k];
      continue;
    }
    if (index >= 0) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                   function_name, key);
      throw_pending();
    }
    if (extra_keywords == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                   function_name, key);
      throw_pending();
    }
    if (PyDict_SetItem(extra_keywords, key, kwvalues[k]) < 0) throw_pending();
  }
}

void Signature::bind_as(const char* function_name, PyObject* const* args, size_t nargsf,
                        PyObject* kwnames, PyObject** out, PyObject* extra_keywords) const {
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (nargs > count_) raise_count(function_name, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];

  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  if (nkw == 0) {
    if (nargs < required_) raise_count(function_name, nargs);
    for (Py_ssize_t i = nargs; i < count_; ++i)
      out[i] = PyTuple_GET_ITEM(defaults_, i - required_);
    return;
  }

  PyObject* const* kwvalues = args + nargs;
  Py_ssize_t unconsumed = nkw;
  for (Py_ssize_t i = nargs; i < count_; ++i) {
    PyObject* value = unconsumed > 0 ? find_keyword(kwnames, kwvalues, i) : nullptr;
    if (value != nullptr) {
      out[i] = value;
      --unconsumed;
    } else if (i < required_) {
      // Named after the first missing parameter: that many were supplied in order.
      raise_count(function_name, i);
    } else {
      out[i] = PyTuple_GET_ITEM(defaults_, i - required_);
    }
  }
  if (unconsumed > 0) {
    check_keywords(function_name, kwnames, kwvalues, nargs, out,
                   collects_keywords_ ? extra_keywords : nullptr);
  }
}

void require_exact_or_none(PyObject* value, PyTypeObject* type, const char* parameter) {
  if (Py_IS_TYPE(value, type) || value == Py_None) return;
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
               parameter, type->tp_name, Py_TYPE(value)->tp_name);
  throw_pending();
}

}  // namespace nivra
