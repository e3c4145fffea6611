// Arguments: matching a call's arguments to the parameters, converting each by its kind,
// and converting results back.
#include "bindings/kit.hpp"
#include "bindings/state.hpp"

#include <climits>
#include <stdexcept>
#include <string>

namespace lfe::py {

// ---- Matching --------------------------------------------------------------------------------

namespace {

// Always returns false, so callers can return its result directly. The count is reported as
// "exactly k"; for example, with k = 1 and 2 given, the message reads "takes exactly 1 positional
// argument (2 given)".
bool wrong_count(const Callable& c, Py_ssize_t given) {
  const Py_ssize_t k = static_cast<Py_ssize_t>(c.params.size());
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               c.name.c_str(), "exactly", k, k == 1 ? "" : "s", given);
  return false;
}

// The parameter named `key` among [from, to): by identity first, then by equality.
Py_ssize_t find_parameter(const Callable& c, PyObject* key, Py_ssize_t from, Py_ssize_t to) {
  // Keyword names are usually the same interned string objects, so the pointer pass normally finds
  // them. The equality pass covers equal strings that are distinct objects. Returns -1 when no
  // parameter in the range matches.
  for (Py_ssize_t i = from; i < to; ++i)
    if (c.py_params[i] == key) return i;
  for (Py_ssize_t i = from; i < to; ++i)
    if (PyUnicode_Compare(c.py_params[i], key) == 0) return i;
  return -1;
}

}  // namespace

// Lays out one borrowed pointer per parameter in values. values must hold k entries, all null on
// entry, because a null entry marks an unfilled parameter in the checks below. Keyword values
// follow the positional ones in args, in the order of kwnames.
bool match_arguments(const Callable& c, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, PyObject** values) {
  const Py_ssize_t k = static_cast<Py_ssize_t>(c.params.size());
  const Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
  // Without keywords, the positional count must equal k exactly. For example, k = 3 and nargs = 2
  // fails here with "(2 given)".
  if (nargs > k || (nkw == 0 && nargs != k)) return wrong_count(c, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = args[i];
  for (Py_ssize_t j = 0; j < nkw; ++j) {
    PyObject* key = PyTuple_GetItem(kwnames, j);
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", c.name.c_str());
      return false;
    }
    // The search starts after the positional parameters, because those are already filled.
    const Py_ssize_t i = find_parameter(c, key, nargs, k);
    if (i < 0 || values[i]) {
      // A name that matches a parameter already filled, whether by position or by an earlier
      // keyword, gets "multiple values". Any other unknown name gets "unexpected keyword
      // argument".
      if (i >= 0 || find_parameter(c, key, 0, nargs) >= 0)
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                     c.name.c_str(), key);
      else
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                     c.name.c_str(), key);
      return false;
    }
    values[i] = args[nargs + j];
  }
  // Any parameter still null is missing. i, the index of the first missing one, is reported as the
  // number given. For example, f(a, c=1) with k = 3 reports "(1 given)".
  for (Py_ssize_t i = 0; i < k; ++i)
    if (!values[i]) return wrong_count(c, i);
  return true;
}

// Converts a tuple-and-dict call into the same layout match_arguments reads: items holds the
// positional values and then the keyword values, borrowed. kwnames holds the keys in dict order,
// matching those values.
bool CallArguments::take(PyObject* args, PyObject* kwargs) {
  nargs = PyTuple_Size(args);
  const Py_ssize_t nkw = kwargs ? PyDict_Size(kwargs) : 0;
  items.resize(nargs + nkw);
  for (Py_ssize_t i = 0; i < nargs; ++i) items[i] = PyTuple_GetItem(args, i);
  // Returns before kwnames is created when there are no keywords.
  if (nkw == 0) return true;
  kwnames = Ref(PyTuple_New(nkw));
  if (!kwnames) return false;
  PyObject *key, *value;
  Py_ssize_t pos = 0, j = 0;
  while (PyDict_Next(kwargs, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) {
      PyErr_SetString(PyExc_TypeError, "keywords must be strings");
      return false;
    }
    // PyTuple_SetItem steals a reference, so the key gets a new reference of its own while the
    // dict keeps its own.
    PyTuple_SetItem(kwnames.get(), j, Py_NewRef(key));
    items[nargs + j++] = value;
  }
  return true;
}

namespace {

// An object of a type made by an initialisation that failed afterwards.
bool not_initialised() {
  // Always returns false. load_wrapper turns it into nullptr with the comma operator.
  PyErr_SetString(PyExc_RuntimeError, "load_flow_engine.ondrel is not initialised");
  return false;
}

}  // namespace

// ---- Conversions -----------------------------------------------------------------------------

