// The reader on what other writers make: pcapng in either byte order and any time resolution,
// parts it cannot use, files cut short, lines and blocks larger than its buffer.
#include <gtest/gtest.h>

#include "tests/tran/capture/capture_examples.h"
#include "tran/capture/capture_convert.h"

namespace tran {
namespace {

using test::Show;
// Builds pcapng files by hand with the Pcapng class and SocketCAN packets from Socketcan, then
// checks what ReadCapture gives: its entries, the skipped count, the offset or line of the first
// skipped part, and whether the input was cut short. The builder records each block's offset so
// that the expected offsets of skipped blocks can be named. Other tests encode an example capture
// in each format and cut it after every byte, or read input through a small buffer, so that whole
// entries survive and oversized lines or blocks are skipped with a reason.
constexpr FrameTime kT = 1700000000'000100;

// pcapng blocks in either byte order, for the reader's tests.
class Pcapng {
 public:
  // Every number in the blocks is written in the byte order chosen here.
  explicit Pcapng(bool big_endian) : big_(big_endian) {}

  // A section header block: the byte-order magic 0x1A2B3C4D, version 1.0, and a section length of
  // eight 0xFF bytes, which pcapng uses for an unspecified length. Interface numbering starts over
  // in each section.
  Pcapng& Section() {
    std::string body;
    U32(body, 0x1A2B3C4D);
    U16(body, 1);
    U16(body, 0);
    body += std::string(8, '\xFF');
    return Block(0x0A0D0D0A, body);
  }
  // An interface description block: link type, a reserved field and a snap length of 0, then
  // if_name (option 2), if_tsresol (9) as one byte when given, if_tsoffset (14) in seconds when
  // nonzero, and if_description (3) filler to make the block large. No end-of-options marker is
  // written.
  Pcapng& Interface(std::uint16_t link, const std::string& name, int tsresol = -1,
                    std::int64_t tsoffset = 0, std::size_t filler = 0) {
    std::string body;
    U16(body, link);
    U16(body, 0);
    U32(body, 0);
    Option(body, 2, name);
    if (tsresol >= 0) Option(body, 9, std::string(1, static_cast<char>(tsresol)));
    if (tsoffset != 0) {
      std::string value;
      // The 64-bit offset goes as two 32-bit halves, high first in a big-endian file and low first
      // otherwise, so that with U32's own order the whole value is in the file's byte order.
      U32(value, static_cast<std::uint32_t>(big_ ? tsoffset >> 32 : tsoffset));
      U32(value, static_cast<std::uint32_t>(big_ ? tsoffset : tsoffset >> 32));
      Option(body, 14, value);
    }
    if (filler > 0) Option(body, 3, std::string(filler, 'd'));  // if_description
    return Block(1, body);
  }
  // An enhanced packet block: interface index, the timestamp as high and low 32 bits in the
  // interface's units, captured and original lengths both data.size(), and the data padded to four
  // bytes. After those come epb_flags (option 2) when flags is nonzero and opt_comment (option 1)
  // when a comment is given.
  Pcapng& Packet(std::uint32_t interface, std::uint64_t units, const std::string& data,
                 std::uint32_t flags = 0, const std::string& comment = "") {
    std::string body;
    U32(body, interface);
    U32(body, static_cast<std::uint32_t>(units >> 32));
    U32(body, static_cast<std::uint32_t>(units));
    U32(body, static_cast<std::uint32_t>(data.size()));
    U32(body, static_cast<std::uint32_t>(data.size()));
    body += data;
    Pad(body);
    if (flags != 0) {
      std::string value;
      U32(value, flags);
      Option(body, 2, value);
    }
    if (!comment.empty()) Option(body, 1, comment);
    return Block(6, body);
  }
  // Pads the body, records where the block starts, then writes type, total length, body and the
  // length again. The total is the body plus 12 bytes of type and two lengths: a 28-byte body
  // gives 40.
  Pcapng& Block(std::uint32_t type, std::string body) {
    Pad(body);
    offsets.push_back(bytes.size());
    U32(bytes, type);
    U32(bytes, static_cast<std::uint32_t>(body.size() + 12));
    bytes += body;
    U32(bytes, static_cast<std::uint32_t>(body.size() + 12));
    return *this;
  }

  std::string bytes;
  std::vector<std::size_t> offsets;  // of each block

