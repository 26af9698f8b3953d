// The table of zelk_tran's options. The command line, the settings file and the usage text all
// read it: a setting is one row here (and, when its value is of a kind of its own, a parser in
// option_values.h). The actions (--help, --status, ...) are rows of a table of their own: only
// the command line takes them, the settings file refuses their names, and they set no setting.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tran/core/option_values.h"
#include "tran/core/settings.h"

namespace tran {

enum class OptionKind {
  kFlag,   // bare on the command line; bare, or with a yes/no value, in the settings file
  kValue,  // "--log FILE" or "--log=FILE" on the command line; "log = FILE" or "log FILE"
};

// kCompanion options say how this process runs (the bus it serves, the foreground, the idle
// exit) and hold for the whole companion; kBus ones say what the bus is served with (what
// DescribeServing describes), which is what one bus's settings can differ in from another's.
enum class OptionScope { kCompanion, kBus };

// Parses a value (never empty) into the settings; returns the error naming the value.
using ApplyValue = std::optional<std::string> (*)(std::string_view value, TranSettings& settings);

struct OptionRow {
  std::string_view name;  // the long option without "--", and the settings-file key
  OptionKind kind = OptionKind::kFlag;
  std::string_view value_name;         // kValue: the value in the usage text, e.g. "PATH"
  ApplyValue apply = nullptr;          // kValue: what the value sets
  bool TranSettings::*flag = nullptr;  // kFlag: what it sets
  OptionScope scope = OptionScope::kBus;
  std::string_view help;  // the usage text's lines, '\n' between
  bool hidden = false;    // left out of the usage text (for tests)
};

constexpr OptionRow Value(std::string_view name, std::string_view value_name, ApplyValue apply,
                          OptionScope scope, std::string_view help) {
  return {name, OptionKind::kValue, value_name, apply, nullptr, scope, help};
}

constexpr OptionRow Flag(std::string_view name, bool TranSettings::*flag, OptionScope scope,
                         std::string_view help) {
  return {name, OptionKind::kFlag, {}, nullptr, flag, scope, help};
}

constexpr OptionRow Hidden(OptionRow row) {
  row.hidden = true;
  return row;
}

// In the order of the usage text.
inline constexpr OptionRow kOptionRows[] = {
    Value("bus", "NAME|PATH", ApplyBus, OptionScope::kCompanion,
          "serve the bus NAME (in $XDG_RUNTIME_DIR/pelmo, else\n"
          "/tmp/pelmo-UID), or the one at PATH (a value with a\n"
          "'/'); default: $PELMO_BUS, else the bus named bus"),
    Value("source", "SOURCE", ApplySource, OptionScope::kBus,
          "virtual (default), socketcan:IFACE or\n"
          "socketcand:HOST:PORT:CHANNEL"),
    Value("listen", "[ADDR:]PORT", ApplyListen, OptionScope::kBus,
          "also serve the bus as a socketcand daemon (raw mode);\n"
          "loopback unless ADDR is given (0.0.0.0 for all); on\n"
          "loopback it serves only clients of this user"),
    Flag("listen-any-user", &TranSettings::listen_any_user, OptionScope::kBus,
         "serve socketcand clients of every local user too\n"
         "(other addresses serve anyone: socketcand has no login)"),
    Flag("hardware-time", &TranSettings::hardware_time, OptionScope::kBus,
         "with socketcan: frames carry the adapter's own receive\n"
         "time where the driver gives one (as candump -H)"),
    Value("log", "FILE", SetText<&TranSettings::log_path>, OptionScope::kBus,
          "append every frame to FILE: pcapng if it ends in .pcapng,\n"
          "Vector ASC if in .asc, else candump -l; SIGHUP opens\n"
          "FILE anew (after logrotate renamed it)"),
    Value("log-max-size", "SIZE", ApplyLogMaxSize, OptionScope::kBus,
          "rotate the log before it grows past SIZE bytes (k, M, G:\n"
          "KiB, MiB, GiB; at least 4k): FILE.1, FILE.2, ..."),
    Value("log-keep", "N", ApplyLogKeep, OptionScope::kBus, "keep N rotated files (default 5)"),
    Value("log-format", "FORMAT", ApplyLogFormat, OptionScope::kBus,
          "the log's format whatever FILE's name: candump, pcapng\n"
          "or asc"),
    Value("log-errors", "yes|no", ApplyLogErrors, OptionScope::kBus,
          "also log error frames, the controller's state, the link\n"
          "going down and up and frames the kernel lost (default:\n"
          "yes for pcapng and ASC, no for candump)"),
    Value("generate", "RATE", ApplyGenerate, OptionScope::kBus,
          "put RATE generated frames per second on the bus"),
    Value("replay", "FILE", ApplyReplay, OptionScope::kBus,
          "play a capture (pcapng, ASC or candump -l, told apart by\n"
          "its content) onto the bus instead of a CAN source"),
    Flag("loop", &TranSettings::replay_loop, OptionScope::kBus,
         "start the replay again at the end of the log"),
    Value("speed", "X", ApplySpeed, OptionScope::kBus,
          "replay time scale: 2 twice as fast; 0 as fast as the\n"
          "clients take the frames, losing none (default 1)"),
    Value("replay-interface", "NAME", ApplyReplayInterface, OptionScope::kBus,
          "replay only the frames of interface NAME from a capture\n"
          "of several (candump -l any, merged pcapng files)"),
    Flag("notify", &TranSettings::notify, OptionScope::kBus,
         "tell the desktop when a served interface stops or\n"
         "takes up its frames again (default; notify = no: not)"),
    Flag("foreground", &TranSettings::foreground, OptionScope::kCompanion,
         "stay in the foreground, errors on stderr"),
    // The idle timeout in seconds, 0 never; also in the foreground.
    Hidden(Value("idle-exit", "SECONDS", ApplyIdleExit, OptionScope::kCompanion, "")),
};

// Options the command line may give only with another setting in force in the end (from the
// file or the command line), checked in this order once the command line is read.
struct Requirement {
  std::array<std::string_view, 2> options;  // any of these, given on the command line,
  bool (*met)(const TranSettings& settings);
  std::string_view message;  // when it is not met
};

inline constexpr Requirement kRequirements[] = {
    {{"loop", "speed"},
     [](const TranSettings& s) { return s.source == SourceKind::kReplay; },
     "--loop and --speed need --replay"},
    {{"replay-interface"},
     [](const TranSettings& s) { return s.source == SourceKind::kReplay; },
     "--replay-interface needs --replay"},
    {{"listen-any-user"},
     [](const TranSettings& s) { return s.listen; },
     "--listen-any-user needs --listen"},
    {{"log-max-size", "log-keep"},
     [](const TranSettings& s) { return !s.log_path.empty(); },
     "--log-max-size and --log-keep need --log"},
    {{"log-keep"},
     [](const TranSettings& s) { return s.log_max_size > 0; },
     "--log-keep needs --log-max-size"},
    {{"log-format", "log-errors"},
     [](const TranSettings& s) { return !s.log_path.empty(); },
     "--log-format and --log-errors need --log"},
};

// Options one layer of settings (the settings file, the command line) may not both give; a
// later layer overrides what an earlier one gave.
struct Exclusion {
  std::string_view first;
  std::string_view second;
  std::string_view in_file;          // the settings file's error
  std::string_view on_command_line;  // the command line's
};

inline constexpr Exclusion kExclusions[] = {
    // A replay is the CAN source.
    {"replay", "source", "replay and source exclude each other",
     "--replay and --source exclude each other (a replay is the source)"},
};

struct ActionRow {
  std::string_view name;        // the long option without "--"
  std::string_view short_name;  // e.g. "-h"; empty for none
  Action action;
  std::string_view operands;  // what the usage text shows after the name, e.g. "[--json]"
  std::string_view help;
  // Answered whatever else the command line asks (the first of them in this table); the other
  // actions exclude each other.
  bool answers_at_once = false;
  // The arguments after the name that the action takes, as they are (a file named "--x" too).
  std::size_t operand_count = 0;
};

// In the order of the usage text, after the options.
inline constexpr ActionRow kActionRows[] = {
    {"status", "", Action::kStatus, "[--json]",
     "show what the companion serving the bus is doing, and exit\n"
     "(1 when none serves it); --json for scripts; with --all,\n"
     "every bus of this user that a companion serves"},
    {"list", "", Action::kList, "[--json]",
     "list the machine's CAN interfaces (those down too), what is\n"
     "wrong with each and the command that mends it, and exit"},
    {"stop", "", Action::kStop, "[--all]",
     "ask the companion serving the bus (--all: every one of\n"
     "this user's) to end, and wait for it"},
    {"restart", "", Action::kRestart, "", "stop it, then start with the current settings"},
    {"convert", "", Action::kConvert, "IN OUT",
     "convert the capture IN (pcapng, ASC or candump -l) into\n"
     "OUT, in the format OUT's name says (.pcapng, .asc, else\n"
     "candump), and exit",
     false, 2},
    {"help", "-h", Action::kHelp, "", "show this help", true},
    {"version", "", Action::kVersion, "", "show the version", true},
};

// A modifier of one or two actions, refused without one of them.
struct ModifierRow {
  std::string_view name;  // the long option without "--"
  bool Invocation::*flag;
  std::array<Action, 2> modifies;  // kServe: none
};

inline constexpr ModifierRow kModifierRows[] = {
    {"json", &Invocation::json, {Action::kStatus, Action::kList}},
    {"all", &Invocation::all, {Action::kStatus, Action::kStop}},
};

// The row of an option, an action or a modifier by its long name; nullptr if none.
const OptionRow* FindOption(std::string_view name);
const ActionRow* FindAction(std::string_view name);
const ModifierRow* FindModifier(std::string_view name);

// Applies a row's value; nullopt for a bare key (a flag's "on"). Returns the error.
std::optional<std::string> ApplyOption(const OptionRow& row, std::optional<std::string_view> value,
                                       TranSettings& settings);

// The options one layer of settings has given, for the exclusions and the requirements.
class GivenOptions {
 public:
  // Notes the row; returns the exclusion the layer breaks with it, or nullptr.
  const Exclusion* Add(const OptionRow& row);
  bool Has(std::string_view name) const;

 private:
  std::vector<std::string_view> names_;
};

}  // namespace tran
