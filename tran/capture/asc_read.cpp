// Reading ASC files (the format and its variants are in asc_format.h).
#include <ctime>

#include <algorithm>
#include <array>

#include "tran/base/hex_text.h"
#include "tran/capture/asc_format.h"

namespace tran {

namespace {

// At most 999,999,999,999 whole seconds, so the count in microseconds stays below 10^18.
constexpr std::size_t kMaxSecondsDigits = 12;
constexpr std::size_t kMaxFractionDigits = 9;
constexpr std::size_t kMaxIfaceLength = 64;
constexpr FrameTime kMaxTime = 1'000'000'000'000'000'000;  // µs; so are the starts and offsets

// Only the digits 0 to 9 are accepted, with no sign or blanks; `max_digits` bounds the value, so
// it cannot overflow.
std::optional<std::uint64_t> Decimal(std::string_view digits, std::size_t max_digits) {
  if (digits.empty() || digits.size() > max_digits) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// "12.5", "0.000100", "-0.000050": microseconds; fraction digits past the sixth are dropped.
std::optional<FrameTime> Seconds(std::string_view token) {
  // A time needs a dot, so "12" is not a time; Parse relies on this to tell header words such as
  // "date" from timed lines.
  const bool negative = !token.empty() && token.front() == '-';
  if (negative) token.remove_prefix(1);
  const std::size_t dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto whole = Decimal(token.substr(0, dot), kMaxSecondsDigits);
  const std::string_view fraction = token.substr(dot + 1);
  // Both parts need at least one digit, so ".5" and "12." are rejected.
  if (!whole || !Decimal(fraction, kMaxFractionDigits)) return std::nullopt;
  FrameTime micros = 0;
  // Short fractions are padded and long ones truncated: "12.5" gives 500000 here and 12,500,000 in
  // all, and "0.0000019" gives 1.
  for (std::size_t i = 0; i < 6; ++i) {
    micros = micros * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  }
  const FrameTime value = static_cast<FrameTime>(*whole) * 1'000'000 + micros;
  return negative ? -value : value;
}

// English month names, and the German ones that differ.
std::optional<int> Month(std::string_view name) {
  // Matched as case-insensitive prefixes, so "November" and "Okt." are read too; the UTF-8 "mär"
  // entry catches "März", which "mar" does not.
  static constexpr std::array<std::pair<const char*, int>, 17> kNames = {{
      {"jan", 0},
      {"feb", 1},
      {"mar", 2},
      {"apr", 3},
      {"may", 4},
      {"jun", 5},
      {"jul", 6},
      {"aug", 7},
      {"sep", 8},
      {"oct", 9},
      {"nov", 10},
      {"dec", 11},
      {"m\xc3\xa4r", 2},
      {"mrz", 2},
      {"mai", 4},
      {"okt", 9},
      {"dez", 11},
  }};
  for (const auto& [prefix, month] : kNames) {
    if (StartsWithNoCase(name, prefix)) return month;
  }
  return std::nullopt;
}

// "10:13:20.123" into the fields; the fraction in microseconds.
bool ClockTime(std::string_view text, std::tm& tm, FrameTime& micros) {
  // The fraction is read the same way as in Seconds: "20.123" gives 123000 µs.
  const std::size_t dot = text.find('.');
  micros = 0;
  if (dot != std::string_view::npos) {
    const std::string_view fraction = text.substr(dot + 1);
    if (!Decimal(fraction, kMaxFractionDigits)) return false;
    for (std::size_t i = 0; i < 6; ++i) {
      micros = micros * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
    }
    text = text.substr(0, dot);
  }
  // The hour is one or two digits before the first ':', followed by exactly ":MM:SS": in "9:00:00"
  // the colon is at 1 and the size is 1 + 6.
  const auto h = Decimal(text.substr(0, text.find(':')), 2);
  if (!h || text.size() != text.find(':') + 6 || text[text.size() - 3] != ':') return false;
  const auto m = Decimal(text.substr(text.size() - 5, 2), 2);
  const auto s = Decimal(text.substr(text.size() - 2, 2), 2);
  // 60 seconds is allowed for a leap second.
  if (!m || !s || *h > 23 || *m > 59 || *s > 60) return false;
  tm.tm_hour = static_cast<int>(*h);
  tm.tm_min = static_cast<int>(*m);
  tm.tm_sec = static_cast<int>(*s);
  return true;
}

}  // namespace

std::optional<FrameTime> ParseAscDate(std::string_view text) {
  std::string_view rest = text;
  std::string_view token = NextToken(rest);
  // The first token is a weekday to skip unless it names a month, so "Nov 14 22:13:20 2023" is
  // read as well as "Tue Nov 14 ...".
  if (!Month(token) || Decimal(token, 4)) token = NextToken(rest);  // the weekday
  const auto month = Month(token);
  const auto day = Decimal(NextToken(rest), 2);
  std::tm tm{};
  FrameTime micros = 0;
  if (!month || !day || *day < 1 || *day > 31 || !ClockTime(NextToken(rest), tm, micros)) {
    return std::nullopt;
  }
  token = NextToken(rest);
  if (EqualNoCase(token, "am") || EqualNoCase(token, "pm")) {
    if (tm.tm_hour < 1 || tm.tm_hour > 12) return std::nullopt;
    // 12 am becomes 0, 12 pm stays 12, and 10 pm becomes 22; with am/pm an hour of 0 or above 12
    // is rejected.
    tm.tm_hour = tm.tm_hour % 12 + (EqualNoCase(token, "pm") ? 12 : 0);
    token = NextToken(rest);
  }
  const bool bc = token.starts_with('-');  // as the writer writes times of long ago
  const auto year = Decimal(token.substr(bc ? 1 : 0), 5);
  // Any token after the year makes the whole date unreadable.
  if (!year || !NextToken(rest).empty()) return std::nullopt;
  tm.tm_mday = static_cast<int>(*day);
  tm.tm_mon = *month;
  tm.tm_year = (bc ? -static_cast<int>(*year) : static_cast<int>(*year)) - 1900;
  // The date is local time, so mktime decides whether daylight saving applies.
  tm.tm_isdst = -1;
  tm.tm_wday = -1;  // mktime sets it: how to tell its failure from 23:59:59 on 31 Dec 1969
  const time_t seconds = mktime(&tm);
  if (tm.tm_wday < 0) return std::nullopt;
  return static_cast<FrameTime>(seconds) * 1'000'000 + micros;
}

std::optional<FrameTime> AscParser::Start() const {
  if (exact_start_) return exact_start_;
  if (date_) return date_;
  return block_date_;
}

ParsedLine AscParser::Parse(std::string_view line, CaptureEntry& entry) {
  // Blanks around the line are trimmed first, so indented lines and the comment prefixes below
  // still match.
  line = TrimBlanks(line);
  if (line.empty()) return ParsedLine::Nothing();
  if (line.starts_with("//") || line.front() == ';') {
    ParseComment(line);
    return ParsedLine::Nothing();
  }
  std::string_view rest = line;
  const auto offset = Seconds(NextToken(rest));
  // Any line whose first token is not a time goes to ParseHeader, which either accepts it silently
  // or skips it with a reason.
  if (!offset) return ParseHeader(line);
  return ParseTimed(*offset, rest, entry);
}

ParsedLine AscParser::ParseHeader(std::string_view line) {
  std::string_view rest = line;
  const std::string_view word = NextToken(rest);
  if (EqualNoCase(word, "date")) {
    // Each date line replaces the previous one, with nullopt when it cannot be read.
    date_ = ParseAscDate(rest);
    return date_ ? ParsedLine::Nothing() : ParsedLine::Skipped("date not understood");
  }
  if (EqualNoCase(word, "base")) {
    const std::string_view base = NextToken(rest);
    const std::string_view timestamps = NextToken(rest);
    const std::string_view kind = NextToken(rest);
    const bool known_base = EqualNoCase(base, "hex") || EqualNoCase(base, "dec");
    // "base hex" alone is accepted and means absolute times; an unknown kind skips the line and
    // keeps the earlier settings.
    const bool known_kind =
        timestamps.empty() || (EqualNoCase(timestamps, "timestamps") &&
                               (EqualNoCase(kind, "absolute") || EqualNoCase(kind, "relative")));
    if (!known_base || !known_kind) return ParsedLine::Skipped("base not understood");
    hex_ = EqualNoCase(base, "hex");
    relative_ = EqualNoCase(kind, "relative");
    saw_base_ = true;
    return ParsedLine::Nothing();
  }
  if (EqualNoCase(word, "begin") && EqualNoCase(NextToken(rest), "triggerblock")) {
    // Only the first readable block date is kept; a block without a date lets a later block's date
    // be taken.
    if (!block_date_) block_date_ = ParseAscDate(rest);
    return ParsedLine::Nothing();
  }
  const std::string_view lower = line;
  // These lines are accepted, but they change nothing in the parser.
  if (StartsWithNoCase(lower, "end triggerblock") ||
      StartsWithNoCase(lower, "internal events logged") ||
      StartsWithNoCase(lower, "no internal events logged")) {
    return ParsedLine::Nothing();
  }
  return ParsedLine::Skipped("not an ASC line");
}

// "// channel 1: can0" names a channel; "// measurement start: 1700000000.123000 s ..." is the
// start exactly.
void AscParser::ParseComment(std::string_view comment) {
  constexpr std::string_view kChannel = "// channel ";
  constexpr std::string_view kStart = "// measurement start: ";
  // Both prefixes are case-sensitive with single blanks; a start that Seconds cannot read leaves
  // any earlier one in place.
  if (comment.starts_with(kStart)) {
    std::string_view rest = comment.substr(kStart.size());
    if (const auto start = Seconds(NextToken(rest))) exact_start_ = start;
    return;
  }
  if (!comment.starts_with(kChannel)) return;
  std::string_view rest = comment.substr(kChannel.size());
  const std::string_view number = NextToken(rest);
  const std::string_view name = NextToken(rest);
  // The number must end in ':' ("1:") and have at most six digits; a longer name or any further
  // token makes the comment be ignored.
  const auto channel =
      number.ends_with(':') ? Decimal(number.substr(0, number.size() - 1), 6) : std::nullopt;
  if (!channel || name.empty() || name.size() > kMaxIfaceLength || !NextToken(rest).empty()) {
    return;
  }
  const auto known = std::find_if(names_.begin(), names_.end(),
                                  [&](const auto& named) { return named.first == *channel; });
  const std::string clean = CleanIfaceName(name, "can");
  // A channel named again takes the new name, for instance in a later appended block.
  if (known != names_.end()) {
    known->second = clean;
  } else {
    names_.emplace_back(static_cast<unsigned>(*channel), clean);
  }
}

std::string AscParser::IfaceOf(unsigned channel) const {
  for (const auto& [number, name] : names_) {
    if (number == channel) return name;
  }
  // Unnamed channels follow asc2log: channel 1 is can0 and channel 3 is can2; channel 0 has no
  // such name.
  return channel == 0 ? "canX" : "can" + std::to_string(channel - 1);
}

// The line's time; nullopt past some 30,000 years either side of 1970.
std::optional<FrameTime> AscParser::TimeOf(FrameTime offset) {
  // The first timed line starts relative times from the file's start, or from 0 when none has been
  // read yet.
  if (!timed_) last_ = Start().value_or(0);
  timed_ = true;
  // With relative times, lines at 0.1 and 0.2 after a start S fall at S + 0.1 s and S + 0.3 s;
  // absolute times add to Start(), which is looked up afresh on every line, so a start read later
  // moves the lines after it.
  const FrameTime time = (relative_ ? last_ : Start().value_or(0)) + offset;
  // 10^18 µs is about 31,700 years; a line out of range does not move last_.
  if (time > kMaxTime || time < -kMaxTime) return std::nullopt;
  last_ = time;
  return time;
}

std::optional<std::uint32_t> AscParser::Number(std::string_view token, std::uint32_t max) const {
  std::optional<std::uint64_t> value = Decimal(token, 10);
  // The base applies to identifiers, lengths and data bytes alike: up to 8 hex digits or 10
  // decimal ones.
  if (hex_) {
    const auto hex = ParseHexToken(token, 8);
    value = hex ? std::optional<std::uint64_t>(*hex) : std::nullopt;
  }
  if (!value || *value > max) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// Every timed line counts for relative times, whether it is used or not.
ParsedLine AscParser::ParseTimed(FrameTime offset, std::string_view rest, CaptureEntry& entry) {
  const std::optional<FrameTime> at = TimeOf(offset);
  if (!at) return ParsedLine::Skipped("time out of range");
  const FrameTime time = *at;
  const std::string_view second = NextToken(rest);
  // An exact "CAN" is a status line; "CANFD" and "CANXL" fail that test and are matched as
  // prefixes just below.
  if (EqualNoCase(second, "CAN")) return ParseStatus(time, NextToken(rest), rest, entry);
  if (StartsWithNoCase(second, "CANFD")) return ParsedLine::Skipped("CAN FD frame");
  if (StartsWithNoCase(second, "CANXL")) return ParsedLine::Skipped("CAN XL frame");
  const auto channel = Decimal(second, 6);
  if (!channel) {
    if (EqualNoCase(second, "Start")) return ParsedLine::Nothing();  // of measurement
    return ParsedLine::Skipped("not a CAN frame");
  }
  const std::string_view third = NextToken(rest);
  if (StartsWithNoCase(third, "Statistic")) return ParsedLine::Nothing();
  if (StartsWithNoCase(third, "ErrorFrame")) {
    // Reset first, so that a default error frame has all-zero data.
    entry = CaptureEntry{};
    ParseErrorFrame(rest, entry);
  } else if (const ParsedLine frame = ParseFrame(third, rest, entry);
             frame.kind != ParsedLine::Kind::kEntry) {
    return frame;
  }
  // Time and interface are filled in here for frames and error frames, after the parsers have
  // reset the entry.
  entry.time = time;
  entry.iface = IfaceOf(static_cast<unsigned>(*channel));
  return ParsedLine::Entry();
}

// "123 Rx d 2 11 22 [attributes]", "ABCDx Tx r [2]".
ParsedLine AscParser::ParseFrame(std::string_view id, std::string_view rest, CaptureEntry& entry) {
  // A trailing x or X marks an extended identifier, but a lone "x" is kept as the identifier
  // itself: "ABCDx" gives 0xABCD with the extended flag.
  const bool extended = id.size() > 1 && (id.back() == 'x' || id.back() == 'X');
  if (extended) id.remove_suffix(1);
  const auto number = Number(id, extended ? CAN_EFF_MASK : CAN_SFF_MASK);
  const std::string_view direction = NextToken(rest);
  const std::string_view kind = NextToken(rest);
  const bool remote = EqualNoCase(kind, "r");
  // Directions are case-sensitive; "TxRq" is given its own reason so that it can be counted apart.
  if (!number || (direction != "Rx" && direction != "Tx") || (!remote && !EqualNoCase(kind, "d"))) {
    return ParsedLine::Skipped(direction == "TxRq" ? "transmit request" : "not a CAN frame");
  }
  entry = CaptureEntry{};
  entry.direction = direction == "Tx" ? Direction::kSent : Direction::kReceived;
  entry.can_id = *number | (extended ? CAN_EFF_FLAG : 0) | (remote ? CAN_RTR_FLAG : 0);
  std::string_view after_code = rest;
  const auto code = Number(NextToken(after_code), 15);
  // A remote frame's length is optional: when it is missing or unreadable the length is 0, and it
  // is capped at 8.
  if (remote) {
    entry.len = static_cast<std::uint8_t>(std::min<std::uint32_t>(code.value_or(0), CAN_MAX_DLEN));
    return ParsedLine::Entry();
  }
  if (!code) return ParsedLine::Skipped("not a CAN frame");
  entry.len = static_cast<std::uint8_t>(std::min<std::uint32_t>(*code, CAN_MAX_DLEN));
  // DLC codes 9 to 15 mean eight bytes on classic CAN; the raw code is kept in len8_dlc, so "d F"
  // reads eight bytes and keeps 15.
  if (*code > CAN_MAX_DLEN) entry.len8_dlc = static_cast<std::uint8_t>(*code);
  // Exactly `len` bytes must follow; anything after them, such as attributes, is ignored.
  for (std::uint8_t i = 0; i < entry.len; ++i) {
    const auto byte = Number(NextToken(after_code), 0xFF);
    if (!byte) return ParsedLine::Skipped("not a CAN frame");
    entry.data[i] = static_cast<std::uint8_t>(*byte);
  }
  return ParsedLine::Entry();
}

// "ErrorFrame SocketCAN = 20000004#0004000000000000" is the kernel's error frame; an
// ErrorFrame without it is a bus error of no more detail, as asc2log reads it.
void AscParser::ParseErrorFrame(std::string_view rest, CaptureEntry& entry) {
  // The default whenever the "SocketCAN = id#bytes" part is missing or malformed.
  entry.can_id = CAN_ERR_FLAG | CAN_ERR_BUSERROR;
  entry.len = CAN_ERR_DLC;
  if (NextToken(rest) != "SocketCAN" || NextToken(rest) != "=") return;
  const std::string_view text = NextToken(rest);
  const auto id = ParseHexToken(text.substr(0, 8), 8);
  const std::string_view bytes = text.size() > 9 ? text.substr(9) : std::string_view();
  // Eight hex digits, '#', then an even number of hex digits, at most sixteen:
  // "20000004#0004000000000000" gives six bytes.
  if (!id || text.size() < 9 || text[8] != '#' || bytes.size() % 2 != 0 ||
      bytes.size() > 2 * CAN_MAX_DLEN) {
    return;
  }
  // Bytes go to a local array first, so a bad byte leaves the default entry untouched.
  std::array<std::uint8_t, CAN_MAX_DLEN> data{};
  for (std::size_t i = 0; i < bytes.size() / 2; ++i) {
    const auto byte = ParseHexToken(bytes.substr(2 * i, 2), 2);
    if (!byte) return;
    data[i] = static_cast<std::uint8_t>(*byte);
  }
  entry.can_id = CAN_ERR_FLAG | (*id & CAN_ERR_MASK);
  entry.len = static_cast<std::uint8_t>(bytes.size() / 2);
  entry.data = data;
}

// "CAN 1 Status:chip status error passive - TxErr: 132 RxErr: 0", "CAN 1 Status:can0 is down".
ParsedLine AscParser::ParseStatus(FrameTime time, std::string_view channel_text,
                                  std::string_view rest, CaptureEntry& entry) {
  constexpr std::string_view kStatus = "Status:";
  constexpr std::string_view kChip = "chip status ";
  const auto channel = Decimal(channel_text, 6);
  rest = TrimBlanks(rest);
  // "Status:" must follow the channel number directly, after blanks.
  if (!channel || !rest.starts_with(kStatus)) return ParsedLine::Skipped("not a CAN frame");
  const std::string one_line = OneLine(rest.substr(kStatus.size()));
  const std::string_view status = TrimBlanks(one_line);
  std::optional<ControllerState> state;
  std::string_view text = status;
  if (status.starts_with(kChip)) {
    const std::string_view words = status.substr(kChip.size());
    const std::pair<std::string_view, ControllerState> kWords[] = {
        {"error active", ControllerState::kActive},
        {"warning level", ControllerState::kWarning},
        {"error passive", ControllerState::kPassive},
        {"bus off", ControllerState::kBusOff},
        {"stopped", ControllerState::kStopped}};
    // The phrases are not prefixes of each other, so at most one of them matches.
    for (const auto& [name, named_state] : kWords) {
      if (words.starts_with(name)) state = named_state;
    }
    const std::size_t dash = status.find(" - ");
    // The text after " - " becomes the event text only when a state was recognized; otherwise the
    // whole status, chip words included, is kept: "can0 is down" stays as it is.
    if (state && dash != std::string_view::npos) text = status.substr(dash + 3);
  }
  entry = MakeEventEntry(time, IfaceOf(static_cast<unsigned>(*channel)), text, state);
  return ParsedLine::Entry();
}

}  // namespace tran
