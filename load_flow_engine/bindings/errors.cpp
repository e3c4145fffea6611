// Errors: raising, the translation of C++ exceptions and the traceback entries that name
// the failing operation.
#include "bindings/errors.hpp"

#include "bindings/kit.hpp"

#include <cstdarg>
#include <cstring>
#include <exception>
#include <filesystem>
#include <ios>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace lfe::py {

void raise(PyObject* type, const char* format, ...) {
  va_list vargs;
  va_start(vargs, format);
  Ref message(PyUnicode_FromFormatV(format, vargs));
  va_end(vargs);
  if (message) PyErr_SetObject(type, message.get());
  throw PythonError{};
}

Ref full_type_name(PyObject* type) {
  Ref qualname(check(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(type))));
  Ref module(check(PyObject_GetAttrString(type, "__module__")));
  if (!PyUnicode_Check(module.get()) || PyUnicode_CompareWithASCIIString(module.get(), "builtins") == 0)
    return qualname;
  return Ref(check(PyUnicode_FromFormat("%U.%U", module.get(), qualname.get())));
}

PyObject* take_exception() {
#if Py_LIMITED_API + 0 >= 0x030C0000
  return PyErr_GetRaisedException();
#else
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (!type) return nullptr;
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return value;
#endif
}

void restore_exception(PyObject* exception) {
#if Py_LIMITED_API + 0 >= 0x030C0000
  PyErr_SetRaisedException(exception);
#else
  if (!exception) return;
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exception))), exception,
                PyException_GetTraceback(exception));
#endif
}

namespace {

// Sets `type` with an engine message. Its bytes are UTF-8 text, except where a message
// quotes a caller's bytes unchanged: those that are not UTF-8 show as \xNN escapes
// rather than replacing the engine's exception by a decoding error.
void set_message(PyObject* type, const char* message) {
  Ref text(PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::strlen(message)),
                                "backslashreplace"));
  if (text) PyErr_SetObject(type, text.get());
}

// Sets OSError as Python's own file operations do: from the error number, the system's
// text for it and the file's name, so that the error number picks the subclass
// (FileNotFoundError, PermissionError...).
void set_os_error(const std::filesystem::filesystem_error& e) {
  const std::string text = e.code().message();
  Ref message(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace"));
  Ref name(PyUnicode_DecodeFSDefault(e.path1().c_str()));
  if (!message || !name) return;
  Ref error(PyObject_CallFunction(PyExc_OSError, "iOO", e.code().value(), message.get(), name.get()));
  if (error) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
}

}  // namespace

void translate_exception() noexcept {
  if (PyErr_Occurred()) return;  // a Python exception is already set: it stays
  try {
    throw;
  } catch (const std::bad_alloc& e) {
    set_message(PyExc_MemoryError, e.what());
  } catch (const std::bad_cast& e) {
    set_message(PyExc_TypeError, e.what());
  } catch (const std::bad_typeid& e) {
    set_message(PyExc_TypeError, e.what());
  } catch (const std::domain_error& e) {
    set_message(PyExc_ValueError, e.what());
  } catch (const std::invalid_argument& e) {
    set_message(PyExc_ValueError, e.what());
  } catch (const std::ios_base::failure& e) {
    set_message(PyExc_OSError, e.what());
  } catch (const std::filesystem::filesystem_error& e) {
    set_os_error(e);
  } catch (const std::out_of_range& e) {
    set_message(PyExc_IndexError, e.what());
  } catch (const std::overflow_error& e) {
    set_message(PyExc_OverflowError, e.what());
  } catch (const std::range_error& e) {
    set_message(PyExc_ArithmeticError, e.what());
  } catch (const std::underflow_error& e) {
    set_message(PyExc_ArithmeticError, e.what());
  } catch (const std::exception& e) {
    set_message(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
  }
}

namespace {

// A code object whose one line, at `line` of the module's source, re-raises the
// exception held by the global `exception`; named `name`.
PyObject* make_traceback_code(const char* name, int line) {
  const std::string source = std::string(line > 1 ? line - 1 : 0, '\n') + "raise exception\n";
  Ref code(check(Py_CompileString(source.c_str(), kSourceFile, Py_file_input)));
  Ref replace(check(PyObject_GetAttrString(code.get(), "replace")));
  Ref py_name(check(PyUnicode_FromString(name)));
  Ref kwargs(check(PyDict_New()));
  check(PyDict_SetItemString(kwargs.get(), "co_name", py_name.get()) == 0);
  check(PyDict_SetItemString(kwargs.get(), "co_qualname", py_name.get()) == 0);
  Ref no_args(check(PyTuple_New(0)));  // also before the module's constants exist
  return check(PyObject_Call(replace.get(), no_args.get(), kwargs.get()));
}

}  // namespace

void add_traceback(const char* name, int line, PyObject*& code) noexcept {
  PyObject* exception = take_exception();
  if (!exception) return;
  try {
    if (!code) code = make_traceback_code(name, line);
    Ref globals(check(PyDict_New()));
    check(PyDict_SetItemString(globals.get(), "exception", exception) == 0);
    Ref result(PyEval_EvalCode(code, globals.get(), globals.get()));
    if (!result && PyErr_Occurred()) {  // the exception, now with the new entry
      // The entry's frame keeps `globals`: drop the exception from it, or the exception
      // would hold itself through its traceback.
      PyObject* raised = take_exception();
      PyDict_Clear(globals.get());
      restore_exception(raised);
      Py_DECREF(exception);
      return;
    }
  } catch (const PythonError&) {
  }
  PyErr_Clear();  // no entry could be added: the exception goes on without one
  restore_exception(exception);
}

}  // namespace lfe::py
