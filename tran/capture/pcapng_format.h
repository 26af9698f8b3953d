// pcapng, as Wireshark reads it, with SocketCAN frames (LINKTYPE_CAN_SOCKETCAN, 227). Each
// block: its type, its total length, its body padded to 32 bits, its total length again; all
// little-endian as the encoder writes them. A file the encoder writes, block by block:
//
//   Section Header     0A0D0D0A len | 4D3C2B1A 0100 0000 FFFFFFFFFFFFFFFF | shb_userappl
//                      "zelk_tran" | end of options | len
//   Interface Descr.   00000001 len | E300 0000 snaplen 16 | if_name "can0" | if_tsresol 6
//                      (microseconds) | end of options | len          once per interface
//   Enhanced Packet    00000006 len | interface 0 | time high, low (µs) | captured 10 |
//                      length 10 | 00000123 02 00 00 00 11 22 (pad) | epb_flags 1 (inbound)
//                      | end of options | len                         one per frame
//
// A frame's 8-byte SocketCAN header: the identifier word big-endian with its flags
// (CAN_EFF_FLAG, CAN_RTR_FLAG, CAN_ERR_FLAG), the length, two padding bytes and len8_dlc;
// then the data (none for a remote frame). epb_flags says inbound or outbound where the
// direction is known. A bus event that follows an error frame announcing the same state
// (bus-off after CAN_ERR_BUSOFF, ...) on the same interface at the same time is a comment
// (opt_comment) of that frame's packet; any other event is a systemd Journal Export block,
// which Wireshark lists as a packet of its own with the event's text:
//
//   Journal Export     00000009 len | "__REALTIME_TIMESTAMP=1700000000300000\n
//                      MESSAGE=can0 is down\nSYSLOG_IDENTIFIER=zelk_tran\n
//                      CAN_INTERFACE=can0\n" (CAN_STATE=bus-off\n for a state) (pad) | len
//
// The reader takes either byte order, any number of sections, interfaces by their
// Interface Description Blocks with if_tsresol in any power of 10 or 2 and if_tsoffset,
// Enhanced and (obsolete) Packet Blocks. It skips and counts packets of other link types,
// CAN FD frames, packets cut short and journal entries of no CAN interface, and ignores
// blocks that hold no packet (statistics, name resolution, ...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tran/candump/append_log.h"
#include "tran/capture/capture_entry.h"
#include "tran/capture/capture_summary.h"

namespace tran {

inline constexpr std::uint32_t kPcapngSectionHeader = 0x0A0D0D0A;
inline constexpr std::uint32_t kPcapngByteOrderMagic = 0x1A2B3C4D;
inline constexpr std::uint16_t kLinkTypeCanSocketcan = 227;

void AppendPcapngSectionHeader(std::string& out);
void AppendPcapngInterface(std::string& out, std::string_view name);
// The packet of a frame on interface `interface_id`, with a comment per event given.
void AppendPcapngPacket(std::string& out, std::uint32_t interface_id, const CaptureEntry& frame,
                        std::span<const CaptureEntry> comments = {});
void AppendPcapngJournalEvent(std::string& out, const CaptureEntry& event);

// Whether `event` is said as a comment of the packet of `frame` (see above).
bool IsCommentOf(const CaptureEntry& event, const CaptureEntry& frame);

// Entries into the pcapng files of one log: each file (or each section of a file appended to)
// starts with a Section Header Block, and each interface gets its Interface Description Block
// in a section before its first packet there.
class PcapngEncoder {
 public:
  // The next batch starts a section.
  void StartFile();
  // One unit per block: the section header and interface descriptions are units of no frame.
  void Encode(std::span<const CaptureEntry> entries, EncodedBatch& batch);
  // Only `bytes` of the last batch reached the file.
  void Kept(std::size_t bytes);

 private:
  std::uint32_t InterfaceId(const std::string& iface, EncodedBatch& batch);

  bool section_open_ = false;
  std::vector<std::string> interfaces_;  // of the current section, by interface id
  // What the last batch changed, to undo for the part that did not reach the file.
  std::optional<std::size_t> section_began_;
  std::vector<std::size_t> interface_ends_;  // the end of each interface block added
  std::size_t interfaces_before_ = 0;
};

// Reads pcapng blocks one at a time from the front of a buffer.
class PcapngParser {
 public:
  struct Step {
    enum class Kind { kNeedMore, kUsed, kSkip, kBroken };
    Kind kind;
    std::size_t bytes = 0;  // kUsed: consumed; kSkip: the block's length, to pass over
  };
  // `data` holds the bytes from file offset `offset` on; a block longer than `capacity` (the
  // most the buffer holds) is looked at from its start and then passed over.
  Step Parse(std::span<const std::uint8_t> data, std::uint64_t offset, std::size_t capacity,
             std::vector<CaptureEntry>& out, CaptureSummary& summary);

 private:
  struct Interface {
    std::uint16_t link_type = 0;
    std::string name;
    std::uint8_t tsresol = 6;
    std::int64_t tsoffset = 0;  // seconds
  };
  std::uint32_t U32(const std::uint8_t* p) const;
  std::uint16_t U16(const std::uint8_t* p) const;
  void ParseInterface(std::span<const std::uint8_t> body);
  void ParsePacket(std::span<const std::uint8_t> body, bool enhanced, std::uint64_t offset,
                   std::vector<CaptureEntry>& out, CaptureSummary& summary);
  const char* ParseSocketcan(std::span<const std::uint8_t> packet, CaptureEntry& frame) const;
  void ParseJournal(std::span<const std::uint8_t> body, std::uint64_t offset,
                    std::vector<CaptureEntry>& out, CaptureSummary& summary);
  Step LookAtLarge(std::span<const std::uint8_t> data, std::uint32_t type, std::size_t length,
                   std::uint64_t offset, CaptureSummary& summary);

  bool little_endian_ = true;
  std::vector<Interface> interfaces_;  // of the current section
};

}  // namespace tran
