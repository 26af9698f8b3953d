/*
 * Writes capture entries into a log file run by AppendLog. Layout is the LogLayout it calls back
 * to start a file, encode a batch, learn how many bytes were kept and fetch a trailer.
 * CaptureLog::Write points Layout::writing at the caller's entries only while AppendLog::Write
 * runs, so Encode sees them only during that call. When the file already has content, Layout
 * checks that new output can be appended: the pcapng file must end in a whole block, and the ASC
 * file must have a header with absolute times.
 */
#include "tran/capture/capture_log.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "tran/capture/asc_format.h"
#include "tran/capture/candump_capture.h"
#include "tran/capture/pcapng_format.h"

namespace tran {

namespace {

constexpr std::size_t kAscHeadBytes = 64 * 1024;  // where an ASC file's header is looked for

std::string ReadAt(int fd, std::uint64_t offset, std::size_t length) {
  std::string bytes(length, '\0');
  const ssize_t n = ::pread(fd, bytes.data(), length, static_cast<off_t>(offset));
  // A failed or short read gives a shorter string, down to empty, so callers compare sizes rather
  // than trusting the length asked for.
  bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return bytes;
}

std::uint32_t Word(const std::string& bytes, std::size_t at, bool little_endian) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    // The bytes are always assembled most significant first, reversed for little-endian. For
    // example, 1C 00 00 00 read little-endian gives 28.
    const auto byte = static_cast<std::uint8_t>(bytes[at + (little_endian ? 3 - i : i)]);
    value = value << 8 | byte;
  }
  return value;
}

// A pcapng file to append a section to: one that starts with a section header and ends
// with a whole block (its total length at both of its ends).
std::string CheckPcapngTail(int fd, std::uint64_t size) {
  // The section header's block type reads the same in both byte orders, so no order is needed yet.
  if (ReadAt(fd, 0, 4) != "\x0A\x0D\x0D\x0A") return "it is not a pcapng file";
  const std::string tail = size >= 4 ? ReadAt(fd, size - 4, 4) : "";
  // The file's byte order is not known here, so both are tried; either one giving a consistent
  // block is accepted.
  for (const bool little_endian : {true, false}) {
    if (tail.size() != 4) break;
    const std::uint32_t length = Word(tail, 0, little_endian);
    // A block holds at least its type and two length words, is padded to 4 bytes and fits in the
    // file.
    if (length < 12 || length % 4 != 0 || length > size) continue;
    // The block's leading length sits 4 bytes after its start. For a 100-byte file whose tail says
    // 28, it is read at offset 76.
    const std::string head = ReadAt(fd, size - length + 4, 4);
    if (head.size() == 4 && Word(head, 0, little_endian) == length) return {};
  }
  return "it does not end in a whole pcapng block";
}

}  // namespace

// The format's side of the log's files; Encode() writes the batch CaptureLog::Write hands it.
class CaptureLog::Layout final : public LogLayout {
 public:
  explicit Layout(const CaptureLogOptions& options)
      : format_(options.format), events_(options.events), asc_(options.events) {}

  std::string StartFile(int fd, std::uint64_t size) override {
    if (format_ == CaptureFormat::kPcapng) {
      // An empty file needs no check. An existing file is checked before a new section is started
      // on it.
      if (size > 0) {
        if (std::string refused = CheckPcapngTail(fd, size); !refused.empty()) return refused;
      }
      pcapng_.StartFile();
    }
    if (format_ == CaptureFormat::kAsc) return StartAsc(fd, size);
    return {};
  }

  void Encode(EncodedBatch& batch) override {
    std::span<const CaptureEntry> entries = writing;
    // With events turned off, frames are copied aside only when the batch actually contains an
    // event.
    if (!events_ && std::any_of(entries.begin(), entries.end(),
                                [](const CaptureEntry& e) { return !e.IsFrame(); })) {
      frames_only_.clear();
      std::copy_if(entries.begin(), entries.end(), std::back_inserter(frames_only_),
                   [](const CaptureEntry& e) { return e.IsFrame(); });
      entries = frames_only_;
    }
    switch (format_) {
      case CaptureFormat::kPcapng:
        return pcapng_.Encode(entries, batch);
      case CaptureFormat::kAsc:
        return asc_.Encode(entries, batch);
      case CaptureFormat::kCandump:
        for (const CaptureEntry& entry : entries) {
          // Each written line is one unit, and dropped events add none.
          if (AppendCandumpEntry(batch.bytes, entry)) batch.EndUnit(1);
        }
    }
  }

  void Kept(std::size_t bytes) override {
    if (format_ == CaptureFormat::kPcapng) pcapng_.Kept(bytes);
    if (format_ == CaptureFormat::kAsc) asc_.Kept(bytes);
  }

  std::string Trailer() override { return format_ == CaptureFormat::kAsc ? asc_.Trailer() : ""; }

  std::span<const CaptureEntry> writing;  // the batch being written

 private:
  // An ASC file to append a trigger block to: one with its header, in absolute times.
  std::string StartAsc(int fd, std::uint64_t size) {
    if (size == 0) {
      asc_.StartFile();
      return {};
    }
    // Only the first 64 KiB are parsed, up to the first entry, so the header must come before that
    // entry within this window.
    const std::string head = ReadAt(fd, 0, kAscHeadBytes);
    AscParser parser;
    CaptureEntry ignored;
    for (std::size_t at = 0; at < head.size();) {
      const std::size_t end = std::min(head.find('\n', at), head.size());
      if (parser.Parse(std::string_view(head).substr(at, end - at), ignored).kind ==
          ParsedLine::Kind::kEntry) {
        break;
      }
      at = end + 1;
    }
    if (!parser.SawBase() || !parser.Start()) return "it holds no ASC header";
    if (parser.Relative()) return "its times are relative";
    // An empty read also compares unequal to "\n", so it counts as a missing final newline.
    asc_.StartAppending(*parser.Start(), ReadAt(fd, size - 1, 1) != "\n");
    return {};
  }

  CaptureFormat format_;
  bool events_;
  PcapngEncoder pcapng_;
  AscEncoder asc_;
  std::vector<CaptureEntry> frames_only_;
};

CaptureLog::CaptureLog() = default;
CaptureLog::~CaptureLog() { Close(); }

bool CaptureLog::Open(const std::string& path, const CaptureLogOptions& options,
                      std::string* error) {
  Close();
  // The old AppendLog goes before layout_ is replaced, since the new AppendLog is built on
  // *layout_.
  log_.reset();
  layout_ = std::make_unique<Layout>(options);
  log_ = std::make_unique<AppendLog>(*layout_);
  return log_->Open(path, error, options.rotation);
}

bool CaptureLog::IsOpen() const { return log_ && log_->IsOpen(); }

bool CaptureLog::Reopen(std::string* error) {
  if (!log_) {
    if (error) *error = "no log is open";
    return false;
  }
  return log_->Reopen(error);
}

bool CaptureLog::Write(std::span<const CaptureEntry> entries, LogReport* report) {
  // With no open log the entries are dropped and the call still reports success.
  if (!IsOpen()) return true;
  layout_->writing = entries;
  const bool written = log_->Write(report);
  // The view is cleared so Layout never holds on to the caller's entries after this call.
  layout_->writing = {};
  return written;
}

void CaptureLog::Close() {
  if (log_) log_->Close();
}

std::uint64_t CaptureLog::FramesLost() const { return log_ ? log_->FramesLost() : 0; }

}  // namespace tran
