#pragma once
// The module's wrapper types.
#include "bindings/python.hpp"

namespace lfe::py {

/// Creates the 36 types in table order, each with its base, binds each to a module
/// attribute and gives it its pickling refusals; throws PythonError.
void create_types(PyObject* module);

}  // namespace lfe::py
