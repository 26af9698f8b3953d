/*
 * Parses the command lines of the dump and send tools into their option structs, or into a help or
 * error result with a message. An ArgWalker steps through the arguments once, left to right; each
 * parser checks the current argument against its options, and the first error ends parsing, so an
 * error before "--help" wins over it. Bus options go through take_bus, which resolves names to
 * paths and rejects duplicates, and counts go through ParseDecimal with a range per option.
 */
#include "tools/tool_args.h"

#include <algorithm>
#include <filesystem>
#include <limits>

#include "contract/bus_address.h"

namespace tools {

const char kDumpUsage[] =
    "usage: zelk_dump [--bus NAME|PATH]... [-f HEX] [-n COUNT]\n"
    "Prints every frame delivered on the bus as the monitor's log line, one per line.\n"
    "  --bus NAME|PATH  the bus to show; given several times, the frames of all of them in\n"
    "            the order they arrive, each line led by its bus's name and a space\n"
    "  -f HEX    show only this identifier (at most 4 characters, read as the monitor's\n"
    "            filter box reads it)\n"
    "  -n COUNT  exit after COUNT shown lines, over all buses (default: run until SIGINT or\n"
    "            SIGTERM)\n"
    "  --help    show this text\n"
    "A bus NAME (letters, digits, '-', '_', '.') is the bus of that name in the bus folder,\n"
    "$XDG_RUNTIME_DIR/pelmo, else /tmp/pelmo-<uid>; a PATH has a '/'. Without --bus, the\n"
    "bus is $PELMO_BUS (a name or a path), else the one named \"bus\".\n";

const char kSendUsage[] =
    "usage: zelk_send [--bus NAME|PATH] [-r COUNT] [-i MS] LINE...\n"
    "Encodes each LINE as the monitor's send box does and posts it on the bus.\n"
    "A LINE is an identifier and up to eight data bytes in hex, e.g. \"115599 00 22 99\"\n"
    "(an identifier of four or more characters is extended); at most 32 characters.\n"
    "  --bus NAME|PATH  the bus to post on\n"
    "  -r COUNT  send the whole set of lines COUNT times (default 1)\n"
    "  -i MS     wait MS milliseconds between two sends (default 0)\n"
    "  --help    show this text\n"
    "Returns once the hub has every frame; exits 1 if the hub takes no frame for 5 s or\n"
    "does not confirm receiving them.\n"
    "A bus NAME (letters, digits, '-', '_', '.') is the bus of that name in the bus folder,\n"
    "$XDG_RUNTIME_DIR/pelmo, else /tmp/pelmo-<uid>; a PATH has a '/'. Without --bus, the\n"
    "bus is $PELMO_BUS (a name or a path), else the one named \"bus\".\n";

namespace {

namespace fs = std::filesystem;

// Walks the arguments of one tool: options with a value ("-n 5" or "-n5"), "--help",
// "--" ending the options, and positional arguments.
class ArgWalker {
 public:
  // Only a reference is kept: the argument vector must outlive the walker.
  explicit ArgWalker(const std::vector<std::string_view>& args) : args_(args) {}

  bool Done() const { return index_ >= args_.size(); }
  std::string_view Current() const { return args_[index_]; }
  bool OptionsEnded() const { return options_ended_; }
  void EndOptions() {
    options_ended_ = true;
    ++index_;
  }
  void Skip() { ++index_; }

  // Takes the value of the single-letter option at the current argument.
  std::optional<std::string_view> TakeValue() {
    // Does not check the option letter itself; callers have matched it. "-n5" gives "5"; "-n"
    // alone takes the next argument whatever it is, so "-n -5" yields "-5", which ParseDecimal
    // then rejects.
    const std::string_view arg = args_[index_++];
    if (arg.size() > 2) return arg.substr(2);
    if (Done()) return std::nullopt;
    return args_[index_++];
  }

