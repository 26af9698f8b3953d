/*
 * Tests the settings layers. ParseSettingsText reads a settings file, or one named section of it,
 * into TranSettings, and ParseArguments puts the command line over the same object; each returns
 * nullopt on success or the exact error message. Because the tests pass one object through several
 * parses, a later layer replaces only what it names, and what it leaves out stays from the file.
 * Other tests check what is derived from the result (DescribeSource, DescribeServing, LogFormat,
 * LogErrors), ChooseServedBus, that the option table and the usage text agree, and the settings
 * file's path.
 */
#include "tran/core/settings.h"

#include <gtest/gtest.h>

#include <vector>

#include "tran/core/option_table.h"
#include "tran/core/settings_file.h"

namespace tran {
namespace {

// Drops the Invocation that ParseArguments fills, since these tests check only the settings and
// the message.
std::optional<std::string> Parse(std::vector<std::string_view> args, TranSettings& settings) {
  Invocation invocation;
  return ParseArguments(args, settings, invocation);
}

// The file first, then the command line over it.
TEST(tran_settings, parses_the_file_and_options_over_it) {
  // One object takes the file and then two command lines, so each check also shows which layer
  // won.
  TranSettings s;
  // Covers a comment line, a blank line, leading spaces, a CRLF ending, both "key = value" and
  // "key value", and bare flag names, which set the flag to true.
  const char* text =
      "# comment\n"
      "\n"
      "  source = socketcand:10.0.0.2:29536:can0\r\n"
      "listen 0.0.0.0:29536\n"
      "log=/var/tmp/bus.log\n"
      "log-max-size = 100M\n"
      "log-keep 7\n"
      "generate 5\n"
      "listen-any-user = yes\n"
      "hardware-time\n"
      "foreground\n";
  ASSERT_EQ(ParseSettingsText(text, s), std::nullopt);
  EXPECT_EQ(DescribeSource(s), "socketcand:10.0.0.2:29536:can0");
  EXPECT_EQ(s.listen_address, "0.0.0.0");
  EXPECT_TRUE(s.listen_any_user);
  EXPECT_TRUE(s.hardware_time);
  EXPECT_EQ(s.log_path, "/var/tmp/bus.log");
  // Suffixes are binary: 100M is 100 × 1024 × 1024 = 104857600 bytes.
  EXPECT_EQ(s.log_max_size, 100u * 1024 * 1024);
  EXPECT_EQ(s.log_keep, 7u);
  EXPECT_TRUE(s.foreground);
  // A flag also takes an explicit false, which clears the true set by the earlier text.
  ASSERT_EQ(ParseSettingsText("foreground = false", s), std::nullopt);
  EXPECT_FALSE(s.foreground);

  // Mixes "--opt value" and "--opt=value". The listen value is a bare port.
  ASSERT_EQ(Parse({"--bus", "/tmp/b", "--source=socketcan:can0", "--listen", "29536", "--log",
                   "x.log", "--foreground", "--idle-exit", "3"},
                  s),
            std::nullopt);
  EXPECT_EQ(s.bus_path, "/tmp/b");
  EXPECT_EQ(DescribeSource(s), "socketcan:can0");
  // Giving --listen turns listening on, besides setting the address and port.
  EXPECT_TRUE(s.listen);
  EXPECT_EQ(s.listen_address, "127.0.0.1");  // a bare port listens on the loopback
  EXPECT_EQ(s.listen_port, 29536);
  EXPECT_EQ(s.log_path, "x.log");
  EXPECT_EQ(s.generate_rate, 5u);  // kept from the file
  EXPECT_TRUE(s.foreground);
  EXPECT_EQ(s.idle_exit_seconds, 3u);
  EXPECT_EQ(s.log_keep, 7u);  // kept from the file

  // Sizes in bytes or KiB, MiB, GiB; keep alone needs a size, here the file's.
  const std::pair<std::string_view, std::uint64_t> sizes[] = {
      {"4096", 4096}, {"64k", 65536}, {"64K", 65536}, {"1M", 1048576}, {"2G", 2147483648}};
  // These parses pass without --log only because s already holds x.log from the parse above. On
  // fresh settings the rejection test shows the same options refused. "64k" and "64K" both give
  // 65536, while a lowercase m is refused there.
  for (const auto& [text, bytes] : sizes) {
    ASSERT_EQ(Parse({"--log-max-size", text, "--log-keep=1"}, s), std::nullopt) << text;
    EXPECT_EQ(s.log_max_size, bytes);
    EXPECT_EQ(s.log_keep, 1u);
  }
}

// A replay is the source: a later layer's source or replay overrides an earlier layer's.
TEST(tran_settings, replay_is_a_source_with_loop_and_speed) {
  // The file's socketcan source and speed 0.5 are both replaced by the command line's replay and
  // speed 0.
  TranSettings s;
  ASSERT_EQ(ParseSettingsText("source = socketcan:can0\nspeed 0.5\n", s), std::nullopt);
  ASSERT_EQ(Parse({"--replay", "x.log", "--loop", "--speed", "0"}, s), std::nullopt);
  EXPECT_EQ(s.source, SourceKind::kReplay);
  EXPECT_EQ(DescribeSource(s), "replay:x.log");
  EXPECT_TRUE(s.replay_loop);
  // Speed 0 is accepted. The speed error text gives it as "as fast as the clients take the
  // frames".
  EXPECT_EQ(s.replay_speed, 0.0);

  TranSettings t;
  // A bare "loop" line in the file sets replay_loop, as a bare flag does elsewhere.
  ASSERT_EQ(ParseSettingsText("replay = /var/tmp/bus.log\nloop\nspeed = 2\n", t), std::nullopt);
  EXPECT_EQ(DescribeSource(t), "replay:/var/tmp/bus.log");
  EXPECT_EQ(t.replay_speed, 2.0);
  ASSERT_EQ(Parse({"--source", "socketcan:can1"}, t), std::nullopt);  // the file's loop is moot
  EXPECT_EQ(DescribeSource(t), "socketcan:can1");
}

// Each case parses into fresh settings. An empty host or "localhost" becomes the loopback address,
// and brackets around an IPv6 host are dropped both in listen and in a socketcand source.
TEST(tran_settings, listen_and_source_forms) {
  struct Case {
    const char* arg;
    const char* value;
    std::string expect;  // DescribeSource or "address:port"
  };
  const Case cases[] = {
      {"--listen", ":29536", "127.0.0.1:29536"},
      {"--listen", "0.0.0.0:1", "0.0.0.0:1"},
      {"--listen", "[::1]:7", "::1:7"},
      {"--listen", "localhost:7", "127.0.0.1:7"},
      {"--source", "virtual", "virtual"},
      {"--source", "socketcand:host.example:29536:can1", "socketcand:host.example:29536:can1"},
      {"--source", "socketcand:[fe80::1]:29536:vcan0", "socketcand:fe80::1:29536:vcan0"},
  };
  for (const auto& c : cases) {
    TranSettings s;
    ASSERT_EQ(Parse({c.arg, c.value}, s), std::nullopt) << c.value;
    // The listen cases compare address:port; the source cases compare the described source.
    const std::string got = std::string_view(c.arg) == "--listen"
                                ? s.listen_address + ":" + std::to_string(s.listen_port)
                                : DescribeSource(s);
    EXPECT_EQ(got, c.expect);
  }
}

// Each case uses fresh settings, so options that depend on another (--log, --replay, --listen)
// fail here even though the same options passed above on top of earlier layers.
TEST(tran_settings, rejects_bad_options_naming_the_item) {
  // Shared suffixes that the value errors end with.
  const std::string kSources =
      " (expected virtual, socketcan:IFACE or socketcand:HOST:PORT:CHANNEL)";
  const std::string kExclusive =
      "--replay and --source exclude each other (a replay is the source)";
  const std::string kSizes = " for log-max-size (bytes, or with a suffix k, M or G; at least 4k)";
  const std::string kSpeeds =
      " (0: as fast as the clients take the frames; else a factor from 0.001, 1 = recorded)";
  struct Case {
    std::vector<std::string_view> args;
    std::string message;
  };
  // "--bus" with no following argument "needs a value", while "--log=" with an empty value is
  // "missing value". The size cases refuse a value under the 4k minimum, a fraction, a lowercase
  // m, a bare suffix and an overflowing count. The speed cases refuse a negative value, nan, inf,
  // a value below 0.001 and trailing text.
  const std::vector<Case> cases = {
      {{"--frobnicate"}, "unknown option '--frobnicate'"},
      {{"-x"}, "unknown option '-x'"},
      {{"stray"}, "unexpected argument 'stray'"},
      {{"--bus"}, "option --bus needs a value"},
      {{"--foreground=yes"}, "option --foreground takes no value"},
      {{"--generate", "-5"}, "bad rate '-5' for generate (0 to 10000000 frames/s)"},
      {{"--listen", "70000"}, "bad port in --listen '70000'"},
      {{"--listen", "1.2.3:5"}, "bad address in --listen '1.2.3:5'"},
      {{"--source", "socketcan:"}, "bad --source 'socketcan:'" + kSources},
      {{"--source", "socketcand:h:0:c"}, "bad --source 'socketcand:h:0:c'" + kSources},
      {{"--source", "serial"}, "bad --source 'serial'" + kSources},
      {{"--log="}, "missing value for log"},
      {{"--replay", "a.log", "--source", "virtual"}, kExclusive},
      {{"--source=virtual", "--replay=a.log"}, kExclusive},
      {{"--loop"}, "--loop and --speed need --replay"},
      {{"--speed", "2", "--source", "virtual"}, "--loop and --speed need --replay"},
      {{"--loop=yes", "--replay", "a.log"}, "option --loop takes no value"},
      {{"--listen-any-user"}, "--listen-any-user needs --listen"},
      {{"--log-max-size", "1M"}, "--log-max-size and --log-keep need --log"},
      {{"--log-keep", "3", "--log-max-size", "1M"}, "--log-max-size and --log-keep need --log"},
      {{"--log", "a.log", "--log-keep", "3"}, "--log-keep needs --log-max-size"},
      {{"--log-errors", "yes"}, "--log-format and --log-errors need --log"},
      {{"--log", "a.log", "--log-format", "pcap"},
       "bad format 'pcap' for log-format (expected candump, pcapng or asc)"},
      {{"--log", "a.log", "--log-errors", "maybe"},
       "bad value 'maybe' for log-errors (expected yes or no)"},
      {{"--log", "a.log", "--log-max-size", "4095"}, "bad size '4095'" + kSizes},
      {{"--log", "a.log", "--log-max-size", "1.5M"}, "bad size '1.5M'" + kSizes},
      {{"--log", "a.log", "--log-max-size", "10m"}, "bad size '10m'" + kSizes},
      {{"--log", "a.log", "--log-max-size", "M"}, "bad size 'M'" + kSizes},
      {{"--log", "a.log", "--log-max-size", "99999999999G"}, "bad size '99999999999G'" + kSizes},
      {{"--log-keep", "0"}, "bad count '0' for log-keep (1 to 1000 files)"},
      {{"--replay"}, "option --replay needs a value"},
      {{"--speed", "-1"}, "bad speed '-1'" + kSpeeds},
      {{"--speed", "nan"}, "bad speed 'nan'" + kSpeeds},
      {{"--speed", "inf"}, "bad speed 'inf'" + kSpeeds},
      {{"--speed", "0.0001"}, "bad speed '0.0001'" + kSpeeds},
      {{"--speed", "2x"}, "bad speed '2x'" + kSpeeds},
  };
  for (const auto& c : cases) {
    TranSettings s;
    // The first argument labels a failing case.
    EXPECT_EQ(Parse(c.args, s), c.message) << c.args[0];
  }
}

// The log's format follows its name unless given, its errors the format unless given; what
// is served says either where it is not the default, so that a reload acts on a change.
TEST(tran_settings, the_log_format_follows_the_name_and_the_errors_the_format_unless_given) {
  // In these cases an extension of .log gives candump without bus errors, while .pcapng and .asc
  // give their own formats with bus errors. The extension and the log-format value match in any
  // case. log-errors takes yes, off and 1.
  const struct {
    const char* text;
    CaptureFormat format;
    bool errors;
    const char* described;
  } cases[] = {
      {"log = /v/bus.log", CaptureFormat::kCandump, false, "log /v/bus.log"},
      {"log = /v/bus.pcapng", CaptureFormat::kPcapng, true, "log /v/bus.pcapng"},
      {"log = /v/bus.ASC", CaptureFormat::kAsc, true, "log /v/bus.ASC"},
      {"log = /v/bus.log\nlog-format = PCAPNG", CaptureFormat::kPcapng, true,
       "log /v/bus.log as pcapng"},
      {"log = /v/bus.pcapng\nlog-format candump", CaptureFormat::kCandump, false,
       "log /v/bus.pcapng as candump"},
      {"log = /v/bus.log\nlog-errors = yes", CaptureFormat::kCandump, true,
       "log /v/bus.log with bus errors"},
      {"log = /v/bus.asc\nlog-errors = off", CaptureFormat::kAsc, false,
       "log /v/bus.asc without bus errors"},
      {"log = /v/bus.asc\nlog-format = asc\nlog-errors = 1", CaptureFormat::kAsc, true,
       "log /v/bus.asc"},
  };
  // No source line is given, so every description starts with the default "source virtual". The
  // last case sets format and errors to their defaults explicitly, and nothing is added for them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TranSettings s;
    ASSERT_EQ(ParseSettingsText(c.text, s), std::nullopt);
    EXPECT_EQ(LogFormat(s), c.format);
    EXPECT_EQ(LogErrors(s), c.errors);
    EXPECT_EQ(DescribeServing(s), std::string("source virtual, ") + c.described);
  }
}

// Line numbers count from 1 and include blank and comment lines, as the fourth case shows. A
// leading "--" is not stripped in the file, and action words are not settings.
TEST(tran_settings, file_errors_name_the_line) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"bus /b\nbitrate 5\n", "line 2: unknown setting 'bitrate'"},
      {"replay /a.log\nsource virtual\n", "line 2: replay and source exclude each other"},
      {"loop = maybe\n", "line 1: bad value 'maybe' for loop (expected true or false)"},
      {"\n\n# x\nforeground = maybe",
       "line 4: bad value 'maybe' for foreground (expected true or false)"},
      {"generate\n", "line 1: missing value for generate"},
      {"log-keep = many\n", "line 1: bad count 'many' for log-keep (1 to 1000 files)"},
      {"version\n", "line 1: 'version' is not a setting"},
      {"--bus /x\n", "line 1: unknown setting '--bus'"},
  };
  for (const auto& c : cases) {
    TranSettings s;
    EXPECT_EQ(ParseSettingsText(c.text, s), c.message) << c.text;
  }
}