 private:
  // The byte order decides whether the high or the low byte comes first; U32 builds on this the
  // same way with 16-bit halves.
  void U16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(big_ ? v >> 8 : v & 0xFF);
    out += static_cast<char>(big_ ? v & 0xFF : v >> 8);
  }
  void U32(std::string& out, std::uint32_t v) {
    U16(out, static_cast<std::uint16_t>(big_ ? v >> 16 : v & 0xFFFF));
    U16(out, static_cast<std::uint16_t>(big_ ? v & 0xFFFF : v >> 16));
  }
  // Adds zero bytes up to the next multiple of four: a 6-byte string gets 2, an 8-byte one none.
  void Pad(std::string& out) { out.append((4 - out.size() % 4) % 4, '\0'); }
  void Option(std::string& out, std::uint16_t code, const std::string& value) {
    U16(out, code);
    U16(out, static_cast<std::uint16_t>(value.size()));
    out += value;
    Pad(out);
  }
  bool big_;
};

// The SocketCAN header (identifier big-endian whatever the file's byte order) and data.
std::string Socketcan(canid_t id, const std::string& data, int length = -1) {
  // The header is eight bytes: the identifier in four, the length byte, three zero bytes, then the
  // data. A length other than data.size() may be given, for remote frames or a length that
  // disagrees with the data.
  std::string packet;
  for (int shift = 24; shift >= 0; shift -= 8) packet += static_cast<char>(id >> shift);
  packet += static_cast<char>(length < 0 ? data.size() : static_cast<std::size_t>(length));
  packet += std::string(3, '\0');
  return packet + data;
}

CaptureEntry Frame(FrameTime time, const char* iface, canid_t id, std::vector<std::uint8_t> data,
                   Direction direction = Direction::kUnknown) {
  return MakeFrameEntry(time, iface, id, data, direction);
}

// can0 counts nanoseconds, so kT * 1000 + 999 reads as kT with the 999 ns dropped. can1 counts
// 2^-10 s from an offset of 1700000000 s, so 3 * 1024 + 512 units is 3.5 s later. slcan0 counts
// milliseconds. Flags 1 and 2 read as received and sent, and a packet comment becomes an event at
// its packet's time, right after the frame.
TEST(pcapng_reader, reads_either_byte_order_several_sections_and_any_time_resolution) {
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    Pcapng file(big);
    file.Section()
        .Interface(227, "can0", 9)  // nanoseconds
        .Packet(0, static_cast<std::uint64_t>(kT) * 1000 + 999, Socketcan(0x123, "\x01\x02"), 1)
        .Interface(227, "can1", 0x80 | 10, 1700000000)  // 2^-10 s, from 1700000000 s
        .Packet(1, 3 * 1024 + 512, Socketcan(0x1ABCD | CAN_EFF_FLAG, ""), 2,
                "a comment of Wireshark's")
        .Section()
        .Interface(227, "vcan9")  // microseconds, the default
        .Packet(0, kT, Socketcan(0x7FF | CAN_RTR_FLAG, "", 3))
        .Interface(227, "slcan0", 3)  // milliseconds
        .Packet(1, 1700000000123, Socketcan(0x42, "\xFF"));
    CaptureEntry remote = Frame(kT, "vcan9", 0x7FF | CAN_RTR_FLAG, {});
    remote.len = 3;
    const std::vector<CaptureEntry> expected = {
        Frame(kT, "can0", 0x123, {1, 2}, Direction::kReceived),
        Frame(1700000003'500000, "can1", 0x1ABCD | CAN_EFF_FLAG, {}, Direction::kSent),
        MakeEventEntry(1700000003'500000, "can1", "a comment of Wireshark's"),
        remote,
        Frame(1700000000'123000, "slcan0", 0x42, {0xFF}),
    };
    // The input is fed in 5-byte chunks, so fields straddle the chunk ends.
    const ReadResult read = ReadCapture(file.bytes, 5);
    EXPECT_EQ(Show(read.entries), Show(expected));
    EXPECT_EQ(read.summary.skipped, 0u) << DescribeFirstSkipped(read.summary);
  }
}

// Seven parts are skipped and counted: the Ethernet packet, the 72-byte CAN FD packet, the packet
// on the missing interface 7, the simple packet block, the type 9 block, identifier 0x800, which
// needs 12 bits without the extended flag, and the packet that claims eight bytes but carries one.
// The interface and statistics blocks are not counted, and only the last packet reads.
TEST(pcapng_reader, skips_and_counts_the_packets_it_cannot_play) {
  Pcapng file(false);
  file.Section()
      .Interface(1, "eth0")
      .Packet(0, kT, std::string(60, 'e'))  // Ethernet
      .Interface(227, "can0")
      .Packet(1, kT, Socketcan(0x123, std::string(64, 'f')))  // CAN FD, 72 bytes
      .Packet(7, kT, Socketcan(0x123, ""))                    // no interface 7
      .Block(3, "simple")                                     // no interface, no time
      .Block(9, "__REALTIME_TIMESTAMP=1\nMESSAGE=started\n")  // not from a CAN bus
      .Block(5, std::string(16, '\0'))                        // statistics: not counted
      .Packet(1, kT, Socketcan(0x800, ""))                    // 12 bits
      .Packet(1, kT, Socketcan(0x100, "\x01", 8))             // eight bytes said, one there
      .Packet(1, kT + 1, Socketcan(0x100, "\x01"));
  const ReadResult read = ReadCapture(file.bytes);
  EXPECT_EQ(Show(read.entries), Show({Frame(kT + 1, "can0", 0x100, {1})}));
  EXPECT_EQ(read.summary.skipped, 7u);
  // offsets[2] is the Ethernet packet, after the section and interface blocks; the first skipped
  // part is reported by its byte offset and reason.
  EXPECT_EQ(read.summary.first_skipped_at, file.offsets[2]);
  EXPECT_EQ(DescribeFirstSkipped(read.summary),
            "offset " + std::to_string(file.offsets[2]) + ", packet of link type 1");
  EXPECT_FALSE(read.summary.truncated);
  Pcapng not_a_block(false);
  not_a_block.Section().Interface(227, "can0").Packet(0, kT, Socketcan(0x1, ""));
  // Twenty-four bytes of text follow the last block. The entry before them still reads, and the
  // first skipped part is reported where the text starts, at bytes.size() - 24.
  not_a_block.bytes += "garbage after the blocks";
  const ReadResult broken = ReadCapture(not_a_block.bytes);
  EXPECT_EQ(broken.entries.size(), 1u);
  EXPECT_EQ(DescribeFirstSkipped(broken.summary),
            "offset " + std::to_string(not_a_block.bytes.size() - 24) + ", not a pcapng block");
}

// The units of a file as our writers make it: lines, or pcapng blocks.
std::vector<std::size_t> UnitEnds(CaptureFormat format, const std::string& bytes) {
  // For pcapng, each block's total length is read from bytes 4 and 5 alone, low byte first; for
  // the text formats, a unit ends one past its newline.
  std::vector<std::size_t> ends;
  for (std::size_t at = 0; at < bytes.size();) {
    if (format == CaptureFormat::kPcapng) {
      at += static_cast<std::uint8_t>(bytes[at + 4]) | static_cast<std::uint8_t>(bytes[at + 5])
                                                           << 8;
    } else {
      at = bytes.find('\n', at) + 1;
    }
    ends.push_back(at);
  }
  return ends;
}

// A file cut anywhere (a writer killed in the middle of a write) gives every whole entry
// before the cut, and says it was cut short where the cut is inside a line or block.
TEST(capture_reader, a_file_cut_anywhere_gives_every_whole_entry_before_the_cut) {
  const auto examples = test::ExampleCaptures();
  for (const CaptureFormat format :
       {CaptureFormat::kCandump, CaptureFormat::kPcapng, CaptureFormat::kAsc}) {
    SCOPED_TRACE(CaptureFormatName(format));
    const std::string bytes = EncodeCapture(format, examples[2].entries);
    const std::vector<std::size_t> ends = UnitEnds(format, bytes);
    std::size_t whole = 0;  // the end of the last whole unit before the cut
    // Cuts run after every byte from 2 up; whole follows the last unit end at or before the cut,
    // and reading up to the cut must give exactly the entries of the bytes up to whole.
    for (std::size_t cut = 2; cut < bytes.size(); ++cut) {  // (1 byte: a blank candump line)
      if (std::find(ends.begin(), ends.end(), cut) != ends.end()) whole = cut;
      const ReadResult read = ReadCapture(bytes.substr(0, cut));
      const ReadResult before = ReadCapture(bytes.substr(0, whole));
      ASSERT_EQ(Show(read.entries), Show(before.entries)) << "cut at " << cut;
      // A cut counts as truncated unless everything between whole and the cut is spaces, as at the
      // start of an indented ASC line: cutting "   0.000100 …" after its third space is not
      // truncated, and neither is a cut at whole itself.
      const bool blank = bytes.find_first_not_of(' ', whole) >= cut;
      EXPECT_EQ(read.summary.truncated, !blank) << "cut at " << cut;
    }
  }
}

// With a 64-byte buffer the 130-byte second line (a 29-byte prefix, 100 digits and the newline) is
// skipped as too long, and the lines around it still read.
TEST(capture_reader, skips_a_line_or_block_longer_than_its_buffer_and_reads_on) {
  const std::string long_line = "(1700000000.000100) can0 123#" + std::string(100, '1') + "\n";
  const std::string candump =
      "(1700000000.000100) can0 123#11\n" + long_line + "(1700000000.000200) can0 124#22\n";
  const ReadResult lines = ReadCapture(candump, 0, 64);
  EXPECT_EQ(Show(lines.entries),
            Show({Frame(kT, "can0", 0x123, {0x11}), Frame(kT + 100, "can0", 0x124, {0x22})}));
  EXPECT_EQ(DescribeFirstSkipped(lines.summary), "line 2, line too long");

  // The interface block is over 64 bytes too with its 100-byte description. Even so, the first
  // skipped part reported is the packet with the 100-byte comment at offsets[2], and the last
  // packet still reads on interface 0 as "can0".
  Pcapng file(false);
  file.Section()
      .Interface(227, "", -1, 0, 100)  // no name, 100 bytes of description
      .Packet(0, kT, Socketcan(0x123, "\x11"), 0, std::string(100, 'c'))
      .Packet(0, kT + 100, Socketcan(0x124, "\x22"));
  const ReadResult blocks = ReadCapture(file.bytes, 0, 64);
  EXPECT_EQ(Show(blocks.entries), Show({Frame(kT + 100, "can0", 0x124, {0x22})}));
  EXPECT_EQ(DescribeFirstSkipped(blocks.summary),
            "offset " + std::to_string(file.offsets[2]) + ", block too large");
}

}  // namespace
}  // namespace tran
