// Conversions of call arguments.
#include "runtime/convert.hpp"

#include <climits>

#include "runtime/error.hpp"
#include "runtime/object.hpp"

namespace nivra {

int as_int32(PyObject* value) {
  Object converted;
  if (!PyLong_Check(value)) {
    // Only what is an integer (__index__): truncating a float, or calling a
    // lossy __int__, would quietly connect to another port or read in
    // another size than the one asked for.
    PyNumberMethods* number = Py_TYPE(value)->tp_as_number;
    if (number == nullptr || number->nb_index == nullptr) {
      PyErr_SetString(PyExc_TypeError, "an integer is required");
      throw_pending();
    }
    converted = Object::checked(PyNumber_Index(value));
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
