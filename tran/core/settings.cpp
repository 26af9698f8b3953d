#include "tran/core/settings.h"

#include <filesystem>
#include <sstream>
#include <vector>

#include "tran/core/option_values.h"

namespace tran {

namespace {

std::string_view Trim(std::string_view text) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<bool> ParseBool(std::optional<std::string_view> value) {
  if (!value) return true;
  if (*value == "true" || *value == "yes" || *value == "on" || *value == "1") return true;
  if (*value == "false" || *value == "no" || *value == "off" || *value == "0") return false;
  return std::nullopt;
}

bool TakesValue(std::string_view key) {
  return key == "bus" || key == "source" || key == "listen" || key == "log" || key == "generate" ||
         key == "idle-exit" || key == "replay" || key == "speed" || key == "log-max-size" ||
         key == "log-keep";
}

bool IsFlag(std::string_view key) {
  return key == "foreground" || key == "loop" || key == "listen-any-user" || key == "hardware-time";
}

// A replay is the CAN source: one layer of settings (the file, the command line) names either
// a source or a replay; a later layer overrides an earlier one.
struct SourceChoice {
  bool source = false;
  bool replay = false;
  bool replay_options = false;  // loop or speed
  // False once the layer has named both.
  bool Take(std::string_view key) {
    source = source || key == "source";
    replay = replay || key == "replay";
    replay_options = replay_options || key == "loop" || key == "speed";
    return !(source && replay);
  }
};

}  // namespace

std::optional<std::string> ApplySetting(std::string_view key, std::optional<std::string_view> value,
                                        TranSettings& settings) {
  if (IsFlag(key)) {
    const auto flag = ParseBool(value);
    if (!flag) {
      return "bad value " + Quote(*value) + " for " + std::string(key) +
             " (expected true or false)";
    }
    (key == "loop"              ? settings.replay_loop
     : key == "listen-any-user" ? settings.listen_any_user
     : key == "hardware-time"   ? settings.hardware_time
                                : settings.foreground) = *flag;
    return std::nullopt;
  }
  if (!TakesValue(key)) return "unknown setting " + Quote(key);
  if (!value || value->empty()) return "missing value for " + std::string(key);
  if (key == "bus") {
    settings.bus_path = std::string(*value);
    return std::nullopt;
  }
  if (key == "source") return ApplySource(*value, settings);
  if (key == "listen") return ApplyListen(*value, settings);
  if (key == "log") {
    settings.log_path = std::string(*value);
    return std::nullopt;
  }
  if (key == "log-max-size") return ApplyLogMaxSize(*value, settings);
  if (key == "log-keep") return ApplyLogKeep(*value, settings);
  if (key == "replay") return ApplyReplay(*value, settings);
  if (key == "speed") return ApplySpeed(*value, settings);
  if (key == "generate") return ApplyGenerate(*value, settings);
  return ApplyIdleExit(*value, settings);
}

std::optional<std::string> ParseSettingsText(std::string_view text, TranSettings& settings) {
  std::size_t line_number = 0;
  SourceChoice choice;
  while (!text.empty()) {
    ++line_number;
    const std::size_t end = text.find('\n');
    const std::string_view raw = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const std::string_view line = Trim(raw);
    if (line.empty() || line.front() == '#') continue;
    // "key = value", "key value" or a bare "key".
    const std::size_t key_end = line.find_first_of(" \t=");
    const std::string_view key = line.substr(0, key_end);
    std::optional<std::string_view> value;
    if (key_end != std::string_view::npos) {
      std::string_view rest = Trim(line.substr(key_end));
      if (!rest.empty() && rest.front() == '=') rest = Trim(rest.substr(1));
      value = rest;
    }
    if (key == "help" || key == "version" || key == "status" || key == "json" || key == "stop" ||
        key == "restart") {
      return "line " + std::to_string(line_number) + ": " + Quote(key) + " is not a setting";
    }
    auto error = ApplySetting(key, value, settings);
    if (!error && !choice.Take(key)) error = "replay and source exclude each other";
    if (error) return "line " + std::to_string(line_number) + ": " + *error;
  }
  return std::nullopt;
}

std::optional<std::string> ParseArguments(std::span<const std::string_view> args,
                                          TranSettings& settings) {
  SourceChoice choice;
  bool any_user_given = false;
  bool rotation_given = false;
  bool keep_given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "-h" || arg == "--help") {
      settings.help = true;
      continue;
    }
    if (arg == "--version") {
      settings.version = true;
      continue;
    }
    if (arg == "--status" || arg == "--json" || arg == "--stop" || arg == "--restart") {
      (arg == "--status" ? settings.status
       : arg == "--json" ? settings.json
       : arg == "--stop" ? settings.stop
                         : settings.restart) = true;
      continue;
    }
    if (!arg.starts_with("--") || arg.size() == 2) {
      return (arg.starts_with("-") ? "unknown option " : "unexpected argument ") + Quote(arg);
    }
    std::string_view key = arg.substr(2);
    std::optional<std::string_view> value;
    const std::size_t equals = key.find('=');
    if (equals != std::string_view::npos) {
      value = key.substr(equals + 1);
      key = key.substr(0, equals);
    }
    if (IsFlag(key)) {
      if (value) return "option --" + std::string(key) + " takes no value";
    } else if (!TakesValue(key)) {
      return "unknown option " + Quote(arg);
    } else if (!value) {
      if (i + 1 >= args.size()) return "option --" + std::string(key) + " needs a value";
      value = args[++i];
    }
    if (auto error = ApplySetting(key, value, settings)) return error;
    any_user_given = any_user_given || key == "listen-any-user";
    rotation_given = rotation_given || key == "log-max-size" || key == "log-keep";
    keep_given = keep_given || key == "log-keep";
    if (!choice.Take(key))
      return "--replay and --source exclude each other (a replay is the source)";
  }
  if (choice.replay_options && settings.source != SourceKind::kReplay) {
    return "--loop and --speed need --replay";
  }
  if (any_user_given && !settings.listen) return "--listen-any-user needs --listen";
  if (rotation_given && settings.log_path.empty()) {
    return "--log-max-size and --log-keep need --log";
  }
  if (keep_given && settings.log_max_size == 0) return "--log-keep needs --log-max-size";
  if (settings.json && !settings.status) return "--json needs --status";
  if (settings.status + settings.stop + settings.restart > 1) {
    return "--status, --stop and --restart exclude each other";
  }
  return std::nullopt;
}

