/*
 * Turns command-line arguments into TranSettings and an Invocation, and renders the usage text and
 * a one-line account of what a companion serves. ParseArguments walks the arguments once: each is
 * first offered to AskedActions, which records actions, modifiers and their operands, and
 * otherwise to TakeOption, which applies a row of the option table and records it in GivenOptions
 * so clashes are found. CheckRequirements then tests the rules that need every given option, and
 * only after that does AskedActions resolve which action is meant. LogFormat and LogErrors derive
 * the log defaults that DescribeServing compares against, so it mentions only what differs.
 */
#include "tran/core/settings.h"

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <vector>

#include "tran/core/option_table.h"

namespace tran {

namespace {

// One "--key", "--key=value" or "--key value" argument, args[i]; i moves past a value it takes.
std::optional<std::string> TakeOption(std::span<const std::string_view> args, std::size_t& i,
                                      TranSettings& settings, GivenOptions& given) {
  const std::string_view arg = args[i];
  // Both a bare "--" and a word without "--" end here; a single-dash word is called an unknown
  // option, anything else an unexpected argument.
  if (!arg.starts_with("--") || arg.size() == 2) {
    return (arg.starts_with("-") ? "unknown option " : "unexpected argument ") + Quote(arg);
  }
  std::string_view key = arg.substr(2);
  std::optional<std::string_view> value;
  // The split is at the first '=', so "--log=a=b" gives key "log" and value "a=b"; "--key=" gives
  // an empty value, which still counts as given.
  if (const std::size_t equals = key.find('='); equals != std::string_view::npos) {
    value = key.substr(equals + 1);
    key = key.substr(0, equals);
  }
  const OptionRow* row = FindOption(key);
  if (!row) return "unknown option " + Quote(arg);
  std::string option = "option --";
  option += key;
  if (row->kind == OptionKind::kFlag && value) return option + " takes no value";
  // A value option with nothing attached takes the next argument whatever it looks like: "--log
  // --foreground" sets the log to "--foreground".
  if (row->kind == OptionKind::kValue && !value) {
    if (i + 1 >= args.size()) return option + " needs a value";
    value = args[++i];
  }
  // The option is applied first; a non-null Exclusion from given.Add then names a clash with an
  // option given earlier, worded for the command line.
  if (auto error = ApplyOption(*row, value, settings)) return error;
  if (const Exclusion* clash = given.Add(*row)) return std::string(clash->on_command_line);
  return std::nullopt;
}

std::optional<std::string> CheckRequirements(const GivenOptions& given,
                                             const TranSettings& settings) {
  for (const Requirement& requirement : kRequirements) {
    // A requirement is tested only when one of its options was given, and against the final
    // settings, so the order of the arguments does not matter.
    const bool asked = std::ranges::any_of(requirement.options,
                                           [&](std::string_view name) { return given.Has(name); });
    if (asked && !requirement.met(settings)) return std::string(requirement.message);
  }
  return std::nullopt;
}

// "--status, --stop and --restart": the actions that exclude each other.
std::string ExclusiveActionNames() {
  std::vector<std::string_view> names;
  for (const ActionRow& row : kActionRows) {
    // Only actions that do not answer at once exclude each other; with three names the loop writes
    // ", " before the second and " and " before the last.
    if (!row.answers_at_once) names.push_back(row.name);
  }
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += "--";
    text += names[i];
  }
  return text;
}

// "--convert needs IN and OUT": an action's operands, as the usage text names them.
std::string MissingOperands(const ActionRow& row) {
  std::string text = "--" + std::string(row.name) + " needs ";
  std::string_view rest = row.operands;
  // For operands "IN OUT": the first space adds "IN" and, with no space left, " and "; the return
  // appends "OUT", giving "--convert needs IN and OUT". "A B C" gives "A, B and C".
  for (std::size_t space; (space = rest.find(' ')) != std::string_view::npos;) {
    text += rest.substr(0, space);
    rest.remove_prefix(space + 1);
    text += rest.find(' ') == std::string_view::npos ? " and " : ", ";
  }
  return text += rest;
}

// The actions and modifiers one command line names.
class AskedActions {
 public:
  // False when args[at] is neither; at moves past the operands an action takes.
  bool Take(std::span<const std::string_view> args, std::size_t& at) {
    const std::string_view arg = args[at];
    const auto names = [arg](std::string_view name) {
      // Length, prefix and suffix together match "--name" exactly, so "--status=x" is no action
      // and falls through to TakeOption.
      return arg.size() == name.size() + 2 && arg.starts_with("--") && arg.ends_with(name);
    };
    for (std::size_t i = 0; i < std::size(kActionRows); ++i) {
      const ActionRow& row = kActionRows[i];
      if (names(row.name) || (!row.short_name.empty() && arg == row.short_name)) {
        actions_[i] = true;
        // Operands are taken verbatim even when they start with "--"; when the arguments run out
        // first, missing_ is set and stays set, and Resolve reports it before anything else.
        for (std::size_t n = 0; n < row.operand_count && !missing_; ++n) {
          if (at + 1 == args.size()) missing_ = &row;
          if (!missing_) operands_.emplace_back(args[++at]);
        }
        return true;
      }
    }
    // Modifiers match only their long "--name" form.
    for (std::size_t i = 0; i < std::size(kModifierRows); ++i) {
      if (names(kModifierRows[i].name)) {
        modifiers_[i] = true;
        return true;
      }
    }
    return false;
  }

