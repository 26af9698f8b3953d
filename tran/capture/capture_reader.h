// Reading a capture of any of the three formats, told apart by its content: pcapng by its
// section header's magic, ASC by its header (a first line "date ..." or "base ..."), anything
// else as candump -l lines. Each entry keeps its interface, its time and its direction (as far
// as the format holds them); what cannot be used is skipped and counted (CaptureSummary).
//
// The reader works through one fixed buffer, so a file of any length reads in flat memory:
//
//   CaptureReader reader;                    // the buffer bounds the longest line or block;
//   CaptureEntry entry;                      // longer ones are skipped and counted
//   for (;;) {
//     switch (reader.Next(entry)) {
//       case CaptureReader::Step::kEntry: Use(entry); continue;
//       case CaptureReader::Step::kNeedInput: {
//         const std::span<char> space = reader.Space();
//         const ssize_t n = read(fd, space.data(), space.size());
//         n > 0 ? reader.Commit(n) : reader.Finish();
//         continue;
//       }
//       case CaptureReader::Step::kEnd: break;
//     }
//     break;
//   }
//   reader.Summary()  // frames, events, skipped (first: line 7, CAN FD frame), truncated
//
// A file cut inside its last line or block (a kill -9 of another writer) gives every whole
// entry before the cut and says it was truncated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tran/capture/asc_format.h"
#include "tran/capture/capture_entry.h"
#include "tran/capture/capture_summary.h"
#include "tran/capture/pcapng_format.h"

namespace tran {

class CaptureReader {
 public:
  static constexpr std::size_t kDefaultBufferBytes = 64 * 1024;
  static constexpr std::size_t kMinBufferBytes = 64;

  explicit CaptureReader(std::size_t buffer_bytes = kDefaultBufferBytes);

  enum class Step { kEntry, kNeedInput, kEnd };
  // The next entry; kNeedInput when the buffer needs more input, kEnd once Finish() was
  // called and everything was read.
  Step Next(CaptureEntry& entry);

  // Input: after Next() gave kNeedInput, up to Space().size() bytes (never 0 then) go into
  // Space() and Commit() says how many; Finish() says the input ended.
  std::span<char> Space();
  void Commit(std::size_t bytes);
  void Finish() { finished_ = true; }
  // Copies what fits of `bytes` into Space(), returning how many it took.
  std::size_t Feed(std::string_view bytes);

  // Known once the input's first bytes have been seen.
  std::optional<CaptureFormat> Format() const { return format_; }
  const CaptureSummary& Summary() const { return summary_; }
  // Where the entry Next() gave last is: its line number, or its block's byte offset (pcapng).
  std::uint64_t EntryAt() const { return entry_at_; }
  // How far reading got: the lines read (candump, ASC), or the bytes (pcapng).
  std::uint64_t Position() const {
    return format_ == CaptureFormat::kPcapng ? offset_ : line_number_;
  }

 private:
  bool Detect();
  bool NextLine();
  void TakeLine(std::string_view line, bool whole);
  bool NextBlock();
  void Consume(std::size_t bytes);

  std::vector<char> buffer_;
  std::size_t begin_ = 0;  // the unread bytes are buffer_[begin_, end_)
  std::size_t end_ = 0;
  std::uint64_t offset_ = 0;  // the input offset of buffer_[begin_]
  bool finished_ = false;
  bool ended_ = false;
  std::optional<CaptureFormat> format_;
  CaptureSummary summary_;
  std::vector<CaptureEntry> pending_;      // read, not yet given out
  std::vector<std::uint64_t> pending_at_;  // where each was
  std::size_t pending_next_ = 0;
  std::uint64_t entry_at_ = 0;
  // Text formats.
  std::uint64_t line_number_ = 0;
  bool skipping_line_ = false;  // inside a line longer than the buffer
  AscParser asc_;
  CaptureEntry scratch_;
  // pcapng.
  PcapngParser pcapng_;
  std::uint64_t skip_bytes_ = 0;  // the rest of a block larger than the buffer
};

}  // namespace tran
