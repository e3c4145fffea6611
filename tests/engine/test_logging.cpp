/*
 * Tests set_logging_config, which sets spdlog's default logger level from a severity name and a
 * pattern printing date, time, level and message; output is checked by capturing stdout. Unknown
 * names throw runtime_error quoting the name, keep the previous level, but still replace the
 * pattern.
 */
#include <gtest/gtest.h>

#include "logging/set_logging_config.hpp"

#include <spdlog/spdlog.h>

#include <regex>
#include <stdexcept>
#include <string>

namespace {

// Logs one line at each of debug and error through the default logger; returns stdout.
std::string log_two_lines() {
  testing::internal::CaptureStdout();
  spdlog::debug("a debug line");
  spdlog::error("an error line");
  // Flushing before reading the capture ensures any buffered log output is included.
  spdlog::default_logger()->flush();
  return testing::internal::GetCapturedStdout();
}

// Matches a timestamp anywhere, for checks where only its presence matters.
const std::regex kDateTime(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d )");

}  // namespace

TEST(LoggingConfig, LevelsFilterAndPatternShowsDateTimeLevelMessage) {
  set_logging_config("debug");
  const std::string both = log_two_lines();
  EXPECT_TRUE(std::regex_search(both, std::regex(R"(^\d\d/\d\d/\d\d \d\d:\d\d:\d\d debug a debug line\n)")))
      << both;
  EXPECT_NE(both.find(" error an error line\n"), std::string::npos) << both;

  set_logging_config("error");
  const std::string errors = log_two_lines();
  EXPECT_EQ(errors.find("a debug line"), std::string::npos);
  EXPECT_TRUE(std::regex_search(errors, kDateTime)) << errors;

  set_logging_config("off");
  // "off" suppresses even error lines, so nothing reaches stdout.
  EXPECT_EQ(log_two_lines(), "");
}

TEST(LoggingConfig, EachNameSetsItsLevel) {
  const std::pair<const char*, spdlog::level::level_enum> cases[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},       {"info", spdlog::level::info},
      {"warning", spdlog::level::warn}, {"error", spdlog::level::err},        {"critical", spdlog::level::critical},
      {"off", spdlog::level::off}};
  for (const auto& [name, level] : cases) {
    SCOPED_TRACE(name);
    set_logging_config(name);
    EXPECT_EQ(spdlog::default_logger()->level(), level);
    // Both the default logger's level and spdlog's global level must match.
    EXPECT_EQ(spdlog::get_level(), level);
  }
  set_logging_config("info");
}

TEST(LoggingConfig, UnknownNameKeepsLevelButChangesPattern) {
  set_logging_config("error");
  spdlog::set_pattern("[%l] %v");  // a different pattern, to see the next call replace it
  // Names are case-sensitive, and the short "warn" and the empty name are rejected.
  for (const char* name : {"warn", "DEBUG", ""}) {
    try {
      set_logging_config(name);
      ADD_FAILURE() << "no exception for '" << name << "'";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Unknown severity string ") + name + ".");
    }
  }
  // Names are compared with their length: a known name followed by more bytes is unknown.
  EXPECT_THROW(set_logging_config(std::string("info\0x", 6)), std::runtime_error);
  // No rejected name changed the error level set at the start.
  EXPECT_EQ(spdlog::default_logger()->level(), spdlog::level::err);
  const std::string errors = log_two_lines();
  // Anchored at both ends: the pattern set above was replaced, and only the error line passes.
  EXPECT_TRUE(std::regex_search(errors, std::regex(R"(^\d\d/\d\d/\d\d \d\d:\d\d:\d\d error an error line\n$)")))
      << errors;
  set_logging_config("info");
}
