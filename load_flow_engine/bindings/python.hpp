#pragma once
// CPython's limited API, as the module uses it, and the few helpers every part of the
// bindings shares: owned references, the "a Python exception is set" signal, raising.
#ifndef Py_LIMITED_API
#error "the module is built against the limited API: Py_LIMITED_API must be defined"
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace lfe::py {

/// Thrown once a Python exception has been set; the call's handler leaves that
/// exception in place.
struct PythonError {};

/// Throws PythonError when a Python API call reported failure.
inline void check(bool ok) {
  if (!ok) throw PythonError{};
}
inline PyObject* check(PyObject* result) {
  if (!result) throw PythonError{};
  return result;
}

/// Sets `type` with a message formatted as PyErr_Format does, and throws PythonError.
[[noreturn]] void raise(PyObject* type, const char* format, ...);

/// An owned reference (or none).
class Ref {
 public:
  Ref() = default;
  /// Takes over a new reference.
  explicit Ref(PyObject* owned) : p_(owned) {}
  static Ref borrow(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    Ref old(std::exchange(p_, std::exchange(other.p_, nullptr)));
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

/// A type's full name as messages show it: module, full stop and qualified name, or the
/// qualified name alone for builtins ("int", "load_flow_engine.ondrel.CyElement").
Ref full_type_name(PyObject* type);

/// Takes the pending exception out of the interpreter (normalised, its traceback
/// attached) and puts it back; both work with null.
PyObject* take_exception();
void restore_exception(PyObject* exception);

}  // namespace lfe::py
