// The field's own tools read what we write, and we read what they write: Wireshark's tshark
// and mergecap, python-can's log readers, can-utils' asc2log and log2asc (all installed by
// scripts/install-deps.sh).
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "tests/tran/capture/capture_examples.h"
#include "tests/tran/test_support.h"
#include "tran/capture/capture_convert.h"
#include "tran/capture/capture_log.h"
#include "tran/capture/pcapng_format.h"

namespace tran {
namespace {

using test::ExampleCaptures;
using test::Show;

// Checks our capture files against the tools that other people use for CAN: each example capture
// is written through our encoder, and the tool's output is compared line for line with text built
// here from the same entries. In the other direction, mergecap's and log2asc's files go through
// our reader and must give back the expected entries. The free helpers print times, data and tool
// lines in each tool's own layout. The fixture's Run and Write share one temporary directory, and
// Run replaces tool.out and tool.err on every call, so a test reads them before its next Run.
std::string Time(FrameTime time) {
  char text[40];
  const timeval tv = ToTimeval(time);
  std::snprintf(text, sizeof text, "%lld.%06ld", static_cast<long long>(tv.tv_sec),
                static_cast<long>(tv.tv_usec));
  return text;
}

// Prints the first len data bytes as two hex digits each, with no separator: bytes {0x1A, 0x02}
// give "1a02", or "1A02" when upper is true.
std::string Hex(const CaptureEntry& frame, bool upper = false) {
  std::string text;
  for (std::uint8_t i = 0; i < frame.len; ++i) {
    char byte[4];
    std::snprintf(byte, sizeof byte, upper ? "%02X" : "%02x", frame.data[i]);
    text += byte;
  }
  return text;
}

// The frames, with their direction.
std::vector<CaptureEntry> Frames(const std::vector<CaptureEntry>& entries) {
  // Keeps only the entries that are frames and drops the events, in their original order.
  std::vector<CaptureEntry> frames;
  std::copy_if(entries.begin(), entries.end(), std::back_inserter(frames),
               [](const CaptureEntry& entry) { return entry.IsFrame(); });
  return frames;
}

// Splits the text at '\n' and drops the newlines; a last line without a newline still counts, and
// empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// Ends every line with "\n", so Join(Lines(text)) is text again when text ends in a newline, and
// an empty vector gives "".
std::string Join(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

class capture_tools : public ::testing::Test {
 protected:
  // The tool's standard output once it ended with status 0.
  std::string Run(const std::string& program, const std::vector<std::string>& args) {
    // This uses EXPECT rather than ASSERT, so a missing tool is reported and the test goes on,
    // failing on its comparisons.
    EXPECT_TRUE(std::filesystem::exists(program))
        << program << " is not installed: scripts/install-deps.sh installs it";
    // The tool's stderr goes to tool.err and its stdout to tool.out in the temporary directory,
    // replacing what an earlier Run left there.
    test::Child child(program, args, {}, dir_ / "tool.err", dir_ / "tool.out");
    // A status other than 0, or no exit within 60 seconds, fails with the tool's stderr shown.
    EXPECT_EQ(child.Wait(std::chrono::seconds(60)), 0)
        << program << ": " << test::ReadFile(dir_ / "tool.err");
    return test::ReadFile(dir_ / "tool.out");
  }

  // The format comes from the file name alone, so the same entries become candump, ASC or pcapng
  // by name; the full path is returned for the tool's arguments.
  std::string Write(const std::string& name, const std::vector<CaptureEntry>& entries) {
    const std::string path = dir_ / name;
    std::ofstream(path, std::ios::binary) << EncodeCapture(CaptureFormatForPath(name), entries);
    return path;
  }

  test::TempDir dir_;
};

// What tshark shows of a packet of ours, in the fields asked for below.
constexpr const char* kTsharkFields[] = {"frame.time_epoch",
                                         "frame.interface_name",
                                         "can.id",
                                         "can.flags.xtd",
                                         "can.flags.rtr",
                                         "can.flags.err",
                                         "can.len",
                                         "data",
                                         "frame.packet_flags_direction",
                                         "frame.comment",
                                         "systemd_journal.message",
                                         "can.err.ctrl",
                                         "can.err.prot",
                                         "can.err.busoff",
                                         "can.err.buserror",
                                         "can.err.restarted"};

std::vector<std::string> TsharkArgs(const std::string& path) {
  // With -T fields and a '|' separator, each packet prints one line of 16 fields, in the order of
  // kTsharkFields.
  std::vector<std::string> args = {"-r", path, "-T", "fields", "-E", "separator=|"};
  for (const char* field : kTsharkFields) {
    args.push_back("-e");
    args.push_back(field);
  }
  return args;
}

// Builds tshark's line for one frame. The appended "000" is there because frame.time_epoch prints
// nanoseconds: 1700000000.000100 becomes "1700000000.000100000".
std::string TsharkLine(const CaptureEntry& frame, const std::string& comments) {
  const bool error = frame.IsErrorFrame();
  const auto flag = [&](bool on) { return std::string(on ? "1" : "0"); };
  std::string line = Time(frame.time) + "000|" + frame.iface + "|";
  // An error frame leaves id, xtd and rtr empty and sets err to 1; a data or remote frame gives
  // its identifier and the two flags, with err 0.
  line += error ? "|||1|"
                : std::to_string(frame.Identifier()) + "|" + flag(frame.IsExtended()) + "|" +
                      flag(frame.IsRemote()) + "|0|";
  // Error and remote frames show no data field, only their length.
  line += std::to_string(frame.len) + "|" + (error || frame.IsRemote() ? "" : Hex(frame)) + "|";
  // The direction field is 0x00000001 for received, 0x00000002 for sent, and empty when the
  // direction is unknown.
  if (frame.direction != Direction::kUnknown) {
    line += frame.direction == Direction::kReceived ? "0x00000001" : "0x00000002";
  }
  // The comment field is followed by an empty journal message field.
  line += "|" + comments + "||";
  // An error frame gives five 0/1 fields from its error class bits. Every other frame gives five
  // empty fields, written as the four separators between them.
  if (error) {
    for (const canid_t bit : {CAN_ERR_CRTL, CAN_ERR_PROT, CAN_ERR_BUSOFF, CAN_ERR_BUSERROR}) {
      line += flag(frame.can_id & bit) + "|";
    }
    line += flag(frame.can_id & CAN_ERR_RESTARTED);
  } else {
    line += "||||";
  }
  return line;
}

// One line per packet: a frame with the events said as its comments, or an event of its own.
std::vector<std::string> TsharkLines(const std::vector<CaptureEntry>& entries) {
  std::vector<std::string> lines;
  // i is advanced inside the loop, because a frame also consumes the events that follow it as its
  // comments.
  for (std::size_t i = 0; i < entries.size();) {
    const CaptureEntry& entry = entries[i++];
    if (!entry.IsFrame()) {
      // An event on its own is a packet with only its time and its journal message: ten separators
      // put the text in the eleventh field, and five more leave the error fields empty.
      lines.push_back(Time(entry.time) + "000||||||||||" + entry.text + "|||||");
      continue;
    }
    std::string comments;
    // The events that IsCommentOf the frame are joined with commas in their order, into the
    // frame's comment field.
    for (; i < entries.size() && IsCommentOf(entries[i], entry); ++i) {
      comments += (comments.empty() ? "" : ",") + entries[i].text;
    }
    lines.push_back(TsharkLine(entry, comments));
  }
  return lines;
}

// Each example as one batch of a log rotated at 200 bytes: a file of its own for each, which
// tshark opens by itself.
TEST_F(capture_tools, tshark_reads_every_frame_and_event_of_each_file_we_write) {
  const std::string path = dir_ / "bus.pcapng";
  std::vector<std::string> expected;
  {
    CaptureLog log;
    CaptureLogOptions options;
    options.format = CaptureFormat::kPcapng;
    // The log closes when the block ends, before tshark reads any file.
    options.rotation = {200, 10};
    std::string error;
    ASSERT_TRUE(log.Open(path, options, &error)) << error;
    for (const auto& example : ExampleCaptures(true)) {
      LogReport report;
      ASSERT_TRUE(log.Write(example.entries, &report)) << report.error;
      for (const auto& line : TsharkLines(example.entries)) expected.push_back(line);
    }
  }
  std::vector<std::string> shown;
  // The files are read oldest first (.2, then .1, then the current file), so the lines follow the
  // order in which the examples were written.
  for (const std::string& name : {path + ".2", path + ".1", path}) {
    for (const auto& line : Lines(Run("/usr/bin/tshark", TsharkArgs(name)))) {
      shown.push_back(line);
    }
  }
  EXPECT_EQ(Join(shown), Join(expected));
}

// Two buses captured apart, merged by time: ours reads the merge with both interfaces.
TEST_F(capture_tools, mergecap_merges_two_buses_by_time_and_we_read_the_merge) {
  const std::vector<CaptureEntry> entries = ExampleCaptures(true)[1].entries;
  std::vector<CaptureEntry> can0, vcan1;
  // Every entry not on can0 goes to the second file, which must not be empty either.
  for (const auto& entry : entries) (entry.iface == "can0" ? can0 : vcan1).push_back(entry);
  ASSERT_FALSE(can0.empty() || vcan1.empty());
  const std::string merged = dir_ / "merged.pcapng";
  Run("/usr/bin/mergecap",
      {"-w", merged, Write("vcan1.pcapng", vcan1), Write("can0.pcapng", can0)});
  const ReadResult read = ReadCapture(test::ReadFile(merged));
  EXPECT_EQ(Show(read.entries), Show(entries));
  EXPECT_EQ(read.summary.skipped, 0u) << DescribeFirstSkipped(read.summary);
}

TEST_F(capture_tools, tshark_reads_our_candump_logs_with_the_same_frames) {
  for (const auto& example : ExampleCaptures(true)) {
    SCOPED_TRACE(example.name);
    std::vector<std::string> expected;
    for (const auto& frame : Frames(example.entries)) {
      std::string line = Time(frame.time) + "000|";
      const bool error = frame.IsErrorFrame();
      line += error
                  ? "|||1|"
                  : std::to_string(frame.Identifier()) + "|" + (frame.IsExtended() ? "1|" : "0|") +
                        (frame.IsRemote() ? "1" : "0") + "|0|";
      // Unlike the pcapng line, a remote frame's line here shows its data bytes; only an error
      // frame shows none.
      line += std::to_string(frame.len) + "|" + (error ? "" : Hex(frame));
      expected.push_back(line);
    }
    const std::string log = Write(example.name + ".log", example.entries);
    EXPECT_EQ(Run("/usr/bin/tshark", {"-r", log,
                                      "-T", "fields",
                                      "-E", "separator=|",
                                      "-e", "frame.time_epoch",
                                      "-e", "can.id",
                                      "-e", "can.flags.xtd",
                                      "-e", "can.flags.rtr",
                                      "-e", "can.flags.err",
                                      "-e", "can.len",
                                      "-e", "data"}),
              Join(expected));
  }
}

// python_can_read.py's line of a frame: python-can 4.1 numbers an ASC file's channels from 0
// and takes a candump error frame for one only with the bus error class (else for an
// extended data frame), and gives neither an error frame's details.
std::string PythonCanLine(const CaptureEntry& frame, const std::string& channel, bool asc) {
  // An error frame is shown as an error only in ASC, or in candump when CAN_ERR_BUSERROR is set.
  const bool error = frame.IsErrorFrame() && (asc || (frame.can_id & CAN_ERR_BUSERROR));
  if (error) return Time(frame.time) + " " + (asc ? channel : "None") + " error";
  char id[16];
  // Masking with CAN_EFF_MASK drops the error flag: a candump error frame with only CAN_ERR_CRTL
  // (0x4) prints as extended data frame "4".
  std::snprintf(id, sizeof id, "%X", frame.can_id & CAN_EFF_MASK);
  const bool extended = frame.IsExtended() || frame.IsErrorFrame();
  return Time(frame.time) + " " + channel + " " + id + (extended ? " ext " : " std ") +
         (frame.IsRemote() ? "rtr " : "data ") + std::to_string(frame.len) + " " +
         (frame.IsRemote() ? "" : Hex(frame)) +
         (asc && frame.direction == Direction::kSent ? " tx" : " rx");
}

TEST_F(capture_tools, python_can_reads_our_asc_and_candump_files_frame_for_frame) {
  for (const auto& example : ExampleCaptures(true)) {
    for (const bool asc : {true, false}) {
      SCOPED_TRACE(example.name + (asc ? ".asc" : ".log"));
      std::map<std::string, int> channels;  // ASC's, numbered from 0 by python-can
      std::vector<std::string> expected;
      for (const auto& frame : Frames(example.entries)) {
        // emplace keeps an existing number, so interfaces are numbered in order of first
        // appearance: can0, can1, can0 gives 0, 1, 0.
        channels.emplace(frame.iface, static_cast<int>(channels.size()));
        const std::string channel = asc ? std::to_string(channels[frame.iface]) : frame.iface;
        expected.push_back(PythonCanLine(frame, channel, asc));
      }
      const std::string file = Write(example.name + (asc ? ".asc" : ".log"), example.entries);
      EXPECT_EQ(Run("/usr/bin/python3", {ZELK_CAPTURE_TEST_DIR "/python_can_read.py", file}),
                Join(expected));
    }
  }
}

// The candump lines asc2log makes of a frame of ours: channel n is can<n-1>, an error frame
// is a bus error of no detail, the direction follows.
std::string Asc2logLine(const CaptureEntry& frame, int channel, FrameTime shift) {
  // Works on a copy: shifted by asc2log's time offset, renamed can<channel>, and for an error
  // frame reduced to a bus error with no data.
  CaptureEntry shown = frame;
  shown.time += shift;
  shown.iface = "can" + std::to_string(channel);
  if (shown.IsErrorFrame()) {
    shown.can_id = CAN_ERR_FLAG | CAN_ERR_BUSERROR;
    shown.data = {};
  }
  std::string line = EncodeCapture(CaptureFormat::kCandump, std::span(&shown, 1));
  // Drops the line's final character, the newline EncodeCapture ends it with, so the direction can
  // follow on the same line.
  line.pop_back();
  if (!shown.IsErrorFrame()) line += frame.direction == Direction::kSent ? " T" : " R";
  return line;
}

// asc2log's absolute times are off by a whole hour on some runs (it leaves the DST field of
// the date it converts unset): the lines are compared with its own base.
TEST_F(capture_tools, asc2log_turns_our_asc_into_the_lines_of_our_candump_log) {
  for (const auto& example : ExampleCaptures(true)) {
    SCOPED_TRACE(example.name);
    const std::string lines =
        Run("/usr/bin/asc2log", {"-I", Write(example.name + ".asc", example.entries)});
    ASSERT_FALSE(lines.empty());
    // tool.err belongs to this Run of asc2log, so any message it holds came from asc2log.
    ASSERT_EQ(test::ReadFile(dir_ / "tool.err"), "") << "asc2log needs the en_US locale";
    const auto frames = Frames(example.entries);
    // Only the first line, with its newline, is parsed, to find the time base that asc2log used.
    const ReadResult first = ReadCapture(lines.substr(0, lines.find('\n') + 1));
    ASSERT_EQ(first.entries.size(), 1u) << lines;
    const FrameTime shift = first.entries[0].time - frames[0].time;
    // FrameTime counts microseconds, so 3600'000000 is one hour.
    EXPECT_TRUE(shift == 0 || shift == 3600'000000 || shift == -3600'000000) << shift;
    std::map<std::string, int> channels;
    std::vector<std::string> expected;
    for (const auto& frame : frames) {
      channels.emplace(frame.iface, static_cast<int>(channels.size()));
      expected.push_back(Asc2logLine(frame, channels[frame.iface], shift));
    }
    EXPECT_EQ(lines, Join(expected));
  }
}

// log2asc's file (a date of whole seconds, times from the first frame, no trigger block)
// through our reader: every frame, at its time less the first frame's fraction of a second.
TEST_F(capture_tools, log2asc_writes_what_our_asc_reader_reads_frame_for_frame) {
  for (const auto& example : ExampleCaptures(true)) {
    SCOPED_TRACE(example.name);
    const auto frames = Frames(example.entries);
    // Interfaces in order of first appearance, given to log2asc; an interface's position in this
    // list becomes its name when read back, so the first is can0.
    std::vector<std::string> ifaces;
    for (const auto& frame : frames) {
      if (std::find(ifaces.begin(), ifaces.end(), frame.iface) == ifaces.end()) {
        ifaces.push_back(frame.iface);
      }
    }
    const std::string asc = dir_ / (example.name + ".asc");
    std::vector<std::string> args = {"-I", Write(example.name + ".log", example.entries), "-O",
                                     asc};
    args.insert(args.end(), ifaces.begin(), ifaces.end());
    Run("/usr/bin/log2asc", args);
    // The part of a second in the first frame's time: a first frame at 1700000000.250000 moves
    // every expected time back by 250000 µs.
    const FrameTime fraction = frames[0].time % 1'000000;
    std::vector<CaptureEntry> expected;
    for (CaptureEntry frame : frames) {
      frame.time -= fraction;
      const auto at = std::find(ifaces.begin(), ifaces.end(), frame.iface) - ifaces.begin();
      frame.iface = "can" + std::to_string(at);
      // Every frame reads back as received, except an error frame, which becomes a bus error with
      // no data and no direction.
      frame.direction = Direction::kReceived;
      if (frame.IsErrorFrame()) {
        frame.can_id = CAN_ERR_FLAG | CAN_ERR_BUSERROR;
        frame.data = {};
        frame.direction = Direction::kUnknown;
      }
      expected.push_back(frame);
    }
    const ReadResult read = ReadCapture(test::ReadFile(asc));
    EXPECT_EQ(read.summary.format, CaptureFormat::kAsc);
    EXPECT_EQ(read.summary.skipped, 0u) << DescribeFirstSkipped(read.summary);
    EXPECT_EQ(Show(read.entries), Show(expected));
  }
}

}  // namespace
}  // namespace tran
