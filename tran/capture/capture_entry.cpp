/*
 * Builds and inspects CaptureEntry values. It makes frame and event entries and converts data
 * frames to and from the bus's 16-byte frame record, keeping length codes above 8. It reads the
 * controller state out of an error frame's class bits and status byte. It also turns event text
 * and interface names into forms every format can hold, and picks and names a format by file
 * extension.
 */
#include "tran/capture/capture_entry.h"

#include <algorithm>
#include <cctype>

namespace tran {

CaptureEntry MakeFrameEntry(FrameTime time, std::string_view iface, canid_t can_id,
                            std::span<const std::uint8_t> data, Direction direction) {
  CaptureEntry entry;
  entry.time = time;
  entry.iface = iface;
  entry.direction = direction;
  entry.can_id = can_id;
  // Data longer than 8 bytes is cut to 8, and shorter data leaves the remaining bytes at their
  // zero default.
  entry.len = static_cast<std::uint8_t>(std::min<std::size_t>(data.size(), CAN_MAX_DLEN));
  std::copy_n(data.begin(), entry.len, entry.data.begin());
  return entry;
}

CaptureEntry MakeEventEntry(FrameTime time, std::string_view iface, std::string_view text,
                            std::optional<ControllerState> state) {
  CaptureEntry entry;
  entry.kind = CaptureEntry::Kind::kEvent;
  entry.time = time;
  entry.iface = iface;
  entry.text = text;
  entry.state = state;
  return entry;
}

CaptureEntry FrameEntryOfRecord(const frame::FrameRecord& record, FrameTime time,
                                std::string_view iface, Direction direction) {
  const frame::DecodedRecord rec = frame::DecodeRecord(record.data());
  // The identifier is masked to its width, and an extended one gets CAN_EFF_FLAG.
  const canid_t id =
      rec.extended ? (rec.identifier & CAN_EFF_MASK) | CAN_EFF_FLAG : rec.identifier & CAN_SFF_MASK;
  CaptureEntry entry = MakeFrameEntry(time, iface, id, {rec.data, rec.shown_length}, direction);
  // A record with 8 bytes and length code 12 keeps len 8 and stores 12 in len8_dlc.
  if (rec.length_code > CAN_MAX_DLEN) entry.len8_dlc = rec.length_code;
  return entry;
}

std::optional<frame::FrameRecord> RecordOfFrame(const CaptureEntry& frame) {
  if (!frame.IsFrame() || frame.IsErrorFrame() || frame.IsRemote()) return std::nullopt;
  // len8_dlc wins when it is set, so the 8-byte, code-12 frame comes back with code 12.
  const std::uint8_t code = frame.len8_dlc > CAN_MAX_DLEN ? frame.len8_dlc : frame.len;
  return frame::MakeRecord(frame.Identifier(), frame.IsExtended(), frame.data.data(), code, 0);
}

std::optional<ControllerState> StateShownBy(const CaptureEntry& frame) {
  if (!frame.IsErrorFrame()) return std::nullopt;
  // Bus-off is checked first and wins over any controller bits.
  if (frame.can_id & CAN_ERR_BUSOFF) return ControllerState::kBusOff;
  if (!(frame.can_id & CAN_ERR_CRTL)) return std::nullopt;
  const std::uint8_t status = frame.data[1];
  // The checks run from passive to warning to active, so a status byte with both warning and
  // passive bits gives passive.
  if (status & (CAN_ERR_CRTL_RX_PASSIVE | CAN_ERR_CRTL_TX_PASSIVE)) {
    return ControllerState::kPassive;
  }
  if (status & (CAN_ERR_CRTL_RX_WARNING | CAN_ERR_CRTL_TX_WARNING)) {
    return ControllerState::kWarning;
  }
  if (status & CAN_ERR_CRTL_ACTIVE) return ControllerState::kActive;
  return std::nullopt;
}

std::optional<ControllerState> ControllerStateNamed(std::string_view name) {
  for (const auto state :
       {ControllerState::kActive, ControllerState::kWarning, ControllerState::kPassive,
        ControllerState::kBusOff, ControllerState::kStopped}) {
    // Each of the five states is compared against its StateName, so any other name gives nullopt.
    if (name == StateName(state)) return state;
  }
  return std::nullopt;
}

std::string OneLine(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    // Bytes below 0x20, and DEL, become blanks: "a\nb" becomes "a b". Bytes from 0x80 upward are
    // kept.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return line;
}

std::string CleanIfaceName(std::string_view name, std::string_view fallback) {
  constexpr std::size_t kMaxIfaceLength = 64;
  // The name is cut at its first NUL and then at 64 characters. When there is no NUL, find returns
  // npos and the 64 limit applies.
  std::string clean(name.substr(0, std::min(name.find('\0'), kMaxIfaceLength)));
  for (char& c : clean) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F) c = '_';
  }
  // The fallback is used only when the cut leaves nothing, for example a name that starts with
  // NUL.
  return clean.empty() ? std::string(fallback) : clean;
}

namespace {

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         std::equal(suffix.begin(), suffix.end(), text.end() - suffix.size(),
                    [](char a, char b) { return std::tolower(a) == std::tolower(b); });
}

}  // namespace

CaptureFormat CaptureFormatForPath(std::string_view path) {
  // The comparison ignores case, so "dump.PCAPNG" is pcapng and "x.Asc" is ASC.
  if (EndsWithNoCase(path, ".pcapng")) return CaptureFormat::kPcapng;
  if (EndsWithNoCase(path, ".asc")) return CaptureFormat::kAsc;
  return CaptureFormat::kCandump;
}

const char* CaptureFormatName(CaptureFormat format) {
  switch (format) {
    case CaptureFormat::kPcapng:
      return "pcapng";
    case CaptureFormat::kAsc:
      return "ASC";
    case CaptureFormat::kCandump:
      // Any value other than pcapng or ASC falls through to "candump".
      break;
  }
  return "candump";
}

}  // namespace tran