  bool AskedAnyOf(const std::array<Action, 2>& actions) const {
    for (std::size_t i = 0; i < std::size(kActionRows); ++i) {
      // A modifier is accepted when any action in its modifies list was asked.
      if (actions_[i] && std::ranges::find(actions, kActionRows[i].action) != actions.end()) {
        return true;
      }
    }
    return false;
  }

  // "--json needs --status", "--all needs --status or --stop".
  static std::string NeedsMessage(const ModifierRow& modifier) {
    std::string text = "--" + std::string(modifier.name) + " needs";
    const char* joint = " --";
    for (const Action action : modifier.modifies) {
      // kServe is skipped; every other entry must have a row, since find's result is dereferenced.
      // For --all with status and stop: "--all needs --status or --stop".
      if (action == Action::kServe) continue;
      text += joint;
      text += std::ranges::find(kActionRows, action, &ActionRow::action)->name;
      joint = " or --";
    }
    return text;
  }

  std::optional<std::string> Resolve(Invocation& invocation) const {
    // The invocation is reset first; errors come in a fixed order: missing operands, then a
    // modifier without its action, then conflicting actions.
    invocation = Invocation{};
    if (missing_) return MissingOperands(*missing_);
    invocation.operands = operands_;
    for (std::size_t i = 0; i < std::size(kModifierRows); ++i) {
      if (!modifiers_[i]) continue;
      const ModifierRow& modifier = kModifierRows[i];
      if (!AskedAnyOf(modifier.modifies)) return NeedsMessage(modifier);
      // The row holds a pointer to the Invocation member it sets.
      invocation.*modifier.flag = true;
    }
    int exclusive = 0;
    for (std::size_t i = 0; i < std::size(kActionRows); ++i) {
      if (actions_[i] && !kActionRows[i].answers_at_once) {
        ++exclusive;
        // When only one exclusive action was asked it becomes the invocation's action.
        invocation.action = kActionRows[i].action;
      }
    }
    if (exclusive > 1) return ExclusiveActionNames() + " exclude each other";
    for (std::size_t i = 0; i < std::size(kActionRows); ++i) {
      // An action that answers at once overrides the exclusive one; the first such action in table
      // order wins.
      if (actions_[i] && kActionRows[i].answers_at_once) {
        invocation.action = kActionRows[i].action;
        break;
      }
    }
    return std::nullopt;
  }

 private:
  std::array<bool, std::size(kActionRows)> actions_{};
  std::array<bool, std::size(kModifierRows)> modifiers_{};
  std::vector<std::string> operands_;
  const ActionRow* missing_ = nullptr;  // an action short of its operands
};

// "  --name VALUE" and the help beside it, its lines in the help column.
void AppendUsageEntry(std::string& text, std::string_view name, std::string_view value,
                      std::string_view help) {
  // "  --log PATH" is 12 characters, so 10 spaces follow and the help starts at column 22; an
  // entry of 21 characters gets only 2 spaces and its help starts past the column.
  constexpr std::size_t kHelpColumn = 22;
  const std::size_t start = text.size();
  text += "  --";
  text += name;
  if (!value.empty()) {
    text += ' ';
    text += value;
  }
  const std::size_t width = text.size() - start;
  text.append(width + 2 <= kHelpColumn ? kHelpColumn - width : 2, ' ');
  for (std::size_t end; (end = help.find('\n')) != std::string_view::npos;) {
    text += help.substr(0, end + 1);
    // Each further line of the help is indented to the help column.
    text.append(kHelpColumn, ' ');
    help.remove_prefix(end + 1);
  }
  text += help;
  text += '\n';
}

}  // namespace

std::optional<std::string> ParseArguments(std::span<const std::string_view> args,
                                          TranSettings& settings, Invocation& invocation) {
  GivenOptions given;
  AskedActions asked;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Actions and modifiers are tried first, so a name in both tables acts as an action;
    // TakeOption may move i past a value it consumes.
    if (asked.Take(args, i)) continue;
    if (auto error = TakeOption(args, i, settings, given)) return error;
  }
  // Requirements are checked before the actions are resolved, so their error wins.
  if (auto error = CheckRequirements(given, settings)) return error;
  return asked.Resolve(invocation);
}

