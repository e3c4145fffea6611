#include "bindings/state.hpp"

namespace lfe::py {

// Never destroyed: wrappers may still be deallocated, and drop what they keep, while the
// interpreter shuts down; after that nothing may be released.
ModuleState& state() {
  static ModuleState& s = *new ModuleState;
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
