#pragma once
// The module's process-wide state: one module object per process, its types, NumPy.
#include "bindings/python.hpp"
#include "bindings/types.hpp"

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace lfe::py {

/// The NumPy types looked up at initialisation, in lookup order.
inline constexpr const char* kNumpyTypeNames[] = {
    "dtype",           "flatiter", "broadcast", "ndarray",         "generic",
    "number",          "integer",  "signedinteger", "unsignedinteger", "inexact",
    "floating",        "complexfloating", "flexible", "character", "ufunc"};
inline constexpr int kNumpyTypeCount = sizeof(kNumpyTypeNames) / sizeof(kNumpyTypeNames[0]);
inline constexpr int kNdarray = 3;

struct ModuleState {
  // Fixed by the first create step for the life of the process.
  bool has_interpreter = false;
  std::int64_t interpreter = 0;

  // Set by the execution step; cleared again when it fails. References are owned
  // unless noted.
  PyObject* module = nullptr;
  PyObject* dict = nullptr;  // borrowed from `module`
  PyObject* builtins = nullptr;
  PyObject* types[kTypeCount] = {};
  PyObject* method_type = nullptr;    // function objects bound to instances
  PyObject* function_type = nullptr;  // the module function
  PyObject* numpy_types[kNumpyTypeCount] = {};
  PyObject* np = nullptr;

  // Interned strings and constants, made once and kept for the life of the process.
  PyObject* s_np = nullptr;
  PyObject* s_empty = nullptr;
  PyObject* s_dtype = nullptr;
  PyObject* s_complex128 = nullptr;
  PyObject* s_double = nullptr;
  PyObject* s_module_name = nullptr;  // "load_flow_engine.ondrel"
  PyObject* empty_tuple = nullptr;

  // The objects that wrappers keep alive (see Keeps), by wrapper: an entry is made after a
  // successful construction and removed when the wrapper is deallocated.
  std::unordered_map<const PyObject*, std::vector<Ref>> kept;
};

ModuleState& state();

/// Drops everything the execution step made, so that a later import starts over.
void clear_state();

inline PyTypeObject* type_object(TypeId t) {
  return reinterpret_cast<PyTypeObject*>(state().types[t]);
}

}  // namespace lfe::py
