/*
 * Appends one frame as a candump -l line: the time as seconds.microseconds in parentheses, the
 * interface, the masked identifier in hex, '#', then the shown data bytes in hex.
 */
#include "tran/candump/candump_log.h"

#include <cstdio>
#include <vector>

#include "tran/base/hex_text.h"

namespace tran {

void AppendCandumpLine(std::string& out, const frame::FrameRecord& record, const timeval& time,
                       std::string_view iface) {
  const frame::DecodedRecord rec = frame::DecodeRecord(record.data());
  char stamp[48];
  const int n = std::snprintf(stamp, sizeof stamp, "(%010llu.%06llu) ",
                              static_cast<unsigned long long>(time.tv_sec),
                              static_cast<unsigned long long>(time.tv_usec));
  out.append(stamp, static_cast<std::size_t>(n));
  out.append(iface);
  out += ' ';
  if (rec.extended) {
    // Eight hex digits for an extended id and three for a standard one; the reader tells the two
    // apart by where '#' falls.
    AppendHex(out, rec.identifier & frame::kMaxExtendedId, 8);
  } else {
    AppendHex(out, rec.identifier & frame::kMaxStandardId, 3);
  }
  out += '#';
  for (std::uint8_t i = 0; i < rec.shown_length; ++i) AppendHex(out, rec.data[i], 2);
  out += '\n';
}

}  // namespace tran
