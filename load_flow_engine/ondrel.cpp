// The extension module load_flow_engine.ondrel: its definition, its create and execution
// steps (one module object per process, the types, NumPy), and its module function.
#include "bindings/errors.hpp"
#include "bindings/functions.hpp"
#include "bindings/kit.hpp"
#include "bindings/state.hpp"
#include "bindings/wrappers.hpp"
#include "logging/set_logging_config.hpp"

#include <cstdint>

namespace lfe::py {

LFE_FAMILY(module) {
  function("cy_set_logging_config", params(Str("severity")),
           [](const std::string& severity) { set_logging_config(severity); });
}

namespace {

constexpr const char* kModuleName = "load_flow_engine.ondrel";
constexpr const char* kInitName = "init load_flow_engine.ondrel";

// The interpreter's stable ABI that the module is built for.
constexpr int kBuiltForMajor = 3;
constexpr int kBuiltForMinor = 12;

// NumPy's native interface: the highest ABI version and the lowest interface (feature)
// version the module works with (NumPy 2's ABI; NumPy 1.25's interface), and the slots
// of the interface's function table that report the versions and the byte order.
constexpr unsigned kNumpyAbiVersion = 0x2000000;
constexpr unsigned kNumpyFeatureVersion = 0x11;
constexpr int kAbiVersionSlot = 0;
constexpr int kEndiannessSlot = 210;
constexpr int kFeatureVersionSlot = 211;
constexpr int kLittleEndian = 1;
constexpr int kUnknownEndian = 0;

// The instance sizes the module expects of NumPy's types: those of NumPy 2's public C
// structures on 64-bit platforms (PyArray_Descr, PyArrayIterObject,
// PyArrayMultiIterObject, PyArrayObject, PyUFuncObject); the abstract scalar types are
// plain objects. `warn`: a larger size only warns; otherwise a larger size is accepted.
struct ExpectedSize {
  Py_ssize_t size;
  bool warn;
};
constexpr Py_ssize_t kObjectSize = sizeof(PyObject);
constexpr ExpectedSize kNumpySizes[kNumpyTypeCount] = {
    {32, false},          {2632, false},        {304, false},         {96, false},
    {kObjectSize, true},  {kObjectSize, true},  {kObjectSize, true},  {kObjectSize, true},
    {kObjectSize, true},  {kObjectSize, true},  {kObjectSize, true},  {kObjectSize, true},
    {kObjectSize, true},  {kObjectSize, true},  {232, false}};

/// A step of the execution step failed at `line`, with a Python exception set.
struct StepFailed {
  int line;
};

/// Runs one step of the execution step; a failure carries the step's line.
template <class F>
void step(F&& run, int line = __builtin_LINE()) {
  try {
    run();
  } catch (...) {
    translate_exception();
    throw StepFailed{line};
  }
}

// ---- Create step -----------------------------------------------------------------------------

// Copies attribute `from` of the module spec into the module's `to`; a missing attribute
// is skipped, None only when `allow_none`.
bool copy_spec_attribute(PyObject* spec, PyObject* dict, const char* from, const char* to,
                         bool allow_none) {
  Ref value(PyObject_GetAttrString(spec, from));
  if (!value) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    return true;
  }
  if (!allow_none && value.get() == Py_None) return true;
  return PyDict_SetItemString(dict, to, value.get()) == 0;
}

PyObject* create_module(PyObject* spec, PyModuleDef*) {
  ModuleState& s = state();
  const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) return nullptr;
  if (!s.has_interpreter) {
    s.has_interpreter = true;
    s.interpreter = id;
  } else if (s.interpreter != id) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return nullptr;
  }
  if (s.module) return Py_NewRef(s.module);

  Ref name(PyObject_GetAttrString(spec, "name"));
  if (!name) return nullptr;
  Ref module(PyModule_NewObject(name.get()));
  if (!module) return nullptr;
  PyObject* dict = PyModule_GetDict(module.get());
  if (!copy_spec_attribute(spec, dict, "loader", "__loader__", true) ||
      !copy_spec_attribute(spec, dict, "origin", "__file__", true) ||
      !copy_spec_attribute(spec, dict, "parent", "__package__", true) ||
      !copy_spec_attribute(spec, dict, "submodule_search_locations", "__path__", false))
    return nullptr;
  return module.release();
}

// ---- Execution step --------------------------------------------------------------------------

void warn_if_older_interpreter() {
  const int major = static_cast<int>(Py_Version >> 24);
  const int minor = static_cast<int>((Py_Version >> 16) & 0xFF);
  if (major > kBuiltForMajor || (major == kBuiltForMajor && minor >= kBuiltForMinor)) return;
  check(PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                         "compile time Python version %d.%d of module '%.100s' %s runtime "
                         "version %d.%d",
                         kBuiltForMajor, kBuiltForMinor, kModuleName, "was newer than", major,
                         minor) == 0);
}

void make_constants() {
  ModuleState& s = state();
  if (s.s_module_name) return;  // made by an earlier, failed initialisation
  s.empty_tuple = check(PyTuple_New(0));
  s.s_np = check(PyUnicode_InternFromString("np"));
  s.s_empty = check(PyUnicode_InternFromString("empty"));
  s.s_dtype = check(PyUnicode_InternFromString("dtype"));
  s.s_complex128 = check(PyUnicode_InternFromString("complex128"));
  s.s_double = check(PyUnicode_InternFromString("double"));
  s.s_module_name = check(PyUnicode_InternFromString(kModuleName));
}

void register_module(PyObject* module) {
  PyObject* modules = PyImport_GetModuleDict();
  if (PyDict_GetItemWithError(modules, state().s_module_name)) return;
  check(!PyErr_Occurred());
  check(PyDict_SetItem(modules, state().s_module_name, module) == 0);
}

