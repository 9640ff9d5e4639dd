/*
 * Small text helpers the request layer shares: case-insensitive prefix and suffix tests, trimming
 * of blanks, printf-style formatting into a std::string, bounded decimal parsing, and flattening
 * text onto one line.
 */
#include "request_text.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>

namespace qb7online {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    // Bytes go through unsigned char because passing a negative char to toupper is undefined.
    if (std::toupper(static_cast<unsigned char>(text[i])) !=
        std::toupper(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  // The size check comes first so the substr start cannot underflow.
  return text.size() >= suffix.size() &&
         StartsWithNoCase(text.substr(text.size() - suffix.size()), suffix);
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  // vsnprintf consumes a va_list, so the measuring pass uses a copy and the writing pass the
  // original.
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // A format error (negative length) or an empty result both give an empty string.
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  // The size plus one lets vsnprintf write its NUL into the string's own terminator slot.
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  return text;
}

bool ParseNumber(std::string_view text, int low, int high, int* value) {
  // Nine digits at most keep the sum within int: 999999999 is the largest possible value; signs
  // and blanks fail.
  if (text.empty() || text.size() > 9) return false;
  int result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + (c - '0');
  }
  // On failure *value is left untouched.
  if (result < low || result > high) return false;
  *value = result;
  return true;
}

std::string OneLine(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return line;
}

}  // namespace qb7online
