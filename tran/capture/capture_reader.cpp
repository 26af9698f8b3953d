/*
 * Reads a capture through one fixed buffer that the caller fills on demand: Next() hands out
 * queued entries first, then detects the format once from the buffered bytes, then parses one line
 * (candump, ASC) or one pcapng block per step, queuing what it gives with its position. Consume()
 * moves begin_ and offset_ together, so the line numbers and byte offsets in the summary match the
 * input. Only Space() moves bytes, so views into the buffer stay valid until the next Space().
 * Lines or blocks longer than the buffer are passed over piece by piece and counted as skipped.
 */
#include "tran/capture/capture_reader.h"

#include <algorithm>
#include <cstring>

#include "tran/capture/candump_capture.h"

namespace tran {

// A request below kMinBufferBytes is raised to it (10 becomes 64), so the buffer can always hold
// the 4 bytes Detect() looks at and a 12-byte pcapng block header.
CaptureReader::CaptureReader(std::size_t buffer_bytes)
    : buffer_(std::max(buffer_bytes, kMinBufferBytes)) {}

// Compacts so that the free space is one contiguous tail: with a 64-byte buffer, begin_ 40 and
// end_ 50, the 10 unread bytes move to the front, end_ becomes 10 and 54 bytes are returned.
std::span<char> CaptureReader::Space() {
  if (begin_ > 0) {  // keep the unread bytes, at the front
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  return {buffer_.data() + end_, buffer_.size() - end_};
}

// Clamped, so an overlarge count can never move end_ past the buffer.
void CaptureReader::Commit(std::size_t bytes) { end_ += std::min(bytes, buffer_.size() - end_); }

// The caller keeps what was not taken and feeds it again after Next() has consumed more.
std::size_t CaptureReader::Feed(std::string_view bytes) {
  const std::span<char> space = Space();
  const std::size_t n = std::min(space.size(), bytes.size());
  std::memcpy(space.data(), bytes.data(), n);
  Commit(n);
  return n;
}

void CaptureReader::Consume(std::size_t bytes) {
  begin_ += bytes;
  offset_ += bytes;
}

// Entries are counted as frames or events when handed out, not when parsed. kEnd comes only once
// the queue is empty, so the entries of the last line or block still come out after ended_ is set.
CaptureReader::Step CaptureReader::Next(CaptureEntry& entry) {
  for (;;) {
    if (pending_next_ < pending_.size()) {
      entry_at_ = pending_at_[pending_next_];
      entry = std::move(pending_[pending_next_++]);
      ++(entry.IsFrame() ? summary_.frames : summary_.events);
      return Step::kEntry;
    }
    pending_.clear();
    pending_at_.clear();
    pending_next_ = 0;
    if (ended_) return Step::kEnd;
    const bool progressed =
        (format_ || Detect()) && (*format_ == CaptureFormat::kPcapng ? NextBlock() : NextLine());
    if (progressed) continue;
    // Input is over and nothing more can be parsed: one more pass drains the queue and then
    // returns kEnd.
    if (finished_) {
      ended_ = true;
      continue;
    }
    Space();  // room for the input asked for
    return Step::kNeedInput;
  }
}

// pcapng by its magic; ASC when the first line that is not blank or a comment starts with
// "date " or "base "; candump otherwise. False while too little input is there to tell.
bool CaptureReader::Detect() {
  const std::string_view text(buffer_.data() + begin_, end_ - begin_);
  // A buffer full of unread bytes cannot take more input, so the format is decided from what is
  // there.
  const bool full = end_ - begin_ == buffer_.size();
  if (text.size() < 4 && !finished_ && !full) return false;
  CaptureFormat format = CaptureFormat::kCandump;
  constexpr std::string_view kMagic = "\x0A\x0D\x0D\x0A";
  // A file cut inside its first block's type still reads as the pcapng it was.
  if (text.starts_with(kMagic) || (text.size() >= 2 && kMagic.starts_with(text))) {
    format = CaptureFormat::kPcapng;
  } else {
    std::string_view rest = text;
    // Blank and "//" lines are passed over; the first other line decides. An unterminated line
    // waits for more input unless the input has ended or the buffer is full.
    for (;;) {
      const std::size_t newline = rest.find('\n');
      if (newline == std::string_view::npos && !finished_ && !full) return false;
      const std::string_view line = TrimBlanks(rest.substr(0, newline));
      if (line.empty() || line.starts_with("//")) {
        if (newline == std::string_view::npos) break;
        rest.remove_prefix(newline + 1);
        continue;
      }
      if (StartsWithNoCase(line, "date ") || StartsWithNoCase(line, "base ")) {
        format = CaptureFormat::kAsc;
      }
      break;
    }
  }
  format_ = format;
  summary_.format = format;
  return true;
}

bool CaptureReader::NextLine() {
  const char* start = buffer_.data() + begin_;
  const std::size_t available = end_ - begin_;
  const auto* newline = static_cast<const char*>(std::memchr(start, '\n', available));
  // The rest of an over-long line is dropped chunk by chunk and counted once, when its newline or
  // the end of input is reached; returning available > 0 keeps Next() looping while bytes are
  // dropped.
  if (skipping_line_) {
    Consume(newline ? static_cast<std::size_t>(newline - start) + 1 : available);
    if (!newline && !finished_) return available > 0;
    skipping_line_ = false;
    summary_.Skip(++line_number_, "line too long");
    summary_.truncated = summary_.truncated || !newline;
    return true;
  }
  if (newline) {
    const auto length = static_cast<std::size_t>(newline - start);
    // Consume() moves no bytes, so the line's view stays valid for TakeLine().
    Consume(length + 1);
    TakeLine({start, length}, true);
    return true;
  }
  if (finished_ && available > 0) {
    Consume(available);
    TakeLine({start, available}, false);
    return true;
  }
  // A full buffer with no newline holds a line longer than the buffer: it is dropped and the rest
  // of it is skipped.
  if (available == buffer_.size()) {
    skipping_line_ = true;
    Consume(available);
    return true;
  }
  return false;
}

// A last line without its '\n' is not trusted: it may have lost bytes at its end.
void CaptureReader::TakeLine(std::string_view line, bool whole) {
  ++line_number_;
  const ParsedLine parsed = *format_ == CaptureFormat::kAsc ? asc_.Parse(line, scratch_)
                                                            : ParseCandumpEntry(line, scratch_);
  // Set before the kNothing check, so even a cut comment line marks the input as truncated; an
  // unterminated line that parses as an entry is still skipped.
  if (!whole && !TrimBlanks(line).empty()) summary_.truncated = true;
  if (parsed.kind == ParsedLine::Kind::kNothing) return;
  if (!whole) {
    summary_.Skip(line_number_, "truncated last line");
  } else if (parsed.kind == ParsedLine::Kind::kSkipped) {
    summary_.Skip(line_number_, parsed.reason);
  } else {
    pending_.push_back(scratch_);
    pending_at_.push_back(line_number_);
  }
}

bool CaptureReader::NextBlock() {
  const std::size_t available = end_ - begin_;
  // A block larger than the buffer is consumed in buffer-sized pieces. If the input ends first, it
  // is truncated, and returning false lets Next() end.
  if (skip_bytes_ > 0) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(skip_bytes_, available));
    Consume(n);
    skip_bytes_ -= n;
    if (skip_bytes_ > 0 && n == 0 && finished_) summary_.truncated = true;
    return n > 0;
  }
  const auto* data = reinterpret_cast<const std::uint8_t*>(buffer_.data() + begin_);
  const PcapngParser::Step step =
      pcapng_.Parse({data, available}, offset_, buffer_.size(), pending_, summary_);
  // Padded before Consume() moves offset_, so each entry of this block gets the block's own
  // offset.
  pending_at_.resize(pending_.size(), offset_);  // the entries of the block at offset_
  switch (step.kind) {
    case PcapngParser::Step::Kind::kUsed:
      Consume(step.bytes);
      return true;
    case PcapngParser::Step::Kind::kSkip:
      skip_bytes_ = step.bytes;
      return true;
    case PcapngParser::Step::Kind::kBroken:
      // The reason is already in the summary; reading stops, but entries queued so far still come
      // out.
      ended_ = true;
      return true;
    case PcapngParser::Step::Kind::kNeedMore:
      break;
  }
  // Needing more bytes waits for input; once input has ended, the leftover bytes are a cut block,
  // counted and dropped.
  if (!finished_ || available == 0) return false;
  summary_.truncated = true;
  summary_.Skip(offset_, "truncated block");
  Consume(available);
  return true;
}

std::string DescribePosition(CaptureFormat format, std::uint64_t at) {
  return (format == CaptureFormat::kPcapng ? "offset " : "line ") + std::to_string(at);
}

std::string DescribeFirstSkipped(const CaptureSummary& summary) {
  if (summary.skipped == 0) return {};
  return DescribePosition(summary.format, summary.first_skipped_at) + ", " +
         summary.first_skipped_reason;
}

}  // namespace tran
