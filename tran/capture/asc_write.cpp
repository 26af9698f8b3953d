// Writing ASC files (the format is in asc_format.h).
#include <ctime>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>

#include "tran/base/hex_text.h"
#include "tran/capture/asc_format.h"

namespace tran {

namespace {

constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Times are right-aligned to 11 characters; a longer time, such as 10000 seconds or more, just
// widens its line.
constexpr std::size_t kTimeWidth = 11;  // "   0.000100", as log2asc aligns it
// Identifiers, with their 'x', are padded to this width plus at least one blank.
constexpr std::size_t kIdWidth = 15;

// "0.000100", "-0.000050": seconds with six decimals, into `text`; returns the length. Every
// line has one, so without snprintf's parsing of a format.
std::size_t FormatSeconds(char (&text)[32], FrameTime time) {
  const bool negative = time < 0;
  // Negated in unsigned arithmetic, so the most negative time has a magnitude too.
  const auto magnitude =
      negative ? 0 - static_cast<std::uint64_t>(time) : static_cast<std::uint64_t>(time);
  char* at = text;
  if (negative) *at++ = '-';
  // Twenty digits fit before text + 24, and the sign, dot and six decimals still fit in 32.
  at = std::to_chars(at, text + 24, magnitude / 1'000'000).ptr;
  *at++ = '.';
  const std::uint64_t micros = magnitude % 1'000'000;
  // Always six digits, with leading zeros: 1,250,000 µs gives "1.250000".
  for (std::uint64_t unit = 100'000; unit > 0; unit /= 10) {
    *at++ = static_cast<char>('0' + micros / unit % 10);
  }
  return static_cast<std::size_t>(at - text);
}

std::string Seconds(FrameTime time) {
  char text[32];
  return {text, FormatSeconds(text, time)};
}

// "   0.000100 ", "  -0.000050 " (a time before the start).
void AppendTime(std::string& out, FrameTime since_start) {
  char text[32];
  const std::size_t length = FormatSeconds(text, since_start);
  if (length < kTimeWidth) out.append(kTimeWidth - length, ' ');
  out.append(text, length);
  out += ' ';
}

// A time's distance from the start, wrapping (rather than overflowing) for times too far
// apart for any capture.
FrameTime Since(FrameTime time, FrameTime start) {
  // Unsigned subtraction wraps modulo 2^64 instead of overflowing a signed value.
  return static_cast<FrameTime>(static_cast<std::uint64_t>(time) -
                                static_cast<std::uint64_t>(start));
}

// "1  ", "12 ": the number, at least two wide, and a blank.
void AppendChannel(std::string& out, unsigned channel) {
  char text[16];
  const auto length = static_cast<std::size_t>(std::to_chars(text, text + 16, channel).ptr - text);
  out.append(text, length);
  // Channel 1 gives "1" and two blanks, 12 gives "12" and one blank, 123 gives "123" and one
  // blank.
  out.append(length < 2 ? 3 - length : 1, ' ');
}

void AppendHexBytes(std::string& out, const CaptureEntry& frame) {
  for (std::uint8_t i = 0; i < frame.len; ++i) {
    out += ' ';
    AppendHex(out, frame.data[i], 2);
  }
}

// "chip status error passive", as CANoe writes a controller's state ("stopped" is ours: CANoe
// has no word for a controller switched off).
const char* ChipStatus(ControllerState state) {
  switch (state) {
    case ControllerState::kActive:
      return "chip status error active";
    case ControllerState::kWarning:
      return "chip status warning level";
    case ControllerState::kPassive:
      return "chip status error passive";
    case ControllerState::kStopped:
      return "chip status stopped";
    case ControllerState::kBusOff:
      // Bus off, and any value outside the cases, is written as "bus off" after the switch.
      break;
  }
  return "chip status bus off";
}

// Times in ASC files count from a whole millisecond, the precision of the date line.
FrameTime FloorToMillisecond(FrameTime time) {
  // C++'s % truncates toward zero, so a negative time is floored by one more millisecond: -1500
  // gives a rest of -500 and a result of -2000.
  const FrameTime rest = time % 1000;
  if (rest >= 0) return time - rest;
  // Near INT64_MIN the floor would overflow, so the time is returned unchanged.
  return time < INT64_MIN + 1000 ? time : time - rest - 1000;
}

}  // namespace

std::string AscDate(FrameTime time) {
  const timeval tv = ToTimeval(time);
  const time_t seconds = tv.tv_sec;
  std::tm local{};
  localtime_r(&seconds, &local);
  // Hour 0 is 12 am, and 13 is 1 pm.
  const int hour12 = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
  char text[64];
  std::snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d.%03d %s %lld",
                kWeekdays[local.tm_wday % 7], kMonths[local.tm_mon % 12], local.tm_mday, hour12,
                local.tm_min, local.tm_sec, static_cast<int>(tv.tv_usec / 1000),
                local.tm_hour < 12 ? "am" : "pm", static_cast<long long>(local.tm_year) + 1900);
  return text;
}

