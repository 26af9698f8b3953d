// Splitting lines of text formats (candump logs, ASC files) into tokens.
#pragma once

#include <algorithm>
#include <string_view>

namespace tran {

// Splits off the next run of characters not in `blanks`, after the blanks before it:
//   rest "  (1.0) can0 123#" -> "(1.0)", rest " can0 123#"
inline std::string_view SplitToken(std::string_view& rest, std::string_view blanks) {
  const std::size_t start = rest.find_first_not_of(blanks);
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  const std::size_t end = std::min(rest.find_first_of(blanks), rest.size());
  const std::string_view token = rest.substr(0, end);
  rest.remove_prefix(end);
  return token;
}

}  // namespace tran