// Looks up `module_name`.`name`, which must be a type; with `expected` >= 0, compares its
// instance size with the expected one.
Ref import_type(PyObject* module, const char* module_name, const char* name,
                ExpectedSize expected) {
  Ref type(check(PyObject_GetAttrString(module, name)));
  if (!PyType_Check(type.get()))
    raise(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, name);
  if (expected.size < 0) return type;
  Ref basicsize(check(PyObject_GetAttrString(type.get(), "__basicsize__")));
  const Py_ssize_t size = PyLong_AsSsize_t(basicsize.get());
  check(!(size == -1 && PyErr_Occurred()));
  const char* message =
      "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C "
      "header, got %zd from PyObject";
  if (size < expected.size)
    raise(PyExc_ValueError, message, module_name, name, expected.size, size);
  if (expected.warn && size > expected.size)
    check(PyErr_WarnFormat(PyExc_RuntimeWarning, 0, message, module_name, name, expected.size,
                           size) == 0);
  return type;
}

void check_numpy_types() {
  ModuleState& s = state();
  import_type(s.builtins, "builtins", "type", {-1, false});
  Ref numpy(check(PyImport_ImportModule("numpy")));
  for (int i = 0; i < kNumpyTypeCount; ++i)
    s.numpy_types[i] = import_type(numpy.get(), "numpy", kNumpyTypeNames[i], kNumpySizes[i]).release();
}

void bind_numpy(PyObject* module) {
  ModuleState& s = state();
  s.np = check(PyImport_ImportModule("numpy"));
  check(PyModule_AddObjectRef(module, "np", s.np) == 0);
}

void check_array_api() {
  Ref module(PyImport_ImportModule("numpy._core._multiarray_umath"));
  if (!module && PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
    PyErr_Clear();
    module = Ref(PyImport_ImportModule("numpy.core._multiarray_umath"));
  }
  check(module.get());
  Ref capsule(check(PyObject_GetAttrString(module.get(), "_ARRAY_API")));
  if (!PyCapsule_CheckExact(capsule.get()))
    raise(PyExc_RuntimeError, "_ARRAY_API is not PyCapsule object");
  void** api = static_cast<void**>(PyCapsule_GetPointer(capsule.get(), nullptr));
  if (!api) {
    check(!PyErr_Occurred());
    raise(PyExc_RuntimeError, "_ARRAY_API is NULL pointer");
  }
  using Version = unsigned (*)();
  using Endianness = int (*)();
  const unsigned abi = reinterpret_cast<Version>(api[kAbiVersionSlot])();
  if (abi > kNumpyAbiVersion)
    raise(PyExc_RuntimeError, "module compiled against ABI version 0x%x but this version of numpy is 0x%x",
          static_cast<int>(kNumpyAbiVersion), static_cast<int>(abi));
  const unsigned feature = reinterpret_cast<Version>(api[kFeatureVersionSlot])();
  if (feature < kNumpyFeatureVersion)
    raise(PyExc_RuntimeError,
          "module was compiled against NumPy C-API version 0x%x (NumPy 1.25) but the running "
          "NumPy has C-API version 0x%x",
          static_cast<int>(kNumpyFeatureVersion), static_cast<int>(feature));
  const int endianness = reinterpret_cast<Endianness>(api[kEndiannessSlot])();
  if (endianness == kUnknownEndian)
    raise(PyExc_RuntimeError, "FATAL: module compiled as unknown endian");
  if (endianness != kLittleEndian)
    raise(PyExc_RuntimeError,
          "FATAL: module compiled as little endian, but detected different endianness at runtime");
}

// Checks NumPy's native interface; any failure becomes the ImportError NumPy's own
// modules raise, with the failure as its context. None of its functions is used later.
void check_numpy_interface() {
  try {
    check_array_api();
  } catch (const PythonError&) {
    PyObject* cause = take_exception();
    PyErr_SetString(PyExc_ImportError, "numpy._core.multiarray failed to import");
    PyObject* error = take_exception();
    PyException_SetContext(error, cause);
    restore_exception(error);
    throw;
  }
}

int exec_module(PyObject* module) {
  ModuleState& s = state();
  if (s.module) {
    if (s.module == module) return 0;
    PyErr_SetString(PyExc_RuntimeError,
                    "Module 'ondrel' has already been imported. Re-initialisation is not "
                    "supported.");
    return -1;
  }
  int line = __LINE__;
  try {
    s.module = Py_NewRef(module);
    s.dict = PyModule_GetDict(module);
    step([&] {
      s.builtins = check(PyImport_ImportModule("builtins"));
      check(PyModule_AddObjectRef(module, "__builtins__", s.builtins) == 0);
    });
    step([] { warn_if_older_interpreter(); });
    step([] { make_constants(); });
    step([&] { register_module(module); });
    step([&] { create_types(module); });
    step([] { check_numpy_types(); });
    step([&] { bind_numpy(module); });
    step([] { check_numpy_interface(); });
    step([&] { install_declarations(module); });
    return 0;
  } catch (const StepFailed& failed) {
    line = failed.line;
  }
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, kInitName);
  if (s.module) {
    PyObject* code = nullptr;
    add_traceback(kInitName, line, code);
    Py_XDECREF(code);
    clear_state();
  }
  return -1;
}

PyModuleDef_Slot slots[] = {{Py_mod_create, reinterpret_cast<void*>(create_module)},
                            {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
                            {0, nullptr}};

PyModuleDef definition = {PyModuleDef_HEAD_INIT, "ondrel", nullptr, 0, nullptr, slots,
                          nullptr, nullptr, nullptr};

}  // namespace
}  // namespace lfe::py

PyMODINIT_FUNC PyInit_ondrel() { return PyModuleDef_Init(&lfe::py::definition); }
