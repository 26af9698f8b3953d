// The companion's settings: parsed from the configuration file and the command line by pure
// functions, so both can be tested and fuzzed without starting anything. Every option is a row
// of the table in option_table.h.
//
// Configuration file ($XDG_CONFIG_HOME/zelk/zelk_tran.conf), one setting per line:
//   # the companion's settings
//   source = socketcand:192.168.1.20:29536:can0
//   listen 29536
//   listen-any-user = no
//   log = /var/tmp/bus.pcapng
//   log-errors = no
//   log-max-size = 100M
//   log-keep = 10
//   foreground
// or, to play a recording instead of a CAN source (replay excludes source; loop, speed need it):
//   replay = /var/tmp/bus.log
//   loop
//   speed = 2
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contract/bus_address.h"
#include "tran/capture/capture_entry.h"

namespace tran {

inline constexpr const char* kVersionText = "zelk_tran 1.0.0.1";
// Seconds without any client after which a detached companion exits.
inline constexpr unsigned kDefaultIdleExitSeconds = 60;
inline constexpr std::uint64_t kMaxGenerateRate = 10'000'000;
inline constexpr double kMaxReplaySpeed = 1'000'000;
// --log-max-size and --log-keep: the smallest file that rotates, and the rotated files kept.
inline constexpr std::uint64_t kMinLogMaxSize = 4096;
inline constexpr unsigned kDefaultLogKeep = 5;
inline constexpr unsigned kMaxLogKeep = 1000;

enum class SourceKind { kVirtual, kSocketcan, kSocketcand, kReplay };

struct TranSettings {
  std::string bus_path;  // empty: the bus library's default address
  SourceKind source = SourceKind::kVirtual;
  bool source_named = false;  // a source or a replay was given (not the default)
  // With no source named: the default bus takes the one CAN adapter there is (adapter_sought),
  // and why it serves what it serves is said once (source_note).
  bool adapter_sought = false;
  std::string source_note;
  std::string iface;        // socketcan interface
  std::string remote_host;  // socketcand daemon
  std::uint16_t remote_port = 0;
  std::string remote_channel;
  std::string replay_path;       // replay: a candump -l log played as the CAN bus
  bool replay_loop = false;      // start the log again at its end
  double replay_speed = 1.0;     // time scale; 0: as fast as the consumers take the frames
  std::string replay_interface;  // replay only this interface's frames; empty: all
  bool listen = false;           // socketcand server
  std::string listen_address = "127.0.0.1";
  std::uint16_t listen_port = 0;  // 0: any free port (it is reported on start)
  bool listen_any_user = false;   // on loopback, serve socketcand clients of every user
  bool hardware_time = false;     // socketcan: the adapter's own receive stamps where given
  std::string log_path;
  // Unset: the format by the log's name, the errors by the format (LogFormat, LogErrors).
  std::optional<CaptureFormat> log_format;
  std::optional<bool> log_errors;
  std::uint64_t log_max_size = 0;       // bytes at which the log rotates; 0 never
  unsigned log_keep = kDefaultLogKeep;  // rotated log files kept
  std::uint64_t generate_rate = 0;      // frames per second, 0 off
  bool notify = true;  // changes of a served interface are desktop notifications too
  bool foreground = false;
  std::optional<unsigned> idle_exit_seconds;  // set by the hidden --idle-exit (tests); 0 never
};

// What the command line asks for besides the settings: to serve the bus, or an action.
enum class Action {
  kServe,
  kStatus,   // ask the companion serving the bus, then exit
  kList,     // list the machine's CAN interfaces, then exit
  kStop,     // ask the companion serving the bus to end, then exit
  kRestart,  // stop it, then serve with these settings
  kHelp,
  kVersion,
  kConvert,  // convert a capture into another format, then exit
};

struct Invocation {
  Action action = Action::kServe;
  bool json = false;  // kStatus, kList: as JSON
  bool all = false;   // kStatus, kStop: every bus of this user that a companion serves
  std::vector<std::string> operands;  // kConvert: IN and OUT
};

// The parsers return the error, naming the bad item, or nullopt.

// Applies the lines of a configuration file that belong to `bus` (see settings_file.h): the
// default bus's are those before the first section. The error names the line number.
std::optional<std::string> ParseSettingsText(std::string_view text, TranSettings& settings,
                                             std::string_view bus = pelmo::kDefaultBusName);

// Applies command-line arguments (without the program name) over `settings`, and says in
// `invocation` what they ask for.
std::optional<std::string> ParseArguments(std::span<const std::string_view> args,
                                          TranSettings& settings, Invocation& invocation);

// $XDG_CONFIG_HOME/zelk/zelk_tran.conf, else $HOME/.config/zelk/zelk_tran.conf; empty if neither.
std::string SettingsFilePath(const char* xdg_config_home, const char* home);

std::string UsageText();

// The log's format: as given, else by the log's name (.pcapng, .asc, anything else candump).
CaptureFormat LogFormat(const TranSettings& settings);
// Whether error frames and the bus's events go into the log: as given, else for pcapng and
// ASC but not for candump, whose default log stays what candump -l writes.
bool LogErrors(const TranSettings& settings);

// The source as written on the command line, e.g. "socketcan:can0".
std::string DescribeSource(const TranSettings& settings);

// What a companion with these settings serves, for comparing two starts on one bus, e.g.
// "source socketcan:can0, socketcand on 127.0.0.1:29536, log /var/tmp/bus.log". Relative
// paths are made absolute against the current directory.
std::string DescribeServing(const TranSettings& settings);

}  // namespace tran
