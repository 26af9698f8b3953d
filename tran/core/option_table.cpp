/*
 * Finds table rows by long name, applies one option's value to the settings, and records the
 * options a settings layer has given so that an exclusion is reported as soon as its second option
 * arrives. A compile-time check fails the build when a requirement, an exclusion or a modifier
 * names an option or action with no row.
 */
#include "tran/core/option_table.h"

#include <algorithm>

namespace tran {

namespace {

// Without pointers: GCC 12 cannot compare them in a constant expression under -fsanitize=undefined.
constexpr bool IsOption(std::string_view name) {
  return std::ranges::any_of(kOptionRows,
                             [name](const OptionRow& row) { return row.name == name; });
}

// The requirements and exclusions name options (a typo would drop a check), and each
// modifier's action is in the table.
constexpr bool TablesAgree() {
  for (const Requirement& requirement : kRequirements) {
    // By reference: GCC 12 takes a copy of an element here for a modification of the table.
    for (const std::string_view& name : requirement.options) {
      // A requirement with one option leaves its second slot empty, and that slot is skipped
      // rather than looked up.
      if (!name.empty() && !IsOption(name)) return false;
    }
  }
  for (const Exclusion& exclusion : kExclusions) {
    if (!IsOption(exclusion.first) || !IsOption(exclusion.second)) return false;
  }
  return std::ranges::all_of(kModifierRows, [](const ModifierRow& modifier) {
    return std::ranges::all_of(modifier.modifies, [](Action action) {
      // kServe fills a modifier's unused slot and has no action row of its own.
      return action == Action::kServe ||
             std::ranges::any_of(kActionRows,
                                 [&](const ActionRow& row) { return row.action == action; });
    });
  });
}
// Any mismatch between the tables fails the build rather than a run.
static_assert(TablesAgree());

std::optional<bool> ParseBool(std::optional<std::string_view> value) {
  // A bare key turns the flag on; the words are matched exactly, so "Yes" or "TRUE" is refused.
  if (!value) return true;
  if (*value == "true" || *value == "yes" || *value == "on" || *value == "1") return true;
  if (*value == "false" || *value == "no" || *value == "off" || *value == "0") return false;
  return std::nullopt;
}

}  // namespace

const OptionRow* FindOption(std::string_view name) {
  const auto row = std::ranges::find(kOptionRows, name, &OptionRow::name);
  return row == std::end(kOptionRows) ? nullptr : row;
}

const ActionRow* FindAction(std::string_view name) {
  const auto row = std::ranges::find(kActionRows, name, &ActionRow::name);
  return row == std::end(kActionRows) ? nullptr : row;
}

const ModifierRow* FindModifier(std::string_view name) {
  const auto row = std::ranges::find(kModifierRows, name, &ModifierRow::name);
  return row == std::end(kModifierRows) ? nullptr : row;
}

std::optional<std::string> ApplyOption(const OptionRow& row, std::optional<std::string_view> value,
                                       TranSettings& settings) {
  if (row.kind == OptionKind::kFlag) {
    const auto on = ParseBool(value);
    if (!on) {
      // ParseBool fails only on a present value, so *value is set here.
      return "bad value " + Quote(*value) + " for " + std::string(row.name) +
             " (expected true or false)";
    }
    settings.*row.flag = *on;
    return std::nullopt;
  }
  // An empty value is refused before the row's parser runs, so every parser may treat its value as
  // non-empty.
  if (!value || value->empty()) return "missing value for " + std::string(row.name);
  return row.apply(*value, settings);
}

const Exclusion* GivenOptions::Add(const OptionRow& row) {
  // A name given twice is noted once. With replay noted, adding source returns the replay/source
  // exclusion, and so does every later Add in that layer.
  if (!Has(row.name)) names_.push_back(row.name);
  for (const Exclusion& exclusion : kExclusions) {
    if (Has(exclusion.first) && Has(exclusion.second)) return &exclusion;
  }
  return nullptr;
}

bool GivenOptions::Has(std::string_view name) const {
  return std::ranges::find(names_, name) != names_.end();
}

}  // namespace tran
