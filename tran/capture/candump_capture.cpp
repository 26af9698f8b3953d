/*
 * Turns capture entries into candump -l lines and reads such lines back into entries. Data frames
 * travel through the bus's frame record, so AppendCandumpLine and ParseCandumpLine do all of their
 * work. Error and remote frames cannot go into that record. On writing, they borrow
 * AppendCandumpLine's time and interface prefix and then add their own frame token. On reading,
 * the line is parsed a second time with its token swapped for a plain data-frame token, and the
 * flags and length are then patched into the resulting entry.
 */
#include "tran/capture/candump_capture.h"

#include "tran/base/hex_text.h"
#include "tran/candump/candump_log.h"

namespace tran {

namespace {

// "(1700000000.300000) can0 ": AppendCandumpLine's time and interface, taken from the line it
// makes of an empty frame so that the two stay alike.
void AppendStampAndIface(std::string& out, FrameTime time, std::string_view iface) {
  // An empty standard frame with identifier 0 comes out as "... can0 000#\n", so cutting its last
  // five characters leaves exactly the prefix with its trailing blank.
  AppendCandumpLine(out, frame::MakeRecord(0, false, nullptr, 0, 0), ToTimeval(time), iface);
  out.resize(out.size() - std::string_view("000#\n").size());
}

void AppendErrorOrRemote(std::string& out, const CaptureEntry& entry) {
  AppendStampAndIface(out, entry.time, entry.iface);
  if (entry.IsErrorFrame()) {
    // Only the error flag and the error classes are kept, as 8 digits. CAN_ERR_FLAG | CAN_ERR_CRTL
    // gives "20000004", followed by every byte up to len.
    AppendHex(out, entry.can_id & (CAN_ERR_FLAG | CAN_ERR_MASK), 8);
    out += '#';
    for (std::uint8_t i = 0; i < entry.len; ++i) AppendHex(out, entry.data[i], 2);
  } else {
    // The identifier width tells standard from extended on reading back. The length digit appears
    // only when it is nonzero, so id 0x123 asking for 0 bytes gives "123#R", and an extended frame
    // asking for 2 gives "00000123#R2".
    AppendHex(out, entry.Identifier(), entry.IsExtended() ? 8 : 3);
    out += "#R";
    if (entry.len > 0) AppendHex(out, entry.len, 1);
  }
  out += '\n';
}

// Only a one-character last token counts. "123#11 R" is received, but in "123#R" the 'R' follows
// '#' and not a blank, so a remote token is never read as a direction.
Direction DirectionOf(std::string_view line) {
  line = TrimBlanks(line);
  if (line.size() < 2 || !IsBlank(line[line.size() - 2])) return Direction::kUnknown;
  const char last = line.back();
  if (last == 'R' || last == 'r') return Direction::kReceived;
  if (last == 'T' || last == 't') return Direction::kSent;
  return Direction::kUnknown;
}

// The line with its frame token replaced, for ParseCandumpLine to read its time and interface
// (and the bytes that follow `frame_text`).
CandumpLineKind ParseWithFrame(std::string_view line, std::string_view frame_text,
                               CandumpEntry& parsed, std::string& storage) {
  // The time, interface and frame tokens are skipped. Whatever follows the frame token, such as a
  // direction, is kept unchanged after the new token.
  std::string_view rest = line;
  const std::string_view time = NextToken(rest);
  const std::string_view iface = NextToken(rest);
  NextToken(rest);  // the frame replaced
  storage.assign(time).append(" ").append(iface).append(" ").append(frame_text).append(rest);
  return ParseCandumpLine(storage, parsed);
}

// "123#R", "00000123#r", "123#R4" (a length of 0..8).
ParsedLine ParseRemote(std::string_view line, CaptureEntry& entry) {
  std::string_view rest = line;
  NextToken(rest);
  NextToken(rest);
  const std::string_view text = NextToken(rest);
  const std::size_t hash = text.find('#');
  // The +2 steps over '#' and 'R', so "123#R4" leaves "4" and "123#R" leaves an empty string,
  // which is read as length 0.
  const std::string_view request = text.substr(hash + 2);
  const auto length = request.empty() ? std::optional<std::uint32_t>(0) : ParseHexToken(request, 1);
  CandumpEntry parsed;
  std::string storage;
  if (!length || *length > CAN_MAX_DLEN ||
      ParseWithFrame(line, text.substr(0, hash + 1), parsed, storage) != CandumpLineKind::kFrame) {
    return ParsedLine::Skipped("not a candump line");
  }
  entry = FrameEntryOfRecord(parsed.record, parsed.time_us, parsed.iface, DirectionOf(line));
  // The record parse produced a data frame with no bytes. The remote flag and the requested length
  // are set here, while the data stays zero.
  entry.can_id |= CAN_RTR_FLAG;
  entry.len = static_cast<std::uint8_t>(*length);
  return ParsedLine::Entry();
}

// "20000004#0004000000000000": the bytes read as those of an extended frame 0.
ParsedLine ParseError(std::string_view line, CaptureEntry& entry) {
  std::string_view rest = line;
  NextToken(rest);
  NextToken(rest);
  const std::string_view text = NextToken(rest);
  // The first 8 characters are the error word; the rest, after '#', are the data bytes.
  const auto id = ParseHexToken(text.substr(0, 8), 8);
  CandumpEntry parsed;
  std::string storage;
  // Identifier 0 written with 8 digits makes ParseCandumpLine decode the error bytes as those of
  // an extended data frame.
  const std::string frame = "00000000" + std::string(text.substr(8));
  if (!id || ParseWithFrame(line, frame, parsed, storage) != CandumpLineKind::kFrame ||
      frame::DecodeRecord(parsed.record.data()).length_code > CAN_MAX_DLEN) {
    return ParsedLine::Skipped("not a candump line");
  }
  entry = FrameEntryOfRecord(parsed.record, parsed.time_us, parsed.iface, DirectionOf(line));
  // This replaces the extended identifier 0 from the record with the error flag and classes.
  entry.can_id = CAN_ERR_FLAG | (*id & CAN_ERR_MASK);
  return ParsedLine::Entry();
}

}  // namespace

bool AppendCandumpEntry(std::string& out, const CaptureEntry& entry) {
  if (!entry.IsFrame()) return false;
  // RecordOfFrame returns nullopt for error and remote frames, which then take the hand-built
  // path.
  if (const auto record = RecordOfFrame(entry)) {
    AppendCandumpLine(out, *record, ToTimeval(entry.time), entry.iface);
  } else {
    AppendErrorOrRemote(out, entry);
  }
  return true;
}

ParsedLine ParseCandumpEntry(std::string_view line, CaptureEntry& entry) {
  CandumpEntry parsed;
  const CandumpLineKind kind = ParseCandumpLine(line, parsed);
  switch (kind) {
    case CandumpLineKind::kFrame:
      entry = FrameEntryOfRecord(parsed.record, parsed.time_us, parsed.iface, DirectionOf(line));
      return ParsedLine::Entry();
    case CandumpLineKind::kBlank:
      return ParsedLine::Nothing();
    case CandumpLineKind::kRemote:
      return ParseRemote(line, entry);
    case CandumpLineKind::kErrorFrame:
      return ParseError(line, entry);
    // CAN FD and malformed lines become skips, described by ParseCandumpLine's own wording.
    case CandumpLineKind::kCanFd:
    case CandumpLineKind::kMalformed:
      break;
  }
  return ParsedLine::Skipped(DescribeCandumpLineKind(kind));
}

}  // namespace tran
