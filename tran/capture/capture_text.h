// What the text formats' readers share: tokens, and what a line turned out to be.
#pragma once

#include <algorithm>
#include <cctype>
#include <string_view>

#include "tran/base/text_tokens.h"

namespace tran {

// What one line of a text capture gave.
struct ParsedLine {
  enum class Kind { kEntry, kNothing, kSkipped };
  Kind kind = Kind::kNothing;  // kEntry: the entry is set; kNothing: a header, comment or blank
  const char* reason = "";     // kSkipped: why ("CAN FD frame", "not an ASC line", ...)

  static ParsedLine Entry() { return {Kind::kEntry, ""}; }
  static ParsedLine Nothing() { return {Kind::kNothing, ""}; }
  static ParsedLine Skipped(const char* why) { return {Kind::kSkipped, why}; }
};

inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Splits off the next run of non-blank characters.
inline std::string_view NextToken(std::string_view& rest) { return SplitToken(rest, " \t\r"); }

inline std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

inline bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

inline bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualNoCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace tran