std::string SettingsFilePath(const char* xdg_config_home, const char* home) {
  std::string base;
  // $XDG_CONFIG_HOME is used only when it is absolute; a relative or empty one falls back to
  // $HOME/.config, and with neither set the path is empty.
  if (xdg_config_home && *xdg_config_home == '/') {
    base = xdg_config_home;
  } else if (home && *home) {
    base = std::string(home) + "/.config";
  } else {
    return {};
  }
  return base + "/zelk/zelk_tran.conf";
}

std::string UsageText() {
  std::string text =
      "Usage: zelk_tran [OPTION]...\n"
      "Hosts the pelmo bus and bridges it to a CAN bus.\n"
      "Without options it reads $XDG_CONFIG_HOME/zelk/zelk_tran.conf (if present) and runs\n"
      "in the background; options override the file.\n"
      "\n";
  for (const OptionRow& row : kOptionRows) {
    // Hidden options stay out of the usage text; actions follow, with their operands in the value
    // column.
    if (!row.hidden) AppendUsageEntry(text, row.name, row.value_name, row.help);
  }
  for (const ActionRow& row : kActionRows) AppendUsageEntry(text, row.name, row.operands, row.help);
  return text;
}

std::string DescribeServing(const TranSettings& settings) {
  const auto absolute = [](const std::string& path) {
    std::error_code ignored;
    // Absolute paths and the empty path pass unchanged; others are made absolute against the
    // current directory, so starts from different directories compare equal.
    return path.empty() || path.front() == '/' ? path
                                               : std::filesystem::absolute(path, ignored).string();
  };
  std::string text = "source " + DescribeSource(settings);
  if (settings.source == SourceKind::kReplay) {
    // A replay source replaces the text DescribeSource gave, to use the absolute path and add its
    // options.
    text = "source replay:" + absolute(settings.replay_path);
    if (!settings.replay_interface.empty()) text += ", interface " + settings.replay_interface;
    if (settings.replay_loop) text += ", loop";
    if (settings.replay_speed != 1.0) {
      std::ostringstream speed;
      // The stream prints the speed in its shortest default form, e.g. 2 as "2".
      speed << settings.replay_speed;
      text += ", speed " + speed.str();
    }
  }
  if (settings.hardware_time) text += ", hardware time";
  if (!settings.notify) text += ", no desktop notifications";
  if (settings.generate_rate > 0) {
    text += ", generating " + std::to_string(settings.generate_rate) + " frames/s";
  }
  if (settings.listen) {
    text += ", socketcand on " + settings.listen_address + ":" +
            (settings.listen_port ? std::to_string(settings.listen_port) : std::string("any port"));
    if (settings.listen_any_user) text += " for every user";
  }
  if (!settings.log_path.empty()) {
    // The format and the errors where they are not what the name and the format say.
    const CaptureFormat format = LogFormat(settings);
    text += ", log " + absolute(settings.log_path);
    // The format is mentioned only when it differs from the one the log's name implies.
    if (format != CaptureFormatForPath(settings.log_path)) {
      text += std::string(" as ") + CaptureFormatName(format);
    }
    // Errors are mentioned only against the format's default: a candump log with errors on reads "
    // with bus errors", a pcapng log with them off " without bus errors".
    if (LogErrors(settings) != (format != CaptureFormat::kCandump)) {
      text += LogErrors(settings) ? " with bus errors" : " without bus errors";
    }
    if (settings.log_max_size > 0) {
      text += " rotated at " + std::to_string(settings.log_max_size) + " bytes, " +
              std::to_string(settings.log_keep) + " kept";
    }
  }
  return text;
}

CaptureFormat LogFormat(const TranSettings& settings) {
  // The format given wins; otherwise the log's name decides.
  return settings.log_format.value_or(CaptureFormatForPath(settings.log_path));
}

bool LogErrors(const TranSettings& settings) {
  // Explicit errors setting wins; otherwise every format except candump logs errors.
  return settings.log_errors.value_or(LogFormat(settings) != CaptureFormat::kCandump);
}

std::string DescribeSource(const TranSettings& settings) {
  switch (settings.source) {
    case SourceKind::kSocketcan:
      return "socketcan:" + settings.iface;
    case SourceKind::kSocketcand:
      return "socketcand:" + settings.remote_host + ":" + std::to_string(settings.remote_port) +
             ":" + settings.remote_channel;
    case SourceKind::kReplay:
      return "replay:" + settings.replay_path;
    case SourceKind::kVirtual:
      break;
  }
  // kVirtual breaks out of the switch to reach this return.
  return "virtual";
}

}  // namespace tran
