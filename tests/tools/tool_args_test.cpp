// Option parsing of zelk_dump and zelk_send: accepted forms and the errors that name the item.
#include "tools/tool_args.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace {

using tools::ParseStatus;

// Each view points into a string literal, so it stays valid after the word vector is gone.
std::vector<std::string_view> argv_of(const std::vector<const char*>& words) {
  return {words.begin(), words.end()};
}

TEST(tool_args, dump_accepts_filter_and_count_in_both_spellings) {
  // Each row shows one rule: no -f or -n gives an empty filter and count 0, a value may be
  // attached as in "-f7FF", a later -f replaces an earlier one, an empty -f value is kept as
  // empty, and a 17-digit count fits in 64 bits.
  const struct {
    std::vector<const char*> args;
    const char* filter;
    std::uint64_t count;
  } cases[] = {
      {{}, "", 0},
      {{"-f", "7FF"}, "7FF", 0},
      {{"-f7FF", "-n3"}, "7FF", 3},
      {{"-n", "18446744073709551", "-f", "zz"}, "zz", 18446744073709551u},
      {{"-f", ""}, "", 0},
      {{"-f", "1", "-f", "2"}, "2", 0},
  };
  for (const auto& c : cases) {
    const auto parsed = tools::ParseDumpArgs(argv_of(c.args));
    ASSERT_EQ(parsed.status, ParseStatus::kRun) << parsed.error;
    EXPECT_EQ(parsed.options.filter_text, c.filter);
    EXPECT_EQ(parsed.options.count, c.count);
  }
}

