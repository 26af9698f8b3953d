// Reading pcapng (the layout and what is read of it are in pcapng_format.h).
#include <algorithm>
#include <cstring>
#include <optional>

#include "tran/capture/pcapng_format.h"

namespace tran {

namespace {

// 128 bits, so that units * 1'000'000 in Micros cannot overflow before the shift.
__extension__ using Wide = unsigned __int128;

constexpr std::uint32_t kInterfaceDescription = 1;
constexpr std::uint32_t kObsoletePacket = 2;
constexpr std::uint32_t kSimplePacket = 3;
constexpr std::uint32_t kEnhancedPacket = 6;
constexpr std::uint32_t kJournalExport = 9;
// Type, total length and the trailing total length, 4 bytes each.
constexpr std::size_t kMinBlock = 12;
// The block header plus the byte-order magic (4), the two versions (2 + 2) and the section length
// (8).
constexpr std::size_t kMinSectionHeader = 28;
constexpr std::size_t kPacketHeader = 20;  // interface, time high and low, lengths
constexpr std::size_t kSocketcanHeader = 8;
// Option codes are per block type, which is why kPacketFlags and kIfName share the value 2.
constexpr std::uint16_t kComment = 1;
constexpr std::uint16_t kPacketFlags = 2;
constexpr std::uint16_t kIfName = 2;
constexpr std::uint16_t kIfTsresol = 9;
constexpr std::uint16_t kIfTsoffset = 14;

std::uint32_t Little32(const std::uint8_t* p) {
  // p[3] is widened before the shift by 24, since the promoted int would otherwise take the top
  // bit into its sign; Big32 does the same for p[0].
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint32_t Big32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

// Rounds up to a multiple of 4: 5 gives 8, 8 stays 8, 0 stays 0.
std::size_t Padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

std::string_view Text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The fallback handed to CleanIfaceName is the index-based name, for example "can2" for index 2.
std::string IfaceName(std::string_view raw, std::size_t index) {
  return CleanIfaceName(raw, "can" + std::to_string(index));
}

// A time in units of if_tsresol (10^-n or 2^-n seconds) plus if_tsoffset seconds, in
// microseconds; nullopt past the range of FrameTime. Microseconds themselves are taken as
// the two's complement our writer makes of a time before 1970.
std::optional<FrameTime> Micros(std::uint64_t units, std::uint8_t tsresol, std::int64_t offset) {
  // The low 7 bits are the exponent; the high bit selects powers of 2 instead of 10.
  const unsigned exponent = tsresol & 0x7F;
  Wide micros = 0;
  // Already microseconds: taken as they are and not checked against INT64_MAX at the next range
  // check, so larger values become negative times.
  if (tsresol == 6) {
    micros = units;
  } else if (tsresol & 0x80) {
    micros = (Wide{units} * 1'000'000) >> exponent;
  } else if (exponent <= 6) {
    micros = units;
    for (unsigned i = exponent; i < 6; ++i) micros *= 10;
  } else {
    micros = units;
    for (unsigned i = 6; i < exponent && micros > 0; ++i) micros /= 10;
  }
  if (micros > Wide{UINT64_MAX}) return std::nullopt;
  const auto value = static_cast<std::uint64_t>(micros);
  if (tsresol != 6 && value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  FrameTime time = static_cast<FrameTime>(value);
  // offset is turned from seconds into microseconds in place, then added; an overflow in either
  // step yields nullopt.
  if (offset != 0 && (__builtin_mul_overflow(offset, 1'000'000, &offset) ||
                      __builtin_add_overflow(time, offset, &time))) {
    return std::nullopt;
  }
  return time;
}

}  // namespace

std::uint32_t PcapngParser::U32(const std::uint8_t* p) const {
  // The byte order is the current section's, as set by Parse() from its section header.
  return little_endian_ ? Little32(p) : Big32(p);
}

std::uint16_t PcapngParser::U16(const std::uint8_t* p) const {
  return static_cast<std::uint16_t>(little_endian_ ? p[0] | p[1] << 8 : p[0] << 8 | p[1]);
}

namespace {

// Calls f(code, value) for each option in `options`, up to the end of options or of the
// bytes; a malformed option ends them.
template <typename F>
void ForEachOption(std::span<const std::uint8_t> options, bool little_endian, F f) {
  const auto u16 = [little_endian](const std::uint8_t* p) {
    return static_cast<std::uint16_t>(little_endian ? p[0] | p[1] << 8 : p[0] << 8 | p[1]);
  };
  while (options.size() >= 4) {
    const std::uint16_t code = u16(options.data());
    const std::uint16_t length = u16(options.data() + 2);
    // Code 0 is the end of options; a length running past the bytes also ends them.
    if (code == 0 || 4 + std::size_t{length} > options.size()) return;
    f(code, options.subspan(4, length));
    // The step includes the padding but is capped at what is left: a 5-byte value with 9 bytes
    // left would step 12, so it steps 9 and the loop ends.
    options = options.subspan(std::min(options.size(), 4 + Padded(length)));
  }
}

}  // namespace

PcapngParser::Step PcapngParser::Parse(std::span<const std::uint8_t> data, std::uint64_t offset,
                                       std::size_t capacity, std::vector<CaptureEntry>& out,
                                       CaptureSummary& summary) {
  const auto broken = [&](const char* reason) {
    summary.Skip(offset, reason);
    return Step{Step::Kind::kBroken};
  };
  if (data.size() < kMinBlock) return {Step::Kind::kNeedMore};
  // The section header's type reads the same in either byte order, so it is checked before the
  // order is known. Its byte-order magic at bytes 8 to 11 then sets the order for this block and
  // the blocks after it.
  const bool section = Little32(data.data()) == kPcapngSectionHeader;
  if (section) {
    if (Little32(data.data() + 8) == kPcapngByteOrderMagic) {
      little_endian_ = true;
    } else if (Big32(data.data() + 8) == kPcapngByteOrderMagic) {
      little_endian_ = false;
    } else {
      return broken("not a pcapng section");
    }
    // Interface ids count from 0 again in each section.
    interfaces_.clear();
  }
  const std::uint32_t type = U32(data.data());
  const std::size_t length = U32(data.data() + 4);
  if (length < (section ? kMinSectionHeader : kMinBlock) || length % 4 != 0) {
    return broken("not a pcapng block");
  }
  // Checked before the size of data, because such a block can never be whole in the buffer and
  // waiting for more input would never end.
  if (length > capacity) return LookAtLarge(data, type, length, offset, summary);
  if (data.size() < length) return {Step::Kind::kNeedMore};
  if (U32(data.data() + length - 4) != length) return broken("not a pcapng block");
  // The body leaves out the type, the length and the trailing length.
  const auto body = data.subspan(8, length - kMinBlock);
  // The major version follows the 4-byte byte-order magic; only 1 is read.
  if (section && U16(body.data() + 4) != 1) return broken("pcapng version not known");
  // Any other type (statistics, name resolution, a section header) is consumed with nothing taken
  // from it.
  if (type == kInterfaceDescription) ParseInterface(body);
  if (type == kEnhancedPacket || type == kObsoletePacket) {
    ParsePacket(body, type == kEnhancedPacket, offset, out, summary);
  }
  if (type == kSimplePacket) summary.Skip(offset, "packet of no interface and time");
  if (type == kJournalExport) ParseJournal(body, offset, out, summary);
  return {Step::Kind::kUsed, length};
}

// A block larger than the buffer: an interface is kept (with what its first bytes say), a
// packet skipped.
PcapngParser::Step PcapngParser::LookAtLarge(std::span<const std::uint8_t> data, std::uint32_t type,
                                             std::size_t length, std::uint64_t offset,
                                             CaptureSummary& summary) {
  // The interface is still added so that later ids stay aligned. Its link type comes from the
  // first body bytes, but its options are not read, so it keeps microseconds and no offset.
  if (type == kInterfaceDescription) {
    Interface interface;
    interface.link_type = U16(data.data() + 8);
    interface.name = IfaceName("", interfaces_.size());
    interfaces_.push_back(interface);
  }
  if (type == kEnhancedPacket || type == kObsoletePacket || type == kSimplePacket ||
      type == kJournalExport) {
    summary.Skip(offset, "block too large");
  }
  return {Step::Kind::kSkip, length};
}

void PcapngParser::ParseInterface(std::span<const std::uint8_t> body) {
  Interface interface;
  // A body under 8 bytes (link type, reserved, snaplen) still adds an interface, with link type 0,
  // so its packets are skipped by their link type.
  if (body.size() >= 8) {
    interface.link_type = U16(body.data());
    ForEachOption(body.subspan(8), little_endian_, [&](std::uint16_t code, auto value) {
      if (code == kIfName) interface.name = std::string(Text(value));
      if (code == kIfTsresol && value.size() == 1) interface.tsresol = value[0];
      if (code == kIfTsoffset && value.size() == 8) {
        // The 8-byte value in the section's order: in little-endian the low word comes first, in
        // big-endian the high word.
        const std::uint64_t high = U32(value.data() + (little_endian_ ? 4 : 0));
        const std::uint64_t low = U32(value.data() + (little_endian_ ? 0 : 4));
        interface.tsoffset = static_cast<std::int64_t>(high << 32 | low);
      }
    });
  }
  interface.name = IfaceName(interface.name, interfaces_.size());
  interfaces_.push_back(std::move(interface));
}

void PcapngParser::ParsePacket(std::span<const std::uint8_t> body, bool enhanced,
                               std::uint64_t offset, std::vector<CaptureEntry>& out,
                               CaptureSummary& summary) {
  // 20 bytes: interface id, time high and low, captured length and original length.
  if (body.size() < kPacketHeader) return summary.Skip(offset, "packet block cut short");
  // The obsolete Packet Block holds a 16-bit interface id.
  const std::uint32_t id = enhanced ? U32(body.data()) : U16(body.data());
  const std::uint64_t units = std::uint64_t{U32(body.data() + 4)} << 32 | U32(body.data() + 8);
  const std::size_t captured = U32(body.data() + 12);
  if (captured > body.size() - kPacketHeader) return summary.Skip(offset, "packet block cut short");
  if (id >= interfaces_.size()) return summary.Skip(offset, "packet of an undeclared interface");
  const Interface& interface = interfaces_[id];
  if (interface.link_type != kLinkTypeCanSocketcan) {
    return summary.Skip(offset, "packet of link type " + std::to_string(interface.link_type));
  }
  CaptureEntry frame;
  if (const char* bad = ParseSocketcan(body.subspan(kPacketHeader, captured), frame)) {
    return summary.Skip(offset, bad);
  }
  // The interface's tsresol and tsoffset apply.
  const auto time = Micros(units, interface.tsresol, interface.tsoffset);
  if (!time) return summary.Skip(offset, "time out of range");
  frame.time = *time;
  frame.iface = interface.name;
  // The index is kept because comments push events after the frame, while flags must change the
  // entry already in out, not the local copy.
  const std::size_t frame_at = out.size();
  out.push_back(frame);
  const auto options = body.subspan(std::min(body.size(), kPacketHeader + Padded(captured)));
  ForEachOption(options, little_endian_, [&](std::uint16_t code, auto value) {
    if (code == kPacketFlags && value.size() == 4) {
      // The low two bits: 1 inbound, 2 outbound, anything else unknown.
      const std::uint32_t direction = U32(value.data()) & 3;
      out[frame_at].direction = direction == 1   ? Direction::kReceived
                                : direction == 2 ? Direction::kSent
                                                 : Direction::kUnknown;
    }
    // Each comment becomes an event at the frame's time and interface, queued right after the
    // frame, with the state the frame itself shows.
    if (code == kComment) {
      out.push_back(
          MakeEventEntry(frame.time, frame.iface, OneLine(Text(value)), StateShownBy(frame)));
    }
  });
}

// The 8-byte SocketCAN header and the data; the reason when it is no frame of ours.
const char* PcapngParser::ParseSocketcan(std::span<const std::uint8_t> packet,
                                         CaptureEntry& frame) const {
  if (packet.size() < kSocketcanHeader) return "packet cut short";
  // The identifier word is big-endian whatever the section's byte order.
  const std::uint32_t id = Big32(packet.data());
  const std::uint8_t len = packet[4];
  // A packet longer than CAN_MTU, a length over 8 or the FD flag in byte 5 marks a CAN FD frame.
  if (packet.size() > CAN_MTU || len > CAN_MAX_DLEN || (packet[5] & CANFD_FDF)) {
    return "CAN FD frame";
  }
  // An error frame keeps only its flag and its error class bits.
  if (id & CAN_ERR_FLAG) {
    frame.can_id = CAN_ERR_FLAG | (id & CAN_ERR_MASK);
  } else if (id & CAN_EFF_FLAG) {
    frame.can_id = id & (CAN_EFF_FLAG | CAN_RTR_FLAG | CAN_EFF_MASK);
  } else {
    // A standard identifier wider than 11 bits is refused, not cut down.
    if ((id & CAN_EFF_MASK) > CAN_SFF_MASK) return "identifier out of range";
    frame.can_id = id & (CAN_RTR_FLAG | CAN_SFF_MASK);
  }
  frame.len = len;
  // A remote frame carries no data; len stays as the requested length.
  if (frame.IsRemote()) return nullptr;
  if (packet.size() < kSocketcanHeader + len) return "packet cut short";
  std::copy_n(packet.begin() + kSocketcanHeader, len, frame.data.begin());
  const std::uint8_t len8_dlc = packet[7];
  // len8_dlc is kept only for a non-error 8-byte frame whose DLC is 9 to 15.
  if (!frame.IsErrorFrame() && len == CAN_MAX_DLEN && len8_dlc > CAN_MAX_DLEN && len8_dlc <= 15) {
    frame.len8_dlc = len8_dlc;
  }
  return nullptr;
}

namespace {

std::optional<FrameTime> JournalTime(std::string_view text) {
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  // At most 19 digits, so value * 10 + digit never overflows 64 bits.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // A negative time may reach one more than INT64_MAX, so "-9223372036854775808" gives INT64_MIN.
  const std::uint64_t limit = static_cast<std::uint64_t>(INT64_MAX) + (negative ? 1 : 0);
  if (value > limit) return std::nullopt;
  return static_cast<FrameTime>(negative ? 0 - value : value);
}

// The next field of a journal export entry: "NAME=value\n", or "NAME\n", a 64-bit
// little-endian size, the value and "\n"; false at its end or where it is malformed.
bool NextJournalField(std::string_view& rest, std::string_view& name, std::string_view& value) {
  const std::size_t end_of_name = rest.find_first_of("=\n");
  // A NUL at the front is the block's padding and ends the fields.
  if (rest.empty() || rest.front() == '\0' || end_of_name == std::string_view::npos) return false;
  name = rest.substr(0, end_of_name);
  if (rest[end_of_name] == '=') {
    const std::size_t end = rest.find('\n', end_of_name);
    if (end == std::string_view::npos) return false;
    value = rest.substr(end_of_name + 1, end - end_of_name - 1);
    rest.remove_prefix(end + 1);
    return true;
  }
  // The binary form is the name, '\n', an 8-byte little-endian size, the value and one more byte;
  // the value starts 9 bytes after the name.
  const std::size_t start = end_of_name + 9;
  if (rest.size() < start) return false;
  std::uint64_t size = 0;
  for (int i = 7; i >= 0; --i)
    size = size << 8 | static_cast<std::uint8_t>(rest[end_of_name + 1 + i]);
  // The size must leave room for that byte: for name "X" and a 3-byte value, rest is 14 bytes,
  // start is 10, and 3 < 4 passes.
  if (size >= rest.size() - start) return false;
  value = rest.substr(start, size);
  rest.remove_prefix(start + size + 1);
  return true;
}

}  // namespace

// A systemd journal entry is an event when it names its CAN interface.
void PcapngParser::ParseJournal(std::span<const std::uint8_t> body, std::uint64_t offset,
                                std::vector<CaptureEntry>& out, CaptureSummary& summary) {
  std::string_view rest = Text(body);
  std::string_view name, value, message, iface;
  std::optional<FrameTime> time;
  std::optional<ControllerState> state;
  // Fields are read up to the end or the first malformed one; a later field of the same name
  // replaces an earlier one.
  while (NextJournalField(rest, name, value)) {
    if (name == "__REALTIME_TIMESTAMP") time = JournalTime(value);
    if (name == "MESSAGE") message = value;
    if (name == "CAN_INTERFACE") iface = value;
    if (name == "CAN_STATE") state = ControllerStateNamed(value);
  }
  // Both a well-formed timestamp and a CAN_INTERFACE are needed; without them the entry is counted
  // as skipped.
  if (!time || iface.empty()) return summary.Skip(offset, "journal entry of no CAN interface");
  // The name is cleaned with index 0's name as the fallback.
  out.push_back(MakeEventEntry(*time, IfaceName(iface, 0), OneLine(message), state));
}

}  // namespace tran