  // Whether the current argument is the long option `name`, as "--name VALUE" or "--name=VALUE".
  bool AtLong(std::string_view name) const {
    // "--bus" and "--bus=x" match, "--buses" does not. The index is reached only when the argument
    // is longer than "--" plus the name, since a shorter one fails starts_with and an equal one
    // ends the check early.
    const std::string_view arg = args_[index_];
    return arg.starts_with("--") && arg.substr(2).starts_with(name) &&
           (arg.size() == name.size() + 2 || arg[name.size() + 2] == '=');
  }
  // Takes the value of the long option at the current argument.
  std::optional<std::string_view> TakeLongValue() {
    const std::string_view arg = args_[index_++];
    // Splits at the first '=': "--bus=a=b" gives "a=b", and "--bus=" gives an empty value, left
    // for ResolveBus to judge.
    if (const auto equals = arg.find('='); equals != std::string_view::npos) {
      return arg.substr(equals + 1);
    }
    if (Done()) return std::nullopt;
    return args_[index_++];
  }

 private:
  const std::vector<std::string_view>& args_;
  std::size_t index_ = 0;
  bool options_ended_ = false;
};

// Used as the bus limit of zelk_dump, so the list never reaches it and any number of buses is
// taken.
constexpr std::size_t kAnyNumber = std::numeric_limits<std::size_t>::max();

// A lone "-" is not an option: zelk_send takes it as a line, zelk_dump rejects it as an unexpected
// argument.
bool is_option(std::string_view arg) { return arg.size() > 1 && arg[0] == '-'; }

std::string quoted(std::string_view text) {
  // Built by appending: GCC 12 gives a false -Wrestrict on "'" + std::string(...) at -O3.
  std::string out;
  out.reserve(text.size() + 2);
  out.append(1, '\'').append(text).append(1, '\'');
  return out;
}

// The options are left default-constructed; only status and message are set.
template <typename Options>
Parsed<Options> error(std::string message) {
  Parsed<Options> parsed;
  parsed.status = ParseStatus::kError;
  parsed.error = std::move(message);
  return parsed;
}

// Takes a --bus option into buses, resolved to its path: a bus name stands for the bus in the
// bus folder. False, with the reason in *error, for a missing value, a bad name, a bus given
// twice, or a second bus where only one is taken (max_buses).
bool take_bus(ArgWalker& walk, std::vector<std::string>& buses, std::size_t max_buses,
              std::string* error) {
  const auto value = walk.TakeLongValue();
  if (!value) {
    *error = "option --bus needs a value (a bus name or path)";
    return false;
  }
  std::string why;
  auto path = pelmo::ResolveBus(*value, &why);
  if (!path) {
    *error = "--bus: " + why;
    return false;
  }
  // Paths are compared after lexically_normal, so "/run/p/bus" and "/run/p/./bus" count as the
  // same bus; symbolic links are not followed.
  const auto same_bus = [&](const std::string& other) {
    return fs::path(other).lexically_normal() == fs::path(*path).lexically_normal();
  };
  // The duplicate check runs before the count check, so giving zelk_send the same bus twice
  // reports that bus by name rather than the one-bus limit.
  if (std::any_of(buses.begin(), buses.end(), same_bus)) {
    *error = "--bus: the bus " + quoted(*value) + " is given twice";
    return false;
  }
  if (buses.size() == max_buses) {
    *error = "--bus is given twice (zelk_send posts on one bus)";
    return false;
  }
  buses.push_back(std::move(*path));
  return true;
}

}  // namespace

// Buses given on the command line are returned as they are; otherwise the single default bus, with
// ResolveDefaultBus filling *error when it fails.
std::optional<std::vector<std::string>> ChosenBuses(const std::vector<std::string>& given,
                                                    std::string* error) {
  if (!given.empty()) return given;
  auto path = pelmo::ResolveDefaultBus(error);
  if (!path) return std::nullopt;
  return std::vector<std::string>{std::move(*path)};
}

// Only plain digits: no sign, space or "0x". The 20-character limit matches the digit count of the
// largest uint64_t, and leading zeros count toward it.
std::optional<std::uint64_t> ParseDecimal(std::string_view text, std::uint64_t min,
                                          std::uint64_t max) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Rejects the step before it overflows: at 1844674407370955161, digit 6 gives
    // (18446744073709551615 - 6) / 10 = 1844674407370955160, which is smaller, so
    // 18446744073709551616 is refused, while digit 5 passes and yields the maximum.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value < min || value > max) return std::nullopt;
  return value;
}

