#include "logging/set_logging_config.hpp"

#include "models/core/checks.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

void set_logging_config(const std::string& severity) {
  // The registry keeps the formatter for loggers made later and gives every sink of
  // every registered logger its own copy; reaching it creates the default logger.
  spdlog::set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "%x %X %l %v", spdlog::pattern_time_type::local, spdlog::details::os::default_eol));

  static constexpr std::pair<std::string_view, spdlog::level::level_enum> kLevels[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},
      {"info", spdlog::level::info},   {"warning", spdlog::level::warn},
      {"error", spdlog::level::err},   {"critical", spdlog::level::critical},
      {"off", spdlog::level::off}};
  for (const auto& [name, level] : kLevels) {
    if (severity == name) {
      spdlog::set_level(level);
      return;
    }
  }
  throw std::runtime_error("Unknown severity string " + shown_name(severity) + ".");
}
