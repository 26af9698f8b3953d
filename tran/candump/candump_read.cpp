// Reading candump -l lines back (the examples are in candump_log.h).
#include <linux/can.h>

#include <optional>

#include "tran/base/hex_text.h"
#include "tran/base/text_tokens.h"
#include "tran/candump/candump_log.h"

namespace tran {

namespace {

// These caps keep the int64 values from overflowing: twelve seconds digits times 1'000'000 stays
// below 10^18.
constexpr std::size_t kMaxSecondsDigits = 12;
constexpr std::size_t kMaxFractionDigits = 9;
constexpr std::size_t kMaxIfaceLength = 64;

// Fields are apart by spaces and tabs; a '\r' only ends a line.
std::string_view NextToken(std::string_view& rest) { return SplitToken(rest, " \t"); }

// Takes plain ASCII digits only, with no sign or blank; empty input, or more than max_digits
// digits, gives nullopt.
std::optional<std::int64_t> ParseDecimal(std::string_view digits, std::size_t max_digits) {
  if (digits.empty() || digits.size() > max_digits) return std::nullopt;
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// "(SECONDS.FRACTION)" in microseconds; digits past the sixth fraction digit are dropped.
std::optional<std::int64_t> ParseTime(std::string_view token) {
  // Five characters at least: two parentheses, a dot, and one digit on each side of it.
  if (token.size() < 5 || token.front() != '(' || token.back() != ')') return std::nullopt;
  token = token.substr(1, token.size() - 2);
  const std::size_t dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto seconds = ParseDecimal(token.substr(0, dot), kMaxSecondsDigits);
  std::string_view fraction = token.substr(dot + 1);
  if (!seconds || !ParseDecimal(fraction, kMaxFractionDigits)) return std::nullopt;
  std::int64_t micros = 0;
  // The fraction was already checked as digits; it is padded or cut to six: "(1.5)" gives 500000
  // µs, "(1.1234567)" gives 123456.
  for (std::size_t i = 0; i < 6; ++i)
    micros = micros * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  return *seconds * 1'000'000 + micros;
}

CandumpLineKind ParseFrame(std::string_view text, CandumpEntry& entry) {
  const std::size_t hash = text.find('#');
  // The id's width follows from where '#' sits: 3 for standard, 8 for extended; "1234#" has it at
  // 4 and is malformed.
  if (hash != 3 && hash != 8) return CandumpLineKind::kMalformed;
  const auto id = ParseHexToken(text.substr(0, hash), hash);
  if (!id) return CandumpLineKind::kMalformed;
  const bool extended = hash == 8;
  // The error flag is tested before the range check because it lies above the 29-bit extended
  // range, where it would read as malformed.
  if (extended && (*id & CAN_ERR_FLAG)) return CandumpLineKind::kErrorFrame;
  if (*id > (extended ? frame::kMaxExtendedId : frame::kMaxStandardId)) {
    return CandumpLineKind::kMalformed;
  }
  std::string_view data = text.substr(hash + 1);
  // A second '#' marks CAN FD and 'R' or 'r' a remote frame; neither is parsed further.
  if (!data.empty() && data.front() == '#') return CandumpLineKind::kCanFd;
  if (!data.empty() && (data.front() == 'R' || data.front() == 'r'))
    return CandumpLineKind::kRemote;

  std::uint8_t bytes[frame::kMaxShownLength] = {};
  std::uint8_t length = 0;
  while (!data.empty() && data.front() != '_') {
    // A dot counts only after a byte; a leading dot is taken as half a hex pair and fails.
    if (data.front() == '.' && length > 0) {
      data.remove_prefix(1);  // can-utils allows a dot between bytes
      continue;
    }
    // A lone hex digit, or a ninth byte, makes the line malformed.
    if (data.size() < 2 || length == frame::kMaxShownLength) return CandumpLineKind::kMalformed;
    const auto byte = ParseHexToken(data.substr(0, 2), 2);
    if (!byte) return CandumpLineKind::kMalformed;
    bytes[length++] = static_cast<std::uint8_t>(*byte);
    data.remove_prefix(2);
  }
  std::uint8_t length_code = length;
  if (!data.empty()) {
    // "_C": eight data bytes sent with a length code of 9..15.
    const auto code = data.size() == 2 ? ParseHexToken(data.substr(1), 1) : std::nullopt;
    // After exactly eight bytes, '_' must be followed by one hex digit of 9 to 15: "_C" gives
    // length code 12.
    if (length != frame::kMaxShownLength || !code || *code < 9) return CandumpLineKind::kMalformed;
    length_code = static_cast<std::uint8_t>(*code);
  }
  entry.record = frame::MakeRecord(*id, extended, bytes, length_code, 0);
  return CandumpLineKind::kFrame;
}

}  // namespace

CandumpLineKind ParseCandumpLine(std::string_view line, CandumpEntry& entry) {
  // One '\r' is dropped, for CRLF files.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string_view rest = line;
  const std::string_view time_text = NextToken(rest);
  if (time_text.empty()) return CandumpLineKind::kBlank;
  const std::string_view iface = NextToken(rest);
  const std::string_view frame_text = NextToken(rest);
  const std::string_view direction = NextToken(rest);
  // A fifth token, or a direction other than R or T in either case, makes the line malformed.
  if (!NextToken(rest).empty()) return CandumpLineKind::kMalformed;
  if (!direction.empty() && direction != "R" && direction != "T" && direction != "r" &&
      direction != "t") {
    return CandumpLineKind::kMalformed;
  }
  const auto time = ParseTime(time_text);
  if (!time || iface.empty() || iface.size() > kMaxIfaceLength) return CandumpLineKind::kMalformed;
  // The frame is parsed into a local entry, so the caller's entry changes only for kFrame; iface
  // points into `line`.
  CandumpEntry parsed;
  const CandumpLineKind kind = ParseFrame(frame_text, parsed);
  if (kind == CandumpLineKind::kFrame) {
    parsed.time_us = *time;
    parsed.iface = iface;
    entry = parsed;
  }
  return kind;
}

// kMalformed, and any value outside the enum, fall through to the text after the switch.
const char* DescribeCandumpLineKind(CandumpLineKind kind) {
  switch (kind) {
    case CandumpLineKind::kFrame:
      return "frame";
    case CandumpLineKind::kBlank:
      return "blank line";
    case CandumpLineKind::kCanFd:
      return "CAN FD frame";
    case CandumpLineKind::kRemote:
      return "remote frame";
    case CandumpLineKind::kErrorFrame:
      return "error frame";
    case CandumpLineKind::kMalformed:
      break;
  }
  return "not a candump line";
}

}  // namespace tran