// Each bus takes its own lines: the default bus those before the first section (and a [bus]
// section), bus NAME the section [NAME]; what cannot be shared, and bad sections, are refused.
TEST(tran_settings, a_bus_takes_its_own_section_of_the_file) {
  // Has global lines, then a [can1] section and a "[ body ]" section. The spaces inside the
  // brackets are trimmed, since "body" finds that section.
  const std::string text =
      "foreground\n"
      "generate = 5\n"
      "log = /var/tmp/bus.log\n"
      "[can1]\n"
      "source = socketcan:can1\n"
      "log = /var/tmp/can1.log\n"
      "listen 29536\n"
      "[ body ]\n"
      "replay /var/tmp/body.log\n";
  TranSettings bus;
  ASSERT_EQ(ParseSettingsText(text, bus), std::nullopt);
  // The default bus takes only the lines before the first section; none of can1's or body's lines
  // reach it.
  EXPECT_EQ(DescribeServing(bus), "source virtual, generating 5 frames/s, log /var/tmp/bus.log");
  EXPECT_TRUE(bus.foreground);
  TranSettings can1;
  // The third argument names the section to serve.
  ASSERT_EQ(ParseSettingsText(text, can1, "can1"), std::nullopt);
  EXPECT_EQ(DescribeServing(can1),
            "source socketcan:can1, socketcand on 127.0.0.1:29536, log /var/tmp/can1.log");
  TranSettings body;
  ASSERT_EQ(ParseSettingsText(text, body, "body"), std::nullopt);
  EXPECT_EQ(DescribeServing(body), "source replay:/var/tmp/body.log");
  TranSettings none;
  // A bus with no section of its own gets none of the default bus's generate or log lines, only
  // the defaults.
  ASSERT_EQ(ParseSettingsText(text, none, "can2"), std::nullopt);
  EXPECT_EQ(DescribeServing(none), "source virtual");

  const struct {
    std::string text;
    const char* bus;
    const char* message;
  } refused[] = {
      {"[../x]\n", "bus", "line 1: bad bus name '../x' (a section names a bus, not a path)"},
      {"\n[..]\n", "can1", "line 2: bad bus name '..' ('.' and '..' name no bus)"},
      {"[.]\n", "can1", "line 1: bad bus name '.' ('.' and '..' name no bus)"},
      {"[]\n", "can1", "line 1: bad bus name '' (it is empty)"},
      {"[can1\n", "can1", "line 1: a section is written [NAME]"},
      {"[can1]\nforeground\n", "can1",
       "line 2: 'foreground' holds for the whole companion: it goes before the first section"},
      {"[can1]\nbus = /x\n", "can1",
       "line 2: 'bus' holds for the whole companion: it goes before the first section"},
      {"[can0]\nbitrate 5\n[can1]\nbitrate 6\n", "can1", "line 4: unknown setting 'bitrate'"},
      {text + "[can2]\nlog = /var/tmp/../tmp/can1.log\n", "can2",
       "line 11: the log /var/tmp/../tmp/can1.log is also the log of bus can1 (line 6); each "
       "bus needs a log of its own"},
      {text + "[can2]\nlisten 0.0.0.0:29536\n", "can2",
       "line 11: port 29536 is also the socketcand port of bus can1 (line 7); each bus needs a "
       "port of its own"},
  };
  for (const auto& c : refused) {
    TranSettings s;
    EXPECT_EQ(ParseSettingsText(c.text, s, c.bus), c.message) << c.text;
  }
  // Another bus's bad line is that bus's own: it changes nothing here.
  TranSettings s;
  EXPECT_EQ(ParseSettingsText("[can0]\nbitrate 5\n[can1]\ngenerate 1\n", s, "can1"), std::nullopt);
  EXPECT_EQ(s.generate_rate, 1u);
}

