/*
 * Splits a settings file into lines by bus and applies one bus's lines to TranSettings through the
 * same option table as the command line. ReadSettingsLines walks the text once, tagging each
 * setting with its line number and the section current there; ParseSettingsText applies only the
 * chosen bus's lines, then CheckNothingShared parses every other section to refuse a log file or
 * socketcand port that two buses share. ChooseServedBus picks the bus, and so the section, before
 * any settings are applied, looking at the command line's --bus, then the file's unsectioned bus
 * line, then $PELMO_BUS.
 */
#include "tran/core/settings_file.h"

#include <filesystem>
#include <set>

#include "contract/bus_address.h"
#include "tran/core/option_table.h"

namespace tran {

namespace {

std::string_view Trim(std::string_view text) {
  // Carriage returns count as space, so files with CRLF line ends read the same.
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string AtLine(std::size_t number, const std::string& error) {
  return "line " + std::to_string(number) + ": " + error;
}

// "[NAME]" starts the settings of bus NAME: the name of the section, checked as a bus name.
std::optional<std::string> ReadSectionHeader(std::string_view line, std::string_view& name) {
  // "[]" passes this check with an empty name, which ResolveBus judges; "[can1" is refused. The
  // name is trimmed, so "[ can1 ]" is "can1".
  if (line.size() < 2 || line.back() != ']') return "a section is written [NAME]";
  name = Trim(line.substr(1, line.size() - 2));
  if (name.find('/') != std::string_view::npos) {
    return "bad bus name " + Quote(name) + " (a section names a bus, not a path)";
  }
  std::string error;
  if (!pelmo::ResolveBus(name, &error)) return error;
  return std::nullopt;
}

std::optional<std::string> ApplySettingsLine(const SettingsLine& line, TranSettings& settings,
                                             GivenOptions& given) {
  const OptionRow* row = FindOption(line.key);
  if (!row) {
    // Action and modifier names are command-line only, and get their own message.
    if (FindAction(line.key) || FindModifier(line.key))
      return Quote(line.key) + " is not a setting";
    return "unknown setting " + Quote(line.key);
  }
  // Options for the whole companion are accepted only before the first section header.
  if (line.in_section && row->scope == OptionScope::kCompanion) {
    return Quote(line.key) + " holds for the whole companion: it goes before the first section";
  }
  if (auto error = ApplyOption(*row, line.value, settings)) return error;
  if (const Exclusion* clash = given.Add(*row)) return std::string(clash->in_file);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ReadSettingsLines(std::string_view text,
                                             std::vector<SettingsLine>& lines) {
  // Lines before any header belong to the default bus; a later section with its name adds to it,
  // with in_section set.
  std::string_view section = pelmo::kDefaultBusName;
  bool in_section = false;
  for (std::size_t number = 1; !text.empty(); ++number) {
    const std::size_t end = text.find('\n');
    const std::string_view line = Trim(text.substr(0, end));
    // A last line without a newline is read whole and empties the text; blank and comment lines
    // still advance the line number.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Only a whole line starting with '#' is a comment: in "log = a # b" the value is "a # b".
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      if (auto error = ReadSectionHeader(line, section)) return AtLine(number, *error);
      in_section = true;
      continue;
    }
    // The key ends at the first space, tab or '='; "log=/a" and "log = /a" both give "/a", a bare
    // "foreground" has no value, and "log =" has an empty one. Keys and values view the text,
    // which must outlive the lines.
    const std::size_t key_end = line.find_first_of(" \t=");
    SettingsLine& setting = lines.emplace_back();
    setting.number = number;
    setting.section = section;
    setting.in_section = in_section;
    setting.key = line.substr(0, key_end);
    if (key_end != std::string_view::npos) {
      std::string_view rest = Trim(line.substr(key_end));
      if (!rest.empty() && rest.front() == '=') rest = Trim(rest.substr(1));
      setting.value = rest;
    }
  }
  return std::nullopt;
}

namespace {

// The line of the last `key` among the bus's lines; 0 when none.
std::size_t LineOf(const std::vector<SettingsLine>& lines, std::string_view bus,
                   std::string_view key) {
  std::size_t number = 0;
  for (const SettingsLine& line : lines) {
    // The last line wins, as it does when the settings are applied.
    if (line.section == bus && line.key == key) number = line.number;
  }
  return number;
}

std::string Normal(const std::string& path) {
  std::error_code ignored;
  // Normalising lets "./bus.log" and "sub/../bus.log" match the absolute path they name; symbolic
  // links are not followed.
  return std::filesystem::absolute(path, ignored).lexically_normal().string();
}

// What the bus's settings share with another bus's in the same file: a log file or a socketcand
// port. Another bus's lines that do not parse are that bus's companion's to report.
std::optional<std::string> CheckNothingShared(const std::vector<SettingsLine>& lines,
                                              std::string_view bus, const TranSettings& ours) {
  std::set<std::string_view> others;
  for (const SettingsLine& line : lines) {
    // The set lists each other section once.
    if (line.section != bus) others.insert(line.section);
  }
  for (const std::string_view other : others) {
    TranSettings theirs;
    GivenOptions given;
    bool parsed = true;
    for (const SettingsLine& line : lines) {
      // Applying a bus's lines stops at its first error, and that bus is then skipped.
      if (line.section == other && parsed) parsed = !ApplySettingsLine(line, theirs, given);
    }
    if (!parsed) continue;
    const std::string bus_other = "bus " + std::string(other);
    if (!ours.log_path.empty() && Normal(ours.log_path) == Normal(theirs.log_path)) {
      return AtLine(LineOf(lines, bus, "log"), "the log " + ours.log_path + " is also the log of " +
                                                   bus_other + " (line " +
                                                   std::to_string(LineOf(lines, other, "log")) +
                                                   "); each bus needs a log of its own");
    }
    // Port 0 takes any free port, so it never clashes.
    if (ours.listen && theirs.listen && ours.listen_port != 0 &&
        ours.listen_port == theirs.listen_port) {
      return AtLine(LineOf(lines, bus, "listen"),
                    "port " + std::to_string(ours.listen_port) +
                        " is also the socketcand port of " + bus_other + " (line " +
                        std::to_string(LineOf(lines, other, "listen")) +
                        "); each bus needs a port of its own");
    }
  }
  return std::nullopt;
}

// The value of --bus on the command line, skipping the values of the options that take one.
std::optional<std::string_view> CommandLineBus(std::span<const std::string_view> args) {
  std::optional<std::string_view> bus;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!args[i].starts_with("--")) continue;
    std::string_view key = args[i].substr(2);
    std::optional<std::string_view> value;
    if (const std::size_t equals = key.find('='); equals != std::string_view::npos) {
      value = key.substr(equals + 1);
      key = key.substr(0, equals);
    }
    if (const ActionRow* action = FindAction(key)) {
      i += action->operand_count;  // operands are no options
      continue;
    }
    const OptionRow* row = FindOption(key);
    if (!row || row->kind != OptionKind::kValue) continue;
    // Like TakeOption, a value option without '=' consumes the next argument, so in "--log --bus
    // x" the "--bus" is the log's value and no bus is found.
    if (!value && i + 1 < args.size()) value = args[++i];
    // The last non-empty --bus wins; an empty one is ignored.
    if (key == "bus" && value && !value->empty()) bus = value;
  }
  return bus;
}

// The default bus's own `bus` line, and its number; nullopt when it has none.
std::optional<SettingsLine> FileBusLine(std::string_view text) {
  std::vector<SettingsLine> lines;
  // The default bus's lines all come before the first header, so ReadSettingsLines has read them
  // even when it stops at a bad header.
  ReadSettingsLines(text, lines);  // a bad header is reported when the bus's lines are read
  std::optional<SettingsLine> found;
  for (const SettingsLine& line : lines) {
    if (!line.in_section && line.key == "bus" && line.value && !line.value->empty()) found = line;
  }
  return found;
}

}  // namespace

std::optional<std::string> ParseSettingsText(std::string_view text, TranSettings& settings,
                                             std::string_view bus) {
  std::vector<SettingsLine> lines;
  if (auto error = ReadSettingsLines(text, lines)) return error;
  GivenOptions given;
  for (const SettingsLine& line : lines) {
    // Sections are compared by name, so a "[bus]" section also applies to the default bus.
    if (line.section != bus) continue;
    if (auto error = ApplySettingsLine(line, settings, given)) return AtLine(line.number, *error);
  }
  // The check needs this bus's final settings, so it runs after all its lines.
  return CheckNothingShared(lines, bus, settings);
}

std::optional<ServedBus> ChooseServedBus(std::span<const std::string_view> args,
                                         std::string_view file_text, const char* pelmo_bus,
                                         std::string* error) {
  std::optional<std::string_view> named = CommandLineBus(args);
  std::string where = "--bus";
  bool from_file = false;
  // --bus wins; the file's bus line comes next, then $PELMO_BUS.
  if (!named) {
    if (const std::optional<SettingsLine> line = FileBusLine(file_text)) {
      named = line->value;
      where = "line " + std::to_string(line->number);
      from_file = true;
    } else if (pelmo_bus && *pelmo_bus) {
      named = pelmo_bus;
      where = "PELMO_BUS";
    }
  }
  // With nothing named, the bus "bus" in the bus folder is served with the default section.
  if (!named) return ServedBus{pelmo::BusFolder() + "/" + pelmo::kDefaultBusName, "bus"};
  std::string why;
  std::optional<std::string> path = pelmo::ResolveBus(*named, &why);
  if (!path) {
    *error = where + ": " + why;
    return std::nullopt;
  }
  const std::string name = pelmo::BusDisplayName(*path);
  // A display name that differs from the path marks a bus in the folder, served with its own
  // section, e.g. "--bus can1" uses "[can1]"; a bus named by the file's own bus line, or by a path
  // elsewhere, uses the default section.
  const bool in_folder = name != *path;
  return ServedBus{*path, from_file || !in_folder ? pelmo::kDefaultBusName : name};
}

}  // namespace tran
