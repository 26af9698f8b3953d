// The bus's public variables (int32) and strings, by name: any client sets them, every client
// reads them. They live as long as the hub, across its restarts.
//
// Threads: the hub's loop thread only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pelmo {

class PublicValues {
 public:
  void SetVariable(std::string_view name, std::int32_t value) {
    variables_[std::string(name)] = value;
  }
  std::optional<std::int32_t> Variable(std::string_view name) const {
    const auto it = variables_.find(name);
    if (it == variables_.end()) return std::nullopt;
    return it->second;
  }

  void SetString(std::string_view name, std::string_view text) {
    strings_[std::string(name)] = std::string(text);
  }
  // nullptr when never set.
  const std::string* String(std::string_view name) const {
    const auto it = strings_.find(name);
    return it == strings_.end() ? nullptr : &it->second;
  }

 private:
  // std::less<> finds a name by its view, without a copy.
  std::map<std::string, std::int32_t, std::less<>> variables_;
  std::map<std::string, std::string, std::less<>> strings_;
};

}  // namespace pelmo
