/*
 * Builds the text of one CppAD error report and writes it to the log. The handler catches
 * everything, because an exception leaving this noexcept function would terminate the process.
 */
#include "solvers/cppad_error_handler.hpp"

#include <spdlog/spdlog.h>

namespace {
// A null argument reads as an empty string, so the appends below never read through a null
// pointer.
const char* text_or_empty(const char* s) { return s ? s : ""; }
}  // namespace

std::string cppad_error_text(bool known, int line, const char* file, const char* exp,
                             const char* msg) {
  std::string text = known ? "Error from a known source:\n" : "Error from unknown source\n";
  msg = text_or_empty(msg);
  // The message line is added only when it is non-empty, so a report has five lines without one
  // and six with one.
  if (*msg != '\0') text.append(msg).append("\n");
  text.append("Error detected by false result for\n");
  text.append("    ").append(text_or_empty(exp)).append("\n");
  text.append("at line ").append(std::to_string(line)).append(" in the file \n");
  text.append("    ").append(text_or_empty(file)).append("\n");
  return text;
}

void cppad_error_handler(bool known, int line, const char* file, const char* exp,
                         const char* msg) noexcept {
  try {
    spdlog::error(cppad_error_text(known, line, file, exp, msg));
  } catch (...) {
    // Nothing may reach the library: a report that cannot be logged is dropped.
  }
}
