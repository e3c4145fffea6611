#include "bindings/state.hpp"

namespace lfe::py {

ModuleState& state() {
  static ModuleState s;
  return s;
}

void clear_state() {
  ModuleState& s = state();
  Py_CLEAR(s.np);
  for (PyObject*& t : s.numpy_types) Py_CLEAR(t);
  Py_CLEAR(s.function_type);
  Py_CLEAR(s.method_type);
  for (PyObject*& t : s.types) Py_CLEAR(t);
  Py_CLEAR(s.builtins);
  s.dict = nullptr;
  Py_CLEAR(s.module);
}

}  // namespace lfe::py
