// What reading a capture found besides its entries, for the replay's and the conversion's
// reports: what was skipped, where the first skipped part was and why.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tran/capture/capture_entry.h"

namespace tran {

struct CaptureSummary {
  CaptureFormat format = CaptureFormat::kCandump;
  std::uint64_t frames = 0;
  std::uint64_t events = 0;
  std::uint64_t skipped = 0;           // lines (candump, ASC) or blocks (pcapng) not used
  std::uint64_t first_skipped_at = 0;  // the first one's line number, or its byte offset
  std::string first_skipped_reason;    // "CAN FD frame", "link type 1", "truncated block", ...
  bool truncated = false;              // the input ends inside a line or block

  void Skip(std::uint64_t at, std::string_view reason) {
    if (skipped++ == 0) {
      first_skipped_at = at;
      first_skipped_reason = reason;
    }
  }
};

// "line 7" or "offset 4096": a place in a capture, in the format's terms.
std::string DescribePosition(CaptureFormat format, std::uint64_t at);
// "line 7, CAN FD frame": where the first skipped part is and why; "" when none was.
std::string DescribeFirstSkipped(const CaptureSummary& summary);

}  // namespace tran
