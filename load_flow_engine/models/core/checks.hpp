#pragma once
// Precondition checks, made at the top of an operation before anything changes.
// An index beyond a count throws std::out_of_range; a size or length that does not
// fit throws std::invalid_argument.
#include <stdexcept>
#include <string>
#include <string_view>

inline void check_index(long long index, long long count, const char* what) {
  if (index < 0 || index >= count)
    throw std::out_of_range(std::string(what) + " " + std::to_string(index) + " out of range [0, " +
                            std::to_string(count) + ")");
}

inline void check_size(long long size, long long limit, const char* what) {
  if (size < 0 || size > limit)
    throw std::invalid_argument(std::string(what) + " " + std::to_string(size) + " exceeds " +
                                std::to_string(limit));
}

/// A region [index, index + count) of a vector of `length` entries.
inline void check_region(long long index, long long count, long long length, const char* what) {
  if (index < 0 || count < 0 || index + count > length)
    throw std::out_of_range(std::string(what) + ": entries [" + std::to_string(index) + ", " +
                            std::to_string(index + count) + ") beyond length " + std::to_string(length));
}

/// A name as a message shows it: whole, each null character written as \x00, so that a
/// message (read up to its first null character) never shows a bad name cut down to a
/// good one.
inline std::string shown_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '\0')
      out += "\\x00";
    else
      out += c;
  }
  return out;
}