// --bus, else the file's own bus line, else PELMO_BUS, else the bus named bus; a named bus in the
// bus folder takes its section, any other the default bus's lines.
TEST(tran_settings, chooses_the_bus_served_and_its_section) {
  ::setenv("XDG_RUNTIME_DIR", "/run/user/5", 1);
  // The runtime directory set above makes the default paths predictable as <runtime>/pelmo/<name>.
  // In the fourth case can2 from the command line wins over the file's can3 and PELMO_BUS's can1.
  // A file's bus line picks the path but leaves the section "bus". A bus line inside a section is
  // not the file's own, so PELMO_BUS decides there.
  const struct {
    std::vector<std::string_view> args;
    const char* file;
    const char* pelmo_bus;
    const char* path;  // "": refused
    const char* section_or_error;
  } cases[] = {
      {{}, "", nullptr, "/run/user/5/pelmo/bus", "bus"},
      {{}, "", "can1", "/run/user/5/pelmo/can1", "can1"},
      {{}, "", "/tmp/x/bus", "/tmp/x/bus", "bus"},
      {{"--log", "--bus", "--bus=can2"}, "bus = can3\n", "can1", "/run/user/5/pelmo/can2", "can2"},
      {{"--bus", "/tmp/y"}, "", "can1", "/tmp/y", "bus"},
      {{}, "bus = can3\n[can3]\n", "can1", "/run/user/5/pelmo/can3", "bus"},
      {{}, "[can3]\nbus = can4\n", "can1", "/run/user/5/pelmo/can1", "can1"},
      {{"--bus", ".."}, "", nullptr, "", "--bus: bad bus name '..' ('.' and '..' name no bus)"},
      {{},
       "\nbus = a b\n",
       nullptr,
       "",
       "line 2: bad bus name 'a b' (a bus name has only letters, digits, '-', '_' and '.'; a "
       "path has a '/')"},
      {{}, "", ".", "", "PELMO_BUS: bad bus name '.' ('.' and '..' name no bus)"},
  };
  // A refused bus gives an empty path and the error text. Otherwise the section is compared.
  for (const auto& c : cases) {
    std::string error;
    const auto bus = ChooseServedBus(c.args, c.file, c.pelmo_bus, &error);
    EXPECT_EQ(bus ? bus->path : "", c.path) << c.file;
    EXPECT_EQ(bus ? bus->section : error, c.section_or_error) << c.file;
  }
  ::unsetenv("XDG_RUNTIME_DIR");
}

