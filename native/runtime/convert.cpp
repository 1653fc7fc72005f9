// Conversions of call arguments.
#include "runtime/convert.hpp"

#include <climits>

#include "runtime/error.hpp"
#include "runtime/object.hpp"

namespace nivra {

int as_int32(PyObject* value) {
  Object converted;
  if (!PyLong_Check(value)) {
    PyNumberMethods* number = Py_TYPE(value)->tp_as_number;
    if (number == nullptr || number->nb_int == nullptr) {
      PyErr_SetString(PyExc_TypeError, "an integer is required");
      throw_pending();
    }
    converted = Object::checked(number->nb_int(value));
    if (!PyLong_Check(converted.get())) {
      PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                   Py_TYPE(converted.get())->tp_name);
      throw_pending();
    }
    value = converted.get();
  }
  int overflow = 0;
  long result = PyLong_AsLongAndOverflow(value, &overflow);
  if (result == -1 && PyErr_Occurred()) throw_pending();
  if (overflow > 0 || result > INT_MAX) {
    PyErr_SetString(PyExc_OverflowError, "signed integer is greater than maximum");
    throw_pending();
  }
  if (overflow < 0 || result < INT_MIN) {
    PyErr_SetString(PyExc_OverflowError, "signed integer is less than minimum");
    throw_pending();
  }
  return static_cast<int>(result);
}

}  // namespace nivra
