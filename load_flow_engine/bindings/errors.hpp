#pragma once
// Traceback entries for failing operations (the translation of C++ exceptions is in kit.hpp).
#include "bindings/python.hpp"

namespace lfe::py {

/// The module's source file, as traceback entries name it.
inline constexpr const char* kSourceFile = "load_flow_engine/ondrel.cpp";

/// Adds to the pending exception a traceback entry for `name` ("load_flow_engine.ondrel.
/// CyElement.connect") at `line`; the code object is made once and kept in `code`.
void add_traceback(const char* name, int line, PyObject*& code) noexcept;

}  // namespace lfe::py
