#pragma once
// Method objects and the registry of declared operations, as the module's initialisation
// and the wrapper types use them.
#include "bindings/kit.hpp"

namespace lfe::py {

/// Creates the internal types of the function objects; throws PythonError.
void create_function_types();

/// A method object (unbound) for an operation of a type; throws PythonError.
Ref new_method_object(Operation& c);

/// Runs the families' declarations, once per process; throws on failure.
void declare_families();

/// Runs the families' declarations (once per process), then puts every method into its
/// type's dictionary and every module function into `module`; throws on failure.
void install_declarations(PyObject* module);

/// The declared constructor of type t, or null.
ConstructorBase* constructor_of(TypeId t);

/// How objects of a hierarchy (given by its root type) delete their engine object; null
/// while no declaration of that hierarchy exists.
void (*deleter_of(TypeId root))(void*);

}  // namespace lfe::py
