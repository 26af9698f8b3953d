// Writing pcapng (the layout is in pcapng_format.h), little-endian whatever the host.
#include <algorithm>

#include "tran/capture/pcapng_format.h"

namespace tran {

namespace {

// Block type codes written here; the section header's code comes from pcapng_format.h.
constexpr std::uint32_t kInterfaceDescription = 1;
constexpr std::uint32_t kEnhancedPacket = 6;
constexpr std::uint32_t kJournalExport = 9;
constexpr std::uint16_t kEndOfOptions = 0;
constexpr std::uint16_t kComment = 1;
constexpr std::uint16_t kUserApplication = 4;  // shb_userappl
constexpr std::uint16_t kIfName = 2;
constexpr std::uint16_t kIfTsresol = 9;
constexpr std::uint16_t kEpbFlags = 2;
constexpr std::uint32_t kInbound = 1;
constexpr std::uint32_t kOutbound = 2;
constexpr std::uint8_t kMicroseconds = 6;  // if_tsresol: 10^-6 s
constexpr std::size_t kSocketcanHeader = 8;

// Writes the low byte first, so the output is little-endian on any host; for example, 0x0102
// becomes the bytes 02 01.
void Put16(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>(value >> 8);
}

void Put32(std::string& out, std::uint32_t value) {
  Put16(out, static_cast<std::uint16_t>(value & 0xFFFF));
  Put16(out, static_cast<std::uint16_t>(value >> 16));
}

// Pads the whole string, not just the block, to a multiple of 4 bytes, so a block's fields are
// aligned only when `out` held whole 32-bit words before the block began.
void Pad32(std::string& out) {
  while (out.size() % 4 != 0) out += '\0';
}

// A block from its type to its trailing total length; the body goes in between.
class Block {
 public:
  // Writes the type and a zero length; the destructor closes the block, so whatever is appended to
  // `out` while the Block lives becomes its body, and options must come after the fixed fields.
  Block(std::string& out, std::uint32_t type) : out_(out), start_(out.size()) {
    Put32(out_, type);
    Put32(out_, 0);  // the total length, once known
  }
  // The total length counts the trailing length field too (the +4): an 8-byte head, a 20-byte
  // padded body and the 4-byte tail give 32. That value is appended and also patched, low byte
  // first, over the zero written at start_ + 4.
  ~Block() {
    Pad32(out_);
    const auto length = static_cast<std::uint32_t>(out_.size() - start_ + 4);
    Put32(out_, length);
    for (int i = 0; i < 4; ++i) out_[start_ + 4 + i] = static_cast<char>(length >> (8 * i));
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  // The length field holds the unpadded value size while the value is padded to 4. A 1-byte value
  // takes 2 + 2 + 1 + 3 = 8 bytes.
  void Option(std::uint16_t code, std::string_view value) {
    Put16(out_, code);
    Put16(out_, static_cast<std::uint16_t>(value.size()));
    out_.append(value);
    Pad32(out_);
    options_ = true;
  }
  // The end-of-options marker is written only when at least one option was written, so a block
  // without options has none. The 32-bit zero is code 0 with length 0.
  void EndOptions() {
    if (options_) Put32(out_, kEndOfOptions);
  }

 private:
  std::string& out_;
  std::size_t start_;
  bool options_ = false;
};

// Gives four little-endian bytes for use as an option's value.
std::string Bytes32(std::uint32_t value) {
  std::string bytes;
  Put32(bytes, value);
  return bytes;
}

// Writes one NAME=value line; OneLine keeps the value on a single line.
void AppendJournalField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append("=").append(OneLine(value)).append("\n");
}

}  // namespace

// Writes the byte-order magic, version 1.0 and a 64-bit section length of all ones (two 32-bit
// words), then the user-application option.
void AppendPcapngSectionHeader(std::string& out) {
  Block block(out, kPcapngSectionHeader);
  Put32(out, kPcapngByteOrderMagic);
  Put16(out, 1);  // version 1.0
  Put16(out, 0);
  Put32(out, 0xFFFFFFFF);  // section length: not given
  Put32(out, 0xFFFFFFFF);
  block.Option(kUserApplication, "zelk_tran");
  block.EndOptions();
}

// The if_tsresol value is the single byte 6, i.e. 10^-6 s, which matches the microsecond
// timestamps written by AppendPcapngPacket.
void AppendPcapngInterface(std::string& out, std::string_view name) {
  Block block(out, kInterfaceDescription);
  Put16(out, kLinkTypeCanSocketcan);
  Put16(out, 0);
  Put32(out, CAN_MTU);  // snap length: a whole struct can_frame
  block.Option(kIfName, name);
  block.Option(kIfTsresol, std::string(1, static_cast<char>(kMicroseconds)));
  block.EndOptions();
}

// A remote frame gets no data bytes. An 8-byte data frame gives 8 + 8 = 16 for both the captured
// and the original length. The 64-bit time is written high word first.
void AppendPcapngPacket(std::string& out, std::uint32_t interface_id, const CaptureEntry& frame,
                        std::span<const CaptureEntry> comments) {
  const std::size_t data_bytes = frame.IsRemote() ? 0 : frame.len;
  const auto captured = static_cast<std::uint32_t>(kSocketcanHeader + data_bytes);
  const auto time = static_cast<std::uint64_t>(frame.time);
  Block block(out, kEnhancedPacket);
  Put32(out, interface_id);
  Put32(out, static_cast<std::uint32_t>(time >> 32));
  Put32(out, static_cast<std::uint32_t>(time & 0xFFFFFFFF));
  Put32(out, captured);
  Put32(out, captured);
  // can_id is written big-endian, most significant byte first, unlike every other field of the
  // block.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(frame.can_id >> shift);
  out += static_cast<char>(frame.len);
  out += '\0';  // padding
  out += '\0';  // reserved
  out += static_cast<char>(frame.len8_dlc);
  out.append(reinterpret_cast<const char*>(frame.data.data()), data_bytes);
  Pad32(out);
  if (frame.direction != Direction::kUnknown) {
    block.Option(kEpbFlags,
                 Bytes32(frame.direction == Direction::kReceived ? kInbound : kOutbound));
  }
  for (const CaptureEntry& event : comments) block.Option(kComment, event.text);
  block.EndOptions();
}

// Writes the journal fields as the block body; the Block destructor pads them to 4 bytes.
void AppendPcapngJournalEvent(std::string& out, const CaptureEntry& event) {
  Block block(out, kJournalExport);
  AppendJournalField(out, "__REALTIME_TIMESTAMP", std::to_string(event.time));
  AppendJournalField(out, "MESSAGE", event.text);
  AppendJournalField(out, "SYSLOG_IDENTIFIER", "zelk_tran");
  AppendJournalField(out, "CAN_INTERFACE", event.iface);
  if (event.state) AppendJournalField(out, "CAN_STATE", StateName(*event.state));
}

// An event belongs to a frame as its comment only if it is a non-frame entry with text, and the
// frame is an error frame with the same time, the same interface and a state equal to
// StateShownBy(frame).
bool IsCommentOf(const CaptureEntry& event, const CaptureEntry& frame) {
  return !event.IsFrame() && frame.IsErrorFrame() && !event.text.empty() &&
         event.time == frame.time && event.iface == frame.iface &&
         event.state == StateShownBy(frame);
}

// After this, the next Encode writes a new section header and interface ids count from 0 again.
void PcapngEncoder::StartFile() {
  section_open_ = false;
  interfaces_.clear();
}

// An id is the name's index in interfaces_, which matches the order of the description blocks. A
// new name writes its block as a unit of 0 frames and records where the block ends, for use by
// Kept.
std::uint32_t PcapngEncoder::InterfaceId(const std::string& iface, EncodedBatch& batch) {
  const auto known = std::find(interfaces_.begin(), interfaces_.end(), iface);
  if (known != interfaces_.end()) return static_cast<std::uint32_t>(known - interfaces_.begin());
  AppendPcapngInterface(batch.bytes, iface);
  batch.EndUnit(0);
  interfaces_.push_back(iface);
  interface_ends_.push_back(batch.bytes.size());
  return static_cast<std::uint32_t>(interfaces_.size() - 1);
}

// Each frame becomes one packet block that takes along the comment events directly after it. Other
// events become journal blocks, and a section header comes first whenever none is open.
void PcapngEncoder::Encode(std::span<const CaptureEntry> entries, EncodedBatch& batch) {
  const std::size_t first_byte = batch.bytes.size();
  section_began_.reset();
  interface_ends_.clear();
  interfaces_before_ = interfaces_.size();
  for (std::size_t i = 0; i < entries.size();) {
    if (!section_open_) {
      AppendPcapngSectionHeader(batch.bytes);
      batch.EndUnit(0);
      section_open_ = true;
      section_began_ = batch.bytes.size();
    }
    const CaptureEntry& entry = entries[i];
    if (!entry.IsFrame()) {
      AppendPcapngJournalEvent(batch.bytes, entry);
      batch.EndUnit(0);
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < entries.size() && IsCommentOf(entries[end], entry)) ++end;
    const std::uint32_t id = InterfaceId(entry.iface, batch);
    AppendPcapngPacket(batch.bytes, id, entry, entries.subspan(i + 1, end - i - 1));
    batch.EndUnit(1);
    i = end;
  }
  // Offsets are made relative to this batch's first byte, so Kept can compare them with the count
  // of bytes kept.
  if (section_began_) *section_began_ -= first_byte;
  for (auto& end : interface_ends_) end -= first_byte;
}

// If the section header ends beyond the kept bytes, everything starts over. Otherwise only the
// interfaces whose blocks were kept stay known. For example, with interfaces_before_ 2, new blocks
// ending at 100 and 300, and 200 bytes kept, interfaces_ is cut to 3.
void PcapngEncoder::Kept(std::size_t bytes) {
  if (section_began_ && *section_began_ > bytes) {
    StartFile();
  } else {
    std::size_t kept = interfaces_before_;
    while (kept - interfaces_before_ < interface_ends_.size() &&
           interface_ends_[kept - interfaces_before_] <= bytes) {
      ++kept;
    }
    interfaces_.resize(kept);
  }
  section_began_.reset();
  interface_ends_.clear();
}

}  // namespace tran
