// zelk_tran --convert IN OUT: a capture read by its content (capture_reader.h) and written in
// the format OUT's extension names (".pcapng", ".asc", anything else candump), exactly as far
// as both formats hold it: times, identifiers, data, interface names, directions, error frames
// and bus events. OUT appears only once the whole of IN was read, written to OUT.part first
// and renamed; a file that is not a capture is refused with where it first failed:
//
//   "notes.txt: no CAN frames or bus events in it (line 1, not a candump line)"
//   "dump.pcapng: no CAN frames or bus events in it (offset 28, packet of link type 1)"
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tran/capture/capture_summary.h"

namespace tran {

// A whole capture in memory, for small ones (a file goes through CaptureLog or CaptureReader):
// its bytes in one format, as a new file holds them, and the entries read back from bytes.
std::string EncodeCapture(CaptureFormat format, std::span<const CaptureEntry> entries);
struct ReadResult {
  std::vector<CaptureEntry> entries;
  CaptureSummary summary;
};
// Fed `chunk` bytes at a time (0: as much as the buffer takes).
ReadResult ReadCapture(std::string_view bytes, std::size_t chunk = 0,
                       std::size_t buffer_bytes = 64 * 1024);

struct ConvertResult {
  std::optional<std::string> error;  // set when OUT was not written
  CaptureSummary read;               // what reading IN found
  CaptureFormat written = CaptureFormat::kCandump;
  std::uint64_t events_left_out = 0;  // bus events OUT's format has no place for (candump)
};

ConvertResult ConvertCapture(const std::string& in_path, const std::string& out_path);

// "in.pcapng (pcapng) to out.asc (ASC): 1200 frames, 3 bus events; 2 blocks skipped (first:
// offset 4096, link type 1)", or the error.
std::string DescribeConversion(const ConvertResult& result, const std::string& in_path,
                               const std::string& out_path);

}  // namespace tran