Parsed<DumpOptions> ParseDumpArgs(const std::vector<std::string_view>& args) {
  Parsed<DumpOptions> parsed;
  ArgWalker walk(args);
  while (!walk.Done()) {
    const std::string_view arg = walk.Current();
    // Help is returned at once, without the rest being checked, but only when no earlier argument
    // failed.
    if (arg == "--help" || arg == "-h") {
      parsed.status = ParseStatus::kHelp;
      return parsed;
    }
    if (walk.AtLong("bus")) {
      std::string why;
      if (!take_bus(walk, parsed.options.buses, kAnyNumber, &why)) return error<DumpOptions>(why);
    } else if (arg.starts_with("-f")) {
      const auto value = walk.TakeValue();
      if (!value) return error<DumpOptions>("option -f needs a value (the identifier to show)");
      if (value->size() > kMaxFilterChars) {
        return error<DumpOptions>("filter " + quoted(*value) +
                                  " for -f is longer than 4 characters");
      }
      parsed.options.filter_text = std::string(*value);
    } else if (arg.starts_with("-n")) {
      const auto value = walk.TakeValue();
      if (!value) return error<DumpOptions>("option -n needs a value (a count of lines)");
      // The count is limited to 1 through the largest int64_t, though it is held as a uint64_t.
      const auto count = ParseDecimal(*value, 1, std::numeric_limits<std::int64_t>::max());
      if (!count) {
        return error<DumpOptions>("count " + quoted(*value) +
                                  " for -n is not a whole number from 1 up");
      }
      parsed.options.count = *count;
    } else if (is_option(arg)) {
      return error<DumpOptions>("unknown option " + quoted(arg));
    } else {
      return error<DumpOptions>("unexpected argument " + quoted(arg));
    }
  }
  return parsed;
}

Parsed<SendOptions> ParseSendArgs(const std::vector<std::string_view>& args) {
  Parsed<SendOptions> parsed;
  ArgWalker walk(args);
  while (!walk.Done()) {
    const std::string_view arg = walk.Current();
    // Positional arguments are checked first, so after "--" even "--help" or "-r" is a line, and
    // lines may sit between options. A line starting with '-' is possible only after "--".
    if (walk.OptionsEnded() || !is_option(arg)) {
      if (arg.size() > kMaxSendLineChars) {
        return error<SendOptions>("line " + quoted(arg) + " is longer than 32 characters");
      }
      parsed.options.lines.emplace_back(arg);
      walk.Skip();
    } else if (arg == "--") {
      walk.EndOptions();
    } else if (arg == "--help" || arg == "-h") {
      parsed.status = ParseStatus::kHelp;
      return parsed;
    } else if (walk.AtLong("bus")) {
      std::string why;
      if (!take_bus(walk, parsed.options.buses, 1, &why)) return error<SendOptions>(why);
    } else if (arg.starts_with("-r")) {
      const auto value = walk.TakeValue();
      if (!value) return error<SendOptions>("option -r needs a value (a repeat count)");
      const auto count = ParseDecimal(*value, 1, std::numeric_limits<std::int64_t>::max());
      if (!count) {
        return error<SendOptions>("count " + quoted(*value) +
                                  " for -r is not a whole number from 1 up");
      }
      parsed.options.repeat = *count;
    } else if (arg.starts_with("-i")) {
      const auto value = walk.TakeValue();
      if (!value) return error<SendOptions>("option -i needs a value (milliseconds)");
      // The upper bound is the uint32_t maximum, so the cast below keeps the value.
      const auto ms = ParseDecimal(*value, 0, std::numeric_limits<std::uint32_t>::max());
      if (!ms) {
        return error<SendOptions>("interval " + quoted(*value) +
                                  " for -i is not a whole number of milliseconds");
      }
      parsed.options.interval_ms = static_cast<std::uint32_t>(*ms);
    } else {
      return error<SendOptions>("unknown option " + quoted(arg));
    }
  }
  // Checked only after the loop, so "--help" alone still yields help rather than this error.
  if (parsed.options.lines.empty()) return error<SendOptions>("no LINE to send");
  return parsed;
}

}  // namespace tools