// A bus name stands for the bus of that name in the bus folder, a value with a '/' is a path;
// zelk_dump takes several, in their order.
TEST(tool_args, bus_options_resolve_names_in_the_bus_folder_and_keep_paths) {
  ::setenv("XDG_RUNTIME_DIR", "/run/user/5", 1);
  // Trace: "can1" and "body.2" have no '/' and become $XDG_RUNTIME_DIR/pelmo/<name>; "/tmp/x/bus"
  // and the relative "../y" contain '/' and are kept as given; the "-n1" between them does not
  // disturb the order.
  const auto dump = tools::ParseDumpArgs(
      argv_of({"--bus", "can1", "-n1", "--bus=/tmp/x/bus", "--bus", "body.2", "--bus=../y"}));
  ASSERT_EQ(dump.status, ParseStatus::kRun) << dump.error;
  EXPECT_EQ(dump.options.buses, (std::vector<std::string>{"/run/user/5/pelmo/can1", "/tmp/x/bus",
                                                          "/run/user/5/pelmo/body.2", "../y"}));
  // After "--", "--bus" is taken as a frame line and not as an option.
  const auto send = tools::ParseSendArgs(argv_of({"--bus=can1", "7FF", "--", "--bus"}));
  ASSERT_EQ(send.status, ParseStatus::kRun) << send.error;
  EXPECT_EQ(send.options.buses, std::vector<std::string>{"/run/user/5/pelmo/can1"});
  EXPECT_EQ(send.options.lines, (std::vector<std::string>{"7FF", "--bus"}));
  // With no --bus the parser fills in no default bus; the list stays empty.
  EXPECT_TRUE(tools::ParseDumpArgs(argv_of({})).options.buses.empty());
  ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(tool_args, help_wins_over_everything_after_it) {
  // "-x" alone would be an error, but the help request placed before it decides the result.
  EXPECT_EQ(tools::ParseDumpArgs(argv_of({"--help", "-x"})).status, ParseStatus::kHelp);
  EXPECT_EQ(tools::ParseSendArgs(argv_of({"-h"})).status, ParseStatus::kHelp);
}

TEST(tool_args, send_takes_lines_repeat_and_interval) {
  // Options and lines may be mixed; "-i250" carries its value attached, and "-1" after "--" is a
  // line, not an option.
  const auto parsed = tools::ParseSendArgs(
      argv_of({"-r", "3", "123 45", "-i250", "1FFFFFFF 11 22 33 44 55 66 77 88", "--", "-1"}));
  ASSERT_EQ(parsed.status, ParseStatus::kRun) << parsed.error;
  EXPECT_EQ(parsed.options.repeat, 3u);
  EXPECT_EQ(parsed.options.interval_ms, 250u);
  EXPECT_EQ(parsed.options.lines,
            (std::vector<std::string>{"123 45", "1FFFFFFF 11 22 33 44 55 66 77 88", "-1"}));

  // A single empty word still counts as a line, so the run is accepted with a repeat of 1 and an
  // interval of 0.
  const auto defaults = tools::ParseSendArgs(argv_of({""}));
  ASSERT_EQ(defaults.status, ParseStatus::kRun);
  EXPECT_EQ(defaults.options.repeat, 1u);
  EXPECT_EQ(defaults.options.interval_ms, 0u);
  EXPECT_EQ(defaults.options.lines, std::vector<std::string>{""});
}

// Reduces either parser's result to its status and message, so one loop can check both tools.
template <typename Parsed>
std::pair<ParseStatus, std::string> error_of(const Parsed& parsed) {
  return {parsed.status, parsed.error};
}

TEST(tool_args, errors_name_the_bad_item) {
  const struct {
    bool send;
    std::vector<const char*> args;
    const char* named;
  } cases[] = {
      {false, {"-f", "12345"}, "'12345'"},
      {false, {"-f"}, "-f"},
      {false, {"-n", "0"}, "'0'"},
      {false, {"-n", "-3"}, "'-3'"},
      {false, {"-n", "5x"}, "'5x'"},
      {false, {"-n", " 5"}, "' 5'"},
      {false, {"-n", "99999999999999999999999"}, "'99999999999999999999999'"},
      {false, {"-n"}, "-n"},
      {false, {"-x"}, "'-x'"},
      {false, {"extra"}, "'extra'"},
      {true, {}, "LINE"},
      {true, {"-r", "2"}, "LINE"},
      {true, {"1FFFFFFF 11 22 33 44 55 66 77 88 "}, "longer than 32"},
      {true, {"-r", "0", "7FF"}, "'0'"},
      {true, {"-r", "x", "7FF"}, "'x'"},
      {true, {"-i", "-1", "7FF"}, "'-1'"},
      {true, {"-i", "4294967296", "7FF"}, "'4294967296'"},
      {true, {"7FF", "-i"}, "-i"},
      {true, {"--repeat", "2", "7FF"}, "'--repeat'"},
      {false, {"--bus", ".."}, "--bus: bad bus name '..' ('.' and '..' name no bus)"},
      {false, {"--bus=."}, "--bus: bad bus name '.' ('.' and '..' name no bus)"},
      {true, {"--bus", "", "7FF"}, "--bus: bad bus name '' (it is empty)"},
      {true, {"--bus", "can 1", "7FF"}, "--bus: bad bus name 'can 1' (a bus name has only"},
      {false, {"--bus"}, "option --bus needs a value"},
      {false, {"--bus", "/tmp/a/bus", "--bus", "/tmp/a//bus"}, "'/tmp/a//bus' is given twice"},
      {true, {"--bus", "a", "--bus", "b", "7FF"}, "zelk_send posts on one bus"},
      {false, {"--busy"}, "'--busy'"},
  };
  for (const auto& c : cases) {
    const auto args = argv_of(c.args);
    const auto [status, error] =
        c.send ? error_of(tools::ParseSendArgs(args)) : error_of(tools::ParseDumpArgs(args));
    EXPECT_EQ(status, ParseStatus::kError) << c.named;
    // Only a substring of the message is checked, so the rest of the wording may change.
    EXPECT_NE(error.find(c.named), std::string::npos) << error;
  }
}

}  // namespace