// Whatever the option, the command line and the file refuse a missing value or a bad switch in
// the same words; the file refuses the actions by name; the usage text lists every option but
// the one for tests.
TEST(tran_settings, every_option_is_refused_alike_and_listed_in_the_usage_text) {
  // Walks every row of the option table, so a new option is checked without a new case. Flags
  // refuse a value, and the others refuse a missing one on both layers.
  for (const OptionRow& row : kOptionRows) {
    const std::string name(row.name);
    const std::string option = "--" + name;
    SCOPED_TRACE(option);
    TranSettings s;
    if (row.kind == OptionKind::kFlag) {
      EXPECT_EQ(Parse({option + "=yes"}, s), "option " + option + " takes no value");
      EXPECT_EQ(ParseSettingsText(name + " = maybe", s),
                "line 1: bad value 'maybe' for " + name + " (expected true or false)");
    } else {
      EXPECT_EQ(Parse({option}, s), "option " + option + " needs a value");
      EXPECT_EQ(Parse({option + "="}, s), "missing value for " + name);
      EXPECT_EQ(ParseSettingsText(name + " =", s), "line 1: missing value for " + name);
      // A bare name with no value, here on the second line, counts as a missing value.
      EXPECT_EQ(ParseSettingsText("\n" + name, s), "line 2: missing value for " + name);
    }
    // Matches the option at the start of a usage line, after a newline and two spaces and followed
    // by a space. idle-exit is the one option left out.
    EXPECT_EQ(UsageText().find("\n  " + option + ' ') != std::string::npos, name != "idle-exit");
  }
  // The action words are refused as settings in the file.
  for (const std::string_view action :
       {"help", "version", "status", "json", "stop", "restart", "convert"}) {
    TranSettings s;
    EXPECT_EQ(ParseSettingsText(action, s),
              "line 1: '" + std::string(action) + "' is not a setting");
  }
}

// An absolute config directory is used as given. A relative or absent one falls back to
// home/.config, and with neither directory the path is empty.
TEST(tran_settings, file_path_follows_xdg) {
  EXPECT_EQ(SettingsFilePath("/x/cfg", "/home/u"), "/x/cfg/zelk/zelk_tran.conf");
  EXPECT_EQ(SettingsFilePath(nullptr, "/home/u"), "/home/u/.config/zelk/zelk_tran.conf");
  EXPECT_EQ(SettingsFilePath("relative", "/home/u"), "/home/u/.config/zelk/zelk_tran.conf");
  EXPECT_EQ(SettingsFilePath(nullptr, nullptr), "");
}

}  // namespace
}  // namespace tran
