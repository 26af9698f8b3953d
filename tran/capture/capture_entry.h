// What a capture holds, in one model shared by its three formats (pcapng, Vector ASC and
// candump -l): a sequence of entries, each a CAN frame or a bus event, with its time and the
// interface it happened on.
//
//   frame  1700000000.000100 can0 Rx  id 0x123 (standard), 2 bytes 11 22
//   frame  1700000000.250000 can1 ?   id 0xABCD | CAN_EFF_FLAG, no data
//   frame  1700000000.300000 can0 Rx  id CAN_ERR_FLAG | CAN_ERR_CRTL, 8 bytes 00 04 00 ...
//                                     (an error frame: its bytes as the kernel gives them)
//   event  1700000000.300000 can0     "can0 is error-warning", state error-warning
//   event  1700000001.000000 can0     "frames lost in the CAN receive queue: 12"
#pragma once

#include <linux/can.h>
#include <linux/can/error.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "frame/frame_record.h"
#include "tran/base/frame_time.h"
#include "tran/can/can_errors.h"
#include "tran/can/direction.h"

namespace tran {

struct CaptureEntry {
  enum class Kind : std::uint8_t { kFrame, kEvent };
  Kind kind = Kind::kFrame;
  FrameTime time = 0;  // microseconds since the epoch
  std::string iface;   // "can0"
  // A frame. Its identifier word is SocketCAN's: the identifier with CAN_EFF_FLAG for an
  // extended one, CAN_RTR_FLAG for a remote frame, CAN_ERR_FLAG and the error classes for an
  // error frame. Bytes past `len` are zero; a remote frame's len is the length it asks for.
  Direction direction = Direction::kUnknown;
  canid_t can_id = 0;
  std::uint8_t len = 0;       // 0..8
  std::uint8_t len8_dlc = 0;  // 9..15 for 8 bytes sent with a longer length code, else 0
  std::array<std::uint8_t, CAN_MAX_DLEN> data{};
  // An event: what happened, and the controller's new state when that is what changed.
  std::string text;
  std::optional<ControllerState> state;

  bool operator==(const CaptureEntry&) const = default;
  bool IsFrame() const { return kind == Kind::kFrame; }
  bool IsErrorFrame() const { return IsFrame() && (can_id & CAN_ERR_FLAG); }
  bool IsRemote() const { return IsFrame() && !IsErrorFrame() && (can_id & CAN_RTR_FLAG); }
  bool IsExtended() const { return IsFrame() && !IsErrorFrame() && (can_id & CAN_EFF_FLAG); }
  // The identifier without flags (an error frame's: its error classes).
  canid_t Identifier() const {
    return can_id & (IsErrorFrame() ? CAN_ERR_MASK : IsExtended() ? CAN_EFF_MASK : CAN_SFF_MASK);
  }
};

CaptureEntry MakeFrameEntry(FrameTime time, std::string_view iface, canid_t can_id,
                            std::span<const std::uint8_t> data,
                            Direction direction = Direction::kUnknown);
CaptureEntry MakeEventEntry(FrameTime time, std::string_view iface, std::string_view text,
                            std::optional<ControllerState> state = std::nullopt);

// A data frame of the bus's 16-byte record, and back: nullopt for an error or remote frame,
// which the record cannot carry. The record's time stamp bytes are left zero.
CaptureEntry FrameEntryOfRecord(const frame::FrameRecord& record, FrameTime time,
                                std::string_view iface, Direction direction = Direction::kUnknown);
std::optional<frame::FrameRecord> RecordOfFrame(const CaptureEntry& frame);

// The controller state an error frame announces (CAN_ERR_BUSOFF, or CAN_ERR_CRTL with a
// warning, passive or active bit in data[1]); nullopt for any other frame.
std::optional<ControllerState> StateShownBy(const CaptureEntry& frame);

// The state of StateName's name ("error-active", ..., "stopped").
std::optional<ControllerState> ControllerStateNamed(std::string_view name);

// An event's text on one line: control characters become blanks.
std::string OneLine(std::string_view text);

// An interface name as every format can hold it: one token of at most 64 characters
// (blanks and control characters become '_'), `fallback` for an empty one.
std::string CleanIfaceName(std::string_view name, std::string_view fallback);

enum class CaptureFormat : std::uint8_t { kCandump, kPcapng, kAsc };

// By the file name's extension: ".pcapng", ".asc" (in any case), anything else candump.
CaptureFormat CaptureFormatForPath(std::string_view path);
const char* CaptureFormatName(CaptureFormat format);  // "candump", "pcapng", "ASC"

}  // namespace tran