bool Int::load(PyObject* o, int& out, const char*) {
  Ref number;
  if (!PyLong_Check(o)) {
    // PyNumber_Long would parse a str or bytes such as "12", so these are rejected first and text
    // is never taken as a number.
    if (PyUnicode_CheckExact(o) || PyBytes_CheckExact(o)) {
      PyErr_SetString(PyExc_TypeError, "an integer is required");
      return false;
    }
    // number keeps the converted int alive while o points at it.
    number = Ref(PyNumber_Long(o));  // int(o), with its checks of __int__'s result
    if (!number) return false;
    o = number.get();
  }
  const long value = PyLong_AsLong(o);
  // -1 is a valid value, so only a pending error marks a failure.
  if (value == -1 && PyErr_Occurred()) return false;
  // long can be wider than int. For example, 2**31 on a 64-bit long passes PyLong_AsLong but fails
  // here.
  if (value < INT_MIN || value > INT_MAX) {
    PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C long");
    return false;
  }
  out = static_cast<int>(value);
  return true;
}

bool Double::load(PyObject* o, double& out, const char*) {
  out = PyFloat_AsDouble(o);
  // -1.0 is a valid result, so only a pending error signals failure.
  return !(out == -1.0 && PyErr_Occurred());
}

bool DoubleComplex::load(PyObject* o, std::complex<double>& out, const char*) {
  const double real = PyComplex_RealAsDouble(o);
  // The parts are read one after the other; a failure on the real part returns before the
  // imaginary part is read.
  if (real == -1.0 && PyErr_Occurred()) return false;
  const double imag = PyComplex_ImagAsDouble(o);
  if (imag == -1.0 && PyErr_Occurred()) return false;
  out = {real, imag};
  return true;
}

bool Bool::load(PyObject* o, bool& out, const char*) {
  // None counts as false. The three singletons skip the truth test.
  if (o == Py_True || o == Py_False || o == Py_None) {
    out = o == Py_True;
    return true;
  }
  const int truth = PyObject_IsTrue(o);
  // PyObject_IsTrue returns -1 on error, which leaves out false and returns false.
  out = truth == 1;
  return truth >= 0;
}

namespace {

bool incorrect_type(PyObject* o, PyObject* expected, const char* name) {
  // If building the type name throws PythonError, the catch returns false without the TypeError
  // formatted here. Always returns false.
  try {
    Ref got = full_type_name(reinterpret_cast<PyObject*>(Py_TYPE(o)));
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %U, got %U)",
                 name, expected, got.get());
  } catch (const PythonError&) {
  }
  return false;
}

bool utf8(PyObject* text, std::string& out) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (!data) return false;
  // The size is copied along with the data, so embedded NUL characters are kept.
  out.assign(data, size);
  return true;
}

}  // namespace

bool Str::check(PyObject* o, const char* name) {
  // Only an exact str passes; subclasses get the incorrect-type error.
  if (PyUnicode_CheckExact(o)) return true;
  Ref expected(PyUnicode_FromString("str"));
  return expected && incorrect_type(o, expected.get(), name);
}

bool Str::load(PyObject* o, std::string& out, const char*) { return utf8(o, out); }

bool String::load(PyObject* o, std::string& out, const char*) {
  // Accepts str (subclasses too), then bytearray, then bytes. PyBytes_AsStringAndSize sets a
  // TypeError for anything else.
  if (PyUnicode_Check(o)) return utf8(o, out);
  if (PyByteArray_Check(o)) {
    out.assign(PyByteArray_AsString(o), PyByteArray_Size(o));
    return true;
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(o, &data, &size) < 0) return false;  // refuses non-bytes
  out.assign(data, size);
  return true;
}

namespace {

// Unpacks one item of a pair sequence into exactly two values.
bool unpack_pair(PyObject* item, PyObject* (&values)[2]) {
  Ref iterator(PyObject_GetIter(item));
  if (!iterator) return false;
  Py_ssize_t count = 0;
  // At most three items are read, so an endless iterator still stops. Each value stored in values
  // is a new reference that the caller owns, even when this returns false.
  for (; count < 3; ++count) {
    PyObject* next = PyIter_Next(iterator.get());
    if (!next) break;
    if (count == 2) {
      // The third item is not stored, so it is released here.
      Py_DECREF(next);
      PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t(2));
      return false;
    }
    values[count] = next;
  }
  // PyIter_Next returns null both at the end and on an error; the pending error tells them apart.
  // For example, (5,) gives "need more than 1 value to unpack".
  if (PyErr_Occurred() || count < 2) {
    if (!PyErr_Occurred())
      PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", count,
                   count == 1 ? "" : "s");
    return false;
  }
  return true;
}

}  // namespace

bool Pairs::load(PyObject* o, Connections& out, const char* name) {
  Ref iterator(PyObject_GetIter(o));
  if (!iterator) return false;
  out.clear();
  while (Ref item{PyIter_Next(iterator.get())}) {
    PyObject* values[2] = {nullptr, nullptr};
    const bool unpacked = unpack_pair(item.get(), values);
    // Both values are wrapped before the unpacked check, so references handed back by a partial
    // unpack are released on every path.
    Ref first(values[0]), second(values[1]);
    if (!unpacked) return false;
    std::pair<int, int> pair;
    if (!Int::load(first.get(), pair.first, name) || !Int::load(second.get(), pair.second, name))
      return false;
    out.push_back(pair);
  }
  return !PyErr_Occurred();
}

