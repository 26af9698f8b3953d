// Each format's encoding by example, and what the readers take of other writers' files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "tests/tran/capture/capture_examples.h"
#include "tran/capture/asc_format.h"
#include "tran/capture/candump_capture.h"
#include "tran/capture/capture_convert.h"
#include "tran/capture/pcapng_format.h"

namespace tran {
namespace {

using test::Show;
// Checks the exact text the candump and ASC writers produce, and what the candump and ASC readers
// make of lines and files from other tools. The helpers Frame and Remote build entries. The
// writers, AppendCandumpEntry and EncodeCapture, turn them into text, and the readers,
// ParseCandumpEntry and ReadCapture, turn text back so that Show strings can be compared. ASC
// tests set the process time zone first, since the ASC date line is local time. kT is a FrameTime
// in microseconds since the epoch, and its 100 µs past the whole second appear as .000100 in
// candump lines.
constexpr FrameTime kT = 1700000000'000100;  // Tue Nov 14 22:13:20.000100 2023 UTC

// The defaults, direction unknown on can0, are what a candump line with no direction suffix reads
// back as.
CaptureEntry Frame(FrameTime time, canid_t id, std::vector<std::uint8_t> data,
                   Direction direction = Direction::kUnknown, const char* iface = "can0") {
  return MakeFrameEntry(time, iface, id, data, direction);
}

// The RTR flag goes on the identifier and the data stays empty, so the length is set afterwards:
// len 0 is written as "#R" and a nonzero len as "#R<len>", as the cases below show.
CaptureEntry Remote(FrameTime time, canid_t id, std::uint8_t length,
                    Direction direction = Direction::kUnknown) {
  CaptureEntry entry = Frame(time, id | CAN_RTR_FLAG, {}, direction);
  entry.len = length;
  return entry;
}

// ASC dates are local times: these tests fix the zone.
void UseTimeZone(const char* zone) {
  ::setenv("TZ", zone, 1);
  ::tzset();
}

// Each case is written, compared with its exact line, then parsed back and compared with the entry
// it came from. Standard identifiers take three hex digits and extended ones eight. A time of
// 12'500000 µs has its seconds zero-padded to ten digits, "0000000012.500000".
TEST(candump_capture, writes_frames_as_candump_e_l_and_reads_them_back) {
  // CAN_ERR_FLAG with CAN_ERR_CRTL gives the identifier 20000004, written like an extended one,
  // with all eight data bytes.
  const CaptureEntry error = Frame(kT, CAN_ERR_FLAG | CAN_ERR_CRTL, {0, 4, 0, 0, 0, 0, 0, 0});
  struct Case {
    CaptureEntry entry;
    const char* line;
  };
  const Case cases[] = {
      {Frame(kT, 0x123, {0x11, 0x22}), "(1700000000.000100) can0 123#1122\n"},
      {Frame(12'500000, 0xABCD | CAN_EFF_FLAG, {}), "(0000000012.500000) can0 0000ABCD#\n"},
      {error, "(1700000000.000100) can0 20000004#0004000000000000\n"},
      {Remote(kT, 0x123, 0), "(1700000000.000100) can0 123#R\n"},
      {Remote(kT, 0x123 | CAN_EFF_FLAG, 2), "(1700000000.000100) can0 00000123#R2\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendCandumpEntry(out, c.entry));
    EXPECT_EQ(out, c.line);
    CaptureEntry read;
    // The parser takes a line without its terminator, so the newline the writer appended is
    // removed first.
    out.pop_back();
    ASSERT_EQ(ParseCandumpEntry(out, read).kind, ParsedLine::Kind::kEntry) << out;
    EXPECT_EQ(Show(read), Show(c.entry));
  }
  std::string out;
  // A bus event has no candump form: the writer returns false and leaves the output untouched.
  EXPECT_FALSE(AppendCandumpEntry(out, MakeEventEntry(kT, "can0", "can0 is down")));
  EXPECT_EQ(out, "");
}

// python-can adds " R" or " T" after the data, which the parser takes as received or sent. A line
// it cannot use comes back as kSkipped with a fixed reason string, and no entry is checked.
TEST(candump_capture, reads_python_cans_direction_and_names_what_it_skips) {
  struct Case {
    const char* line;
    std::optional<CaptureEntry> entry;
    const char* reason;
  };
  // "##" marks a CAN FD frame. A remote length of 9, an "_" in the data and an odd count of hex
  // digits are each "not a candump line".
  const Case cases[] = {
      {"(1700000000.000100) can0 123#11 R", Frame(kT, 0x123, {0x11}, Direction::kReceived), ""},
      {"(1700000000.000100) can0 00000123#R3 T",
       Remote(kT, 0x123 | CAN_EFF_FLAG, 3, Direction::kSent), ""},
      {"(1700000000.000100) can0 123##1AABB", std::nullopt, "CAN FD frame"},
      {"(1700000000.000100) can0 123#R9", std::nullopt, "not a candump line"},
      {"(1700000000.000100) can0 20000004#00_C", std::nullopt, "not a candump line"},
      {"(1700000000.000100) can0 123#1", std::nullopt, "not a candump line"},
  };
  for (const auto& c : cases) {
    CaptureEntry read;
    const ParsedLine parsed = ParseCandumpEntry(c.line, read);
    if (c.entry) {
      ASSERT_EQ(parsed.kind, ParsedLine::Kind::kEntry) << c.line;
      EXPECT_EQ(Show(read), Show(*c.entry)) << c.line;
    } else {
      EXPECT_EQ(parsed.kind, ParsedLine::Kind::kSkipped) << c.line;
      EXPECT_STREQ(parsed.reason, c.reason) << c.line;
    }
  }
}

// With the zone fixed to UTC the whole file is compared as text. The measurement start is the
// first entry's time cut to whole milliseconds: 1700000000.123100 s gives 1700000000.123000 s.
// Each line's time counts from that start, so the first frame is at 0.000100. Interfaces get
// channel numbers in order of first appearance, each announced by a "// channel" comment before
// its first line.
TEST(asc_format, writes_its_header_frames_errors_and_events_as_vector_tools_do) {
  UseTimeZone("UTC");
  const std::vector<CaptureEntry> entries = {
      Frame(kT + 123'000, 0x123, {0x11, 0x22}, Direction::kReceived),
      Frame(kT + 373'000, 0xABCD | CAN_EFF_FLAG, {}, Direction::kSent, "vcan1"),
      Remote(kT + 383'000, 0x123, 2),
      Frame(kT + 423'000, CAN_ERR_FLAG | CAN_ERR_CRTL, {0, 4, 0, 0, 0, 0, 0, 0}),
      MakeEventEntry(kT + 423'000, "can0", "can0 is error-warning", ControllerState::kWarning),
      MakeEventEntry(kT + 1'123'000, "vcan1", "vcan1 is down"),
  };
  // Extended identifiers carry an "x" and remote frames "r" with their length. The error frame
  // shows its SocketCAN form. An event with a controller state gets the chip status prefix, while
  // one with none gives only its text.
  EXPECT_EQ(EncodeCapture(CaptureFormat::kAsc, entries),
            "date Tue Nov 14 10:13:20.123 pm 2023\n"
            "base hex  timestamps absolute\n"
            "internal events logged\n"
            "// measurement start: 1700000000.123000 s since 1970-01-01 UTC\n"
            "Begin Triggerblock Tue Nov 14 10:13:20.123 pm 2023\n"
            "   0.000000 Start of measurement\n"
            "// channel 1: can0\n"
            "   0.000100 1  123             Rx   d 2 11 22\n"
            "// channel 2: vcan1\n"
            "   0.250100 2  ABCDx           Tx   d 0\n"
            "   0.260100 1  123             Rx   r 2\n"
            "   0.300100 1  ErrorFrame SocketCAN = 20000004#0004000000000000\n"
            "   0.300100 CAN 1 Status:chip status warning level - can0 is error-warning\n"
            "   1.000100 CAN 2 Status:vcan1 is down\n"
            "End TriggerBlock\n");
  // The hour 0 or 12 is written as 12 on the 12-hour clock. 22 hours before kT is 00:13:20 UTC,
  // written "12:13:20 am", and 10 hours before is 12:13:20, written "12:13:20 pm". Only
  // milliseconds are kept, so kT's 100 µs give ".000".
  EXPECT_EQ(AscDate(kT - 22 * 3600'000000), "Tue Nov 14 12:13:20.000 am 2023");
  EXPECT_EQ(AscDate(kT - 10 * 3600'000000), "Tue Nov 14 12:13:20.000 pm 2023");
}

// One foreign ASC file and what reading it must give: its entries, how many lines were skipped,
// and the 1-based number of the first skipped line, 0 when none is.
struct OtherWritersFile {
  const char* name;
  const char* text;
  std::vector<CaptureEntry> entries;
  std::uint64_t skipped;
  std::uint64_t first_skipped_line;
};

// python-can's ASCWriter, can-utils' log2asc, CANoe's, and the variants the header allows.
std::vector<OtherWritersFile> OtherWritersFiles() {
  // The date lines name this instant, CANoe's half a second later, so expected times are offsets
  // from it.
  const FrameTime start = 1700000000'000000;  // Tue Nov 14 22:13:20 2023 UTC
  return {
      {"python-can",
       "date Tue Nov 14 10:13:20.000 PM 2023\nbase hex  timestamps absolute\n"
       "internal events logged\nBegin Triggerblock Tue Nov 14 10:13:20.000 PM 2023\n"
       " 0.000000 Start of measurement\n 0.000100 1  123             Rx   d 2 11 22\n"
       " 0.200000 2  1ABCDx          Tx   r 4\n 0.300000 1  ErrorFrame\nEnd TriggerBlock\n",
       {Frame(start + 100, 0x123, {0x11, 0x22}, Direction::kReceived),
        [&] {
          // Remote always puts its entry on can0, so this frame from channel 2 gets can1 by hand;
          // with no channel comment, channel n reads as can<n-1>.
          CaptureEntry e = Remote(start + 200'000, 0x1ABCD | CAN_EFF_FLAG, 4, Direction::kSent);
          e.iface = "can1";
          return e;
        }(),
        Frame(start + 300'000, CAN_ERR_FLAG | CAN_ERR_BUSERROR, {0, 0, 0, 0, 0, 0, 0, 0})},
       0,
       0},
      {"log2asc",
       "date Tue Nov 14 22:13:20 2023\r\nbase hex  timestamps absolute\r\n"
       "no internal events logged\r\n   0.000000 1  123             Rx   d 2 11 22\r\n"
       "   1.500000 1  7FF             Rx   r 0\r\n",
       {Frame(start, 0x123, {0x11, 0x22}, Direction::kReceived),
        Remote(start + 1'500000, 0x7FF, 0, Direction::kReceived)},
       0,
       0},
      {"CANoe, German, relative, decimal",
       "date Di Nov 14 22:13:20.500 2023\nbase dec  timestamps relative\n"
       "internal events logged\n// version 9.0.0\nBegin Triggerblock Di Nov 14 22:13:20.500 2023\n"
       "   0.000000 Start of measurement\n"
       "   0.015991 CAN 1 Status:chip status error passive - TxErr: 132 RxErr: 0\n"
       "   1.000000 1  291             Rx   d 8 1 2 3 4 5 6 7 255  Length = 230000 BitCount = 119\n"
       "   0.5 1  Statistic: D 0 R 0 XD 0 XR 0 E 0 O 0 B 0.00%\n"
       "   0.500000 CANFD   1 Rx        300  0 0 8  8 11 22 33 44 55 66 77 88\n"
       "   0.500000 1  EngineData      Rx   d 1 00\n"
       "   0.500000 1  291             TxRq d 0\n"
       "   0.250000 1  ErrorFrame Flags = 0xe CodeExt = 0x20a2 Code = 0x82\n"
       "End TriggerBlock\n",
       {MakeEventEntry(start + 515'991, "can0", "TxErr: 132 RxErr: 0", ControllerState::kPassive),
        Frame(start + 1'515'991, 291, {1, 2, 3, 4, 5, 6, 7, 255}, Direction::kReceived),
        Frame(start + 3'765'991, CAN_ERR_FLAG | CAN_ERR_BUSERROR, {0, 0, 0, 0, 0, 0, 0, 0})},
       3,
       10},
  };
}

// The reader must detect ASC from the text alone, give exactly the expected entries, and report
// the skipped count and the first skipped line.
TEST(asc_format, reads_the_files_of_python_can_log2asc_and_vector_tools) {
  UseTimeZone("UTC");
  for (const auto& c : OtherWritersFiles()) {
    SCOPED_TRACE(c.name);
    const ReadResult read = ReadCapture(c.text);
    EXPECT_EQ(read.summary.format, CaptureFormat::kAsc);
    EXPECT_EQ(Show(read.entries), Show(c.entries));
    EXPECT_EQ(read.summary.skipped, c.skipped);
    EXPECT_EQ(read.summary.first_skipped_at, c.first_skipped_line);
  }
}

// The date line is local time; the comment with the start in seconds keeps an ASC file's times
// where it is read in another zone.
TEST(asc_format, keeps_its_times_when_read_in_another_time_zone) {
  // Written in Berlin and read in New York, the entries must still come back as ASC holds them,
  // since the start comes from the seconds-since-epoch comment and not from the local date line.
  const std::vector<CaptureEntry> entries = test::ExampleCaptures()[1].entries;
  UseTimeZone("Europe/Berlin");
  const std::string text = EncodeCapture(CaptureFormat::kAsc, entries);
  UseTimeZone("America/New_York");
  EXPECT_EQ(Show(ReadCapture(text).entries), Show(test::HeldBy(CaptureFormat::kAsc, entries)));
  // Everything from the start comment up to "Begin" is erased, which in the writer's output is
  // just that comment line.
  std::string without_comment = text;
  without_comment.erase(without_comment.find("// measurement"),
                        without_comment.find("Begin") - without_comment.find("// measurement"));
  // Without the comment the date line is read as New York local time, so every time shifts by the
  // gap between the two zones, asserted as 6 hours.
  const ReadResult local = ReadCapture(without_comment);
  ASSERT_FALSE(local.entries.empty());
  EXPECT_EQ(local.entries[0].time - entries[0].time, 6 * 3600'000000);  // Berlin's 23:15
}

}  // namespace
}  // namespace tran