std::string SettingsFilePath(const char* xdg_config_home, const char* home) {
  std::string base;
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
  return "Usage: zelk_tran [OPTION]...\n"
         "Hosts the pelmo bus and bridges it to a CAN bus.\n"
         "Without options it reads $XDG_CONFIG_HOME/zelk/zelk_tran.conf (if present) and runs\n"
         "in the background; options override the file.\n"
         "\n"
         "  --bus PATH          serve the bus at PATH (default: $PELMO_BUS, else\n"
         "                      $XDG_RUNTIME_DIR/pelmo/bus, else /tmp/pelmo-UID/bus)\n"
         "  --source SOURCE     virtual (default), socketcan:IFACE or\n"
         "                      socketcand:HOST:PORT:CHANNEL\n"
         "  --listen [ADDR:]PORT  also serve the bus as a socketcand daemon (raw mode);\n"
         "                      loopback unless ADDR is given (0.0.0.0 for all); on\n"
         "                      loopback it serves only clients of this user\n"
         "  --listen-any-user   serve socketcand clients of every local user too\n"
         "                      (other addresses serve anyone: socketcand has no login)\n"
         "  --hardware-time     with socketcan: frames carry the adapter's own receive\n"
         "                      time where the driver gives one (as candump -H)\n"
         "  --log FILE          append every frame to FILE in candump -l format; SIGHUP\n"
         "                      opens FILE anew (after logrotate renamed it)\n"
         "  --log-max-size SIZE  rotate the log before it grows past SIZE bytes (k, M, G:\n"
         "                      KiB, MiB, GiB; at least 4k): FILE.1, FILE.2, ...\n"
         "  --log-keep N        keep N rotated files (default 5)\n"
         "  --generate RATE     put RATE generated frames per second on the bus\n"
         "  --replay FILE       play a candump -l log onto the bus instead of a CAN source\n"
         "  --loop              start the replay again at the end of the log\n"
         "  --speed X           replay time scale: 2 twice as fast; 0 as fast as the\n"
         "                      clients take the frames, losing none (default 1)\n"
         "  --foreground        stay in the foreground, errors on stderr\n"
         "  --status [--json]   show what the companion serving the bus is doing, and exit\n"
         "                      (1 when none serves it); --json for scripts\n"
         "  --stop              ask the companion serving the bus to end, and wait for it\n"
         "  --restart           stop it, then start with the current settings\n"
         "  --help              show this help\n"
         "  --version           show the version\n";
}

std::string DescribeServing(const TranSettings& settings) {
  const auto absolute = [](const std::string& path) {
    std::error_code ignored;
    return path.empty() || path.front() == '/' ? path
                                               : std::filesystem::absolute(path, ignored).string();
  };
  std::string text = "source " + DescribeSource(settings);
  if (settings.source == SourceKind::kReplay) {
    text = "source replay:" + absolute(settings.replay_path);
    if (settings.replay_loop) text += ", loop";
    if (settings.replay_speed != 1.0) {
      std::ostringstream speed;
      speed << settings.replay_speed;
      text += ", speed " + speed.str();
    }
  }
  if (settings.hardware_time) text += ", hardware time";
  if (settings.generate_rate > 0) {
    text += ", generating " + std::to_string(settings.generate_rate) + " frames/s";
  }
  if (settings.listen) {
    text += ", socketcand on " + settings.listen_address + ":" +
            (settings.listen_port ? std::to_string(settings.listen_port) : std::string("any port"));
    if (settings.listen_any_user) text += " for every user";
  }
  if (!settings.log_path.empty()) {
    text += ", log " + absolute(settings.log_path);
    if (settings.log_max_size > 0) {
      text += " rotated at " + std::to_string(settings.log_max_size) + " bytes, " +
              std::to_string(settings.log_keep) + " kept";
    }
  }
  return text;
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
  return "virtual";
}

}  // namespace tran