void AppendAscFrame(std::string& out, FrameTime since_start, unsigned channel,
                    const CaptureEntry& frame) {
  AppendTime(out, since_start);
  AppendChannel(out, channel);
  if (frame.IsErrorFrame()) {
    out += "ErrorFrame SocketCAN = ";
    // Only the error flag and the error class bits are written, with the data bytes unspaced after
    // '#': the form ParseErrorFrame reads back.
    AppendHex(out, frame.can_id & (CAN_ERR_FLAG | CAN_ERR_MASK), 8);
    out += '#';
    for (std::uint8_t i = 0; i < frame.len; ++i) AppendHex(out, frame.data[i], 2);
    out += '\n';
    return;
  }
  const std::size_t id_start = out.size();
  const canid_t id = frame.Identifier();
  // As few hex digits as the identifier needs, at least one: 0x123 has a bit width of 9 and gives
  // three digits, and 0 gives "0".
  AppendHex(out, id, std::max(1, (static_cast<int>(std::bit_width(id)) + 3) / 4));
  if (frame.IsExtended()) out += 'x';
  // "123" gets 13 blanks, so the direction starts 16 columns after the identifier.
  out.append(kIdWidth + 1 - std::min<std::size_t>(kIdWidth, out.size() - id_start), ' ');
  out += frame.direction == Direction::kSent ? "Tx   " : "Rx   ";
  // Codes 9 to 15 are written from len8_dlc so the reader restores them; the code is always one
  // hex digit, as the header declares a hex base.
  const std::uint8_t code = frame.len8_dlc > CAN_MAX_DLEN ? frame.len8_dlc : frame.len;
  out += frame.IsRemote() ? "r " : "d ";
  out += "0123456789abcdef"[code & 0xF];
  if (!frame.IsRemote()) AppendHexBytes(out, frame);
  out += '\n';
}

void AppendAscEvent(std::string& out, FrameTime since_start, unsigned channel,
                    const CaptureEntry& event) {
  AppendTime(out, since_start);
  out += "CAN " + std::to_string(channel) + " Status:";
  if (event.state) {
    out += ChipStatus(*event.state);
    // The separator comes only before non-empty text.
    if (!event.text.empty()) out += " - ";
  }
  out += OneLine(event.text);
  out += '\n';
}

void AscEncoder::StartFile() {
  // Numbers stay as they were, but each new file names every channel again before its first line
  // there.
  named_.assign(channels_.size(), false);
  start_.reset();
  appending_ = false;
  needs_newline_ = false;
  block_open_ = false;
}

void AscEncoder::StartAppending(FrameTime start, bool needs_newline) {
  StartFile();
  // With the start already known, BeginBlock writes only a "Begin Triggerblock" line and no
  // header.
  start_ = start;
  appending_ = true;
  needs_newline_ = needs_newline;
}

void AscEncoder::BeginBlock(FrameTime first, EncodedBatch& batch) {
  std::string& out = batch.bytes;
  if (appending_) {
    if (needs_newline_) out += '\n';
    out += "Begin Triggerblock " + AscDate(*start_) + "\n";
  } else {
    // For example, a first entry at …20.123456 s starts the file at …20.123000, so the entry's
    // line reads 0.000456, matching the millisecond date.
    start_ = FloorToMillisecond(first);
    const std::string date = AscDate(*start_);
    out += "date " + date + "\nbase hex  timestamps absolute\n";
    out += events_ ? "internal events logged\n" : "no internal events logged\n";
    out += "// measurement start: " + Seconds(*start_) + " s since 1970-01-01 UTC\n";
    out += "Begin Triggerblock " + date + "\n   0.000000 Start of measurement\n";
  }
  // The header is a unit of no frame; its end is recorded so that Kept can tell whether it reached
  // the file.
  batch.EndUnit(0);
  block_open_ = true;
  block_began_ = batch.bytes.size();
}

unsigned AscEncoder::Channel(const std::string& iface, EncodedBatch& batch) {
  std::size_t index = 0;
  while (index < channels_.size() && channels_[index] != iface) ++index;
  if (index == channels_.size()) {
    channels_.push_back(iface);
    named_.push_back(false);
  }
  if (!named_[index]) {
    batch.bytes += "// channel " + std::to_string(index + 1) + ": " + iface + "\n";
    batch.EndUnit(0);
    named_[index] = true;
    // The end of the name's line is recorded so that Kept can clear the mark if that line was
    // lost.
    named_in_batch_.emplace_back(batch.bytes.size(), index);
  }
  return static_cast<unsigned>(index + 1);
}

void AscEncoder::Encode(std::span<const CaptureEntry> entries, EncodedBatch& batch) {
  block_began_.reset();
  named_in_batch_.clear();
  const std::size_t first_byte = batch.bytes.size();
  for (const CaptureEntry& entry : entries) {
    // Events are dropped before the block begins, so a batch of events alone writes no header when
    // none are logged.
    if (!entry.IsFrame() && !events_) continue;
    if (!block_open_) BeginBlock(entry.time, batch);
    const unsigned channel = Channel(entry.iface, batch);
    if (entry.IsFrame()) {
      AppendAscFrame(batch.bytes, Since(entry.time, *start_), channel, entry);
      batch.EndUnit(1);
    } else {
      AppendAscEvent(batch.bytes, Since(entry.time, *start_), channel, entry);
      batch.EndUnit(0);
    }
  }
  // Offsets relative to this batch's bytes, as Kept() is told them.
  if (block_began_) *block_began_ -= first_byte;
  for (auto& named : named_in_batch_) named.first -= first_byte;
}

void AscEncoder::Kept(std::size_t bytes) {
  // If the block's start was lost, the next entry writes it again; a new file also forgets its
  // start so that the next first entry sets it.
  if (block_began_ && *block_began_ > bytes) {
    block_open_ = false;
    if (!appending_) start_.reset();
  }
  for (const auto& [end, index] : named_in_batch_) {
    // A name whose line ended within the kept bytes counts as written; any other is written again
    // before its channel's next line.
    if (end > bytes) named_[index] = false;
  }
  block_began_.reset();
  named_in_batch_.clear();
}

std::string AscEncoder::Trailer() {
  if (!block_open_) return {};
  // Closing here makes a second call return "".
  block_open_ = false;
  return "End TriggerBlock\n";
}

}  // namespace tran
