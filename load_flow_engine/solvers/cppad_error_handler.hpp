#pragma once
// Reports an error of the automatic-differentiation library to the log and returns,
// so that the library goes on with its operation. The Newton solvers install it with
// a CppAD::ErrorHandler object around every operation that records or evaluates their
// tape; the handler in force before comes back when that object goes away.
#include <string>

/// The text logged for one report (five or six lines, each ended by a line break).
std::string cppad_error_text(bool known, int line, const char* file, const char* exp,
                             const char* msg);

/// CppAD's handler signature: logs cppad_error_text at error level on the default logger.
void cppad_error_handler(bool known, int line, const char* file, const char* exp,
                         const char* msg) noexcept;
