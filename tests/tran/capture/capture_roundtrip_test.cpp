// The example captures through every format and back, and from file to file by conversion.
#include <gtest/gtest.h>

#include "tests/tran/capture/capture_examples.h"
#include "tests/tran/test_support.h"
#include "tran/capture/capture_convert.h"

namespace tran {
namespace {

using test::ExampleCaptures;
using test::HeldBy;
using test::Show;
// Runs the example captures through the writers and readers of all three formats, and through
// ConvertCapture from file to file. HeldBy gives what a format keeps of a list of entries, Show
// turns entries into comparable strings, and each read is first checked with ExpectWhole. One test
// chains encodings and expects the starting candump text again, and one reads each encoding in
// several chunk and buffer sizes. The file tests check the converted output, the count of events
// left out, and the errors for inputs that hold no capture. The order of kFormats matches the file
// names used below.
constexpr CaptureFormat kFormats[] = {CaptureFormat::kCandump, CaptureFormat::kPcapng,
                                      CaptureFormat::kAsc};

// A read is whole when its format was detected as expected, nothing was skipped and the input was
// not cut short.
void ExpectWhole(const ReadResult& read, CaptureFormat format) {
  EXPECT_EQ(read.summary.format, format);
  EXPECT_EQ(read.summary.skipped, 0u) << DescribeFirstSkipped(read.summary);
  EXPECT_FALSE(read.summary.truncated);
}

// Each step is compared with what its format holds of the step before it, with ASSERT so that a
// mismatch stops before the next encoder runs. The final candump encoding must equal the first
// byte for byte.
TEST(capture_round_trip, candump_to_pcapng_to_asc_to_candump_is_exact) {
  for (const auto& example : ExampleCaptures()) {
    SCOPED_TRACE(example.name);
    const std::string candump = EncodeCapture(CaptureFormat::kCandump, example.entries);
    const ReadResult from_candump = ReadCapture(candump);
    ExpectWhole(from_candump, CaptureFormat::kCandump);
    ASSERT_EQ(Show(from_candump.entries), Show(HeldBy(CaptureFormat::kCandump, example.entries)));
    const ReadResult from_pcapng =
        ReadCapture(EncodeCapture(CaptureFormat::kPcapng, from_candump.entries));
    ExpectWhole(from_pcapng, CaptureFormat::kPcapng);
    ASSERT_EQ(Show(from_pcapng.entries), Show(from_candump.entries));
    const ReadResult from_asc =
        ReadCapture(EncodeCapture(CaptureFormat::kAsc, from_pcapng.entries));
    ExpectWhole(from_asc, CaptureFormat::kAsc);
    ASSERT_EQ(Show(from_asc.entries), Show(HeldBy(CaptureFormat::kAsc, from_pcapng.entries)));
    EXPECT_EQ(EncodeCapture(CaptureFormat::kCandump, from_asc.entries), candump);
  }
}

// Read in any chunks, through a buffer small or large, each format gives back what it holds
// of every entry.
TEST(capture_round_trip, each_format_keeps_what_it_holds_in_any_chunks) {
  for (const auto& example : ExampleCaptures()) {
    for (const CaptureFormat format : kFormats) {
      SCOPED_TRACE(example.name + " in " + CaptureFormatName(format));
      const std::string bytes = EncodeCapture(format, example.entries);
      const std::string expected = Show(HeldBy(format, example.entries));
      // Chunk sizes 0, 1, 7 and 100 with buffers of 64 KiB, 256 and 300 bytes; a 1-byte chunk
      // feeds the reader one byte at a time, so every field ends across calls.
      for (const auto& [chunk, buffer] :
           {std::pair<std::size_t, std::size_t>{0, 64 * 1024}, {1, 256}, {7, 256}, {100, 300}}) {
        const ReadResult read = ReadCapture(bytes, chunk, buffer);
        ExpectWhole(read, format);
        EXPECT_EQ(Show(read.entries), expected) << "chunk " << chunk << ", buffer " << buffer;
      }
    }
  }
}

// All nine pairs of formats are tried, each format to itself included. names[i] goes with
// kFormats[i], so each file's extension names its format. The expected result is what the target
// holds of what the source held.
TEST(capture_convert, converts_files_between_the_formats_exactly) {
  test::TempDir dir;
  const char* names[] = {"bus.log", "bus.pcapng", "bus.asc"};
  for (const auto& example : ExampleCaptures()) {
    for (std::size_t from = 0; from < 3; ++from) {
      for (std::size_t to = 0; to < 3; ++to) {
        SCOPED_TRACE(example.name + ": " + names[from] + " to " + names[to]);
        const std::string in = dir / ("in-" + std::string(names[from]));
        const std::string out = dir / ("out-" + std::string(names[to]));
        std::ofstream(in, std::ios::binary) << EncodeCapture(kFormats[from], example.entries);
        const ConvertResult result = ConvertCapture(in, out);
        ASSERT_FALSE(result.error) << *result.error;
        const auto held = HeldBy(kFormats[to], HeldBy(kFormats[from], example.entries));
        EXPECT_EQ(Show(ReadCapture(test::ReadFile(out)).entries), Show(held));
        // No ".part" file may remain after a successful conversion.
        EXPECT_FALSE(std::filesystem::exists(out + ".part"));
        // The source's events are the entries it holds beyond what candump holds. They are
        // reported as left out only when the target is candump (index 0), and as 0 otherwise; a
        // candump source gives 0 either way.
        const std::size_t events = HeldBy(kFormats[from], example.entries).size() -
                                   HeldBy(CaptureFormat::kCandump, example.entries).size();
        EXPECT_EQ(result.events_left_out, to == 0 ? events : 0u);
      }
    }
  }
}

TEST(capture_convert, refuses_what_is_not_a_capture_with_its_line_or_offset) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    std::string error;  // after the input's path
  };
  // The first example in pcapng, with its interface's link type changed to 1, Ethernet, so that no
  // packet is of a link the reader uses.
  std::string ethernet = EncodeCapture(CaptureFormat::kPcapng, ExampleCaptures()[0].entries);
  // Reads a block's total length from bytes 4 and 5, taking the file as little-endian.
  const auto length_at = [&](std::size_t at) {
    return static_cast<std::uint8_t>(ethernet[at + 4]) | static_cast<std::uint8_t>(ethernet[at + 5])
                                                             << 8;
  };
  const std::size_t interface = length_at(0);  // after the section header
  const std::size_t first_packet = interface + length_at(interface);
  // In a little-endian file, byte 8 of the interface block is the low byte of its link type.
  ethernet[interface + 8] = 1;  // the interface's link type: Ethernet
  const Case cases[] = {
      {"notes.txt", "shopping list\nmilk\n",
       ": no CAN frames or bus events in it (line 1, not a candump line)"},
      {"empty.log", "", ": no CAN frames or bus events in it"},
      {"eth.pcapng", ethernet,
       ": no CAN frames or bus events in it (offset " + std::to_string(first_packet) +
           ", packet of link type 1)"},
  };
  // Each failing conversion must give the input path followed by the reason, with the first
  // skipped line or offset when there is one, and leave neither the output nor its ".part" file.
  for (const auto& c : cases) {
    const std::string in = dir / c.name;
    std::ofstream(in, std::ios::binary) << c.content;
    const std::string out = dir / "out.asc";
    const ConvertResult result = ConvertCapture(in, out);
    ASSERT_TRUE(result.error) << c.name;
    EXPECT_EQ(*result.error, in + c.error);
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_FALSE(std::filesystem::exists(out + ".part"));
  }
  // A missing input gives the system's error text after the path.
  const ConvertResult missing = ConvertCapture(dir / "missing.log", dir / "out.log");
  EXPECT_EQ(missing.error, "cannot read " + dir / "missing.log" + ": No such file or directory");
}

}  // namespace
}  // namespace tran
