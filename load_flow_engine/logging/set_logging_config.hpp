#pragma once
// Configuration of the engine's log: spdlog's process-wide default logger and registry.
#include <string>

/// Sets the pattern "%x %X %l %v" (local time) on every logger, then the level named by
/// `severity` ("trace", "debug", "info", "warning", "error", "critical" or "off").
/// Another name throws std::runtime_error; the new pattern stays in force and the level
/// is left as it was.
void set_logging_config(const std::string& severity);