void* load_wrapper(PyObject* o, TypeId t, const char* name) {
  PyObject* type = state().types[t];
  if (!type) return not_initialised(), nullptr;
  // PyObject_TypeCheck also accepts subclasses of the registered type.
  if (!PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(type))) {
    try {
      incorrect_type(o, full_type_name(type).get(), name);
    } catch (const PythonError&) {
    }
    return nullptr;
  }
  void* engine = engine_pointer(o);
  // An object of the right type can still hold no engine object. The result is null, with an error
  // set, whenever loading fails.
  if (!engine)
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' holds no engine object", name);
  return engine;
}

// Throws a C++ std::invalid_argument rather than setting a Python error.
void too_short(const char* name, Py_ssize_t size, Py_ssize_t wanted) {
  throw std::invalid_argument("Argument '" + std::string(name) + "' holds " +
                              std::to_string(size) + " items, expected at least " +
                              std::to_string(wanted));
}

void* object_item(ObjectItems& items, Py_ssize_t i, TypeId t) {
  const Buffer& buffer = items.buffer;
  // wanted is i + 1. For example, a buffer of 2 items read at i = 3 reports "holds 2 items,
  // expected at least 4".
  if (i < 0 || i >= buffer.size()) too_short(buffer.name(), buffer.size(), i + 1);
  PyObject* item = static_cast<PyObject**>(buffer.data())[i];
  if (!item) raise(PyExc_TypeError, "Argument '%.200s' has an empty item %zd", buffer.name(), i);
  const std::string name = std::string(buffer.name()) + "[" + std::to_string(i) + "]";
  void* engine = load_wrapper(item, t, name.c_str());
  // load_wrapper has already set the Python error, so PythonError carries none of its own.
  if (!engine) throw PythonError{};
  items.read.push_back(item);
  return engine;
}

// ---- Receivers -------------------------------------------------------------------------------

namespace detail {

bool check_receiver(const Callable& c, PyObject* self, bool need_engine) {
  if (!type_object(c.type)) return not_initialised();
  // Subclass instances pass. If PyType_GetName fails, its own error stands instead of the
  // TypeError.
  if (!PyObject_TypeCheck(self, type_object(c.type))) {
    Ref got(PyType_GetName(Py_TYPE(self)));
    if (got)
      PyErr_Format(PyExc_TypeError, "descriptor '%s' for '%s' objects doesn't apply to a '%U' object",
                   c.name.c_str(), kTypes[c.type].name, got.get());
    return false;
  }
  // Only methods that need the engine object ask for this check.
  if (need_engine && !engine_pointer(self)) {
    Ref got(PyType_GetName(Py_TYPE(self)));
    if (got)
      PyErr_Format(PyExc_TypeError, "%s(): the '%U' object holds no engine object",
                   c.qualname.c_str(), got.get());
    return false;
  }
  return true;
}

PyObject* wrong_engine_kind(const Callable& c, PyObject* self) {
  // Returns nullptr so that a method wrapper can return its result as the call's failure.
  Ref got(PyType_GetName(Py_TYPE(self)));
  if (got)
    PyErr_Format(PyExc_TypeError, "%s() does not apply to the engine object of this '%U' object",
                 c.qualname.c_str(), got.get());
  return nullptr;
}

}  // namespace detail

// ---- Results ---------------------------------------------------------------------------------

Ref to_python(double value) { return Ref(check(PyFloat_FromDouble(value))); }
Ref to_python(int value) { return Ref(check(PyLong_FromLong(value))); }
Ref to_python(bool value) { return Ref(check(PyBool_FromLong(value))); }
Ref to_python(const std::complex<double>& value) {
  return Ref(check(PyComplex_FromDoubles(value.real(), value.imag())));
}

Ref to_python(const std::vector<int>& values) {
  Ref list(check(PyList_New(static_cast<Py_ssize_t>(values.size()))));
  for (std::size_t i = 0; i < values.size(); ++i)
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), to_python(values[i]).release());
  return list;
}

Ref tuple_of(Ref* items, Py_ssize_t n) {
  Ref tuple(check(PyTuple_New(n)));
  // Each items[i] is released into the tuple, so the caller's Refs no longer own their objects
  // afterwards.
  for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SetItem(tuple.get(), i, items[i].release());
  return tuple;
}

Ref to_python(Square&& square) {
  Ref array(square.array.release());
  // Calls the array's own reshape with two Py_ssize_t values ("nn"); a flat array of 16 items with
  // n = 4 becomes 4 x 4. The returned object is reshape's result, and the flat array's reference
  // is dropped when array goes out of scope.
  return Ref(check(PyObject_CallMethod(array.get(), "reshape", "nn", square.n, square.n)));
}

}  // namespace lfe::py
