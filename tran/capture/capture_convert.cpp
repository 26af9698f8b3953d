/*
 * Converts a capture file, or an in-memory capture, from one format into another. ConvertCapture
 * opens IN and OUT.part and runs Copy. Copy pulls entries from a CaptureReader fed by read() and
 * passes them to Output in batches of up to 512. Output encodes each batch in OUT's format and
 * writes it straight away; End then adds the ASC trailer. OUT.part is renamed onto OUT only if
 * everything succeeded and some frame or event was read, and it is removed otherwise.
 * EncodeCapture and ReadCapture do the same encoding and reading on strings.
 */
#include "tran/capture/capture_convert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "tran/capture/asc_format.h"
#include "tran/capture/candump_capture.h"
#include "tran/capture/capture_reader.h"
#include "tran/capture/pcapng_format.h"

namespace tran {

namespace {

constexpr std::size_t kBatchEntries = 512;

// OUT.part, encoded batch by batch in OUT's format.
class Output {
 public:
  // Both encoders are started whatever the format, and only the one matching format_ is used.
  Output(CaptureFormat format, int fd) : format_(format), fd_(fd) {
    pcapng_.StartFile();
    asc_.StartFile();
  }

  // 0, or the errno of the write that failed.
  int Put(std::span<const CaptureEntry> entries, std::uint64_t& events_left_out) {
    // Each batch is encoded into an emptied buffer, so every byte is written only once.
    batch_.Clear();
    if (format_ == CaptureFormat::kPcapng) pcapng_.Encode(entries, batch_);
    if (format_ == CaptureFormat::kAsc) asc_.Encode(entries, batch_);
    if (format_ == CaptureFormat::kCandump) {
      for (const CaptureEntry& entry : entries) {
        // Only candump drops bus events, and it counts each one so the summary can report it.
        if (!AppendCandumpEntry(batch_.bytes, entry)) ++events_left_out;
      }
    }
    return WriteAll(batch_.bytes);
  }

  // Only ASC has a trailer. For the other formats the empty string makes WriteAll return 0 without
  // writing.
  int End() { return WriteAll(format_ == CaptureFormat::kAsc ? asc_.Trailer() : ""); }

 private:
  int WriteAll(const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // A write that returns 0 is reported as EIO, so the loop cannot spin without making
      // progress.
      if (n <= 0) return n < 0 ? errno : EIO;
      done += static_cast<std::size_t>(n);
    }
    return 0;
  }

  CaptureFormat format_;
  int fd_;
  PcapngEncoder pcapng_;
  AscEncoder asc_;
  EncodedBatch batch_;
};

// Reads all of `in` into `output`: 0, the errno of a read that failed, or minus that of a
// write.
int Copy(int in, Output& output, CaptureReader& reader, ConvertResult& result) {
  std::vector<CaptureEntry> batch;
  CaptureEntry entry;
  for (;;) {
    const CaptureReader::Step step = reader.Next(entry);
    if (step == CaptureReader::Step::kEntry) batch.push_back(std::move(entry));
    // A batch is flushed when it reaches 512 entries, and a partial batch is flushed once the
    // reader reaches its end.
    if (batch.size() == kBatchEntries || (step == CaptureReader::Step::kEnd && !batch.empty())) {
      if (const int failed = output.Put(batch, result.events_left_out)) return -failed;
      batch.clear();
    }
    if (step == CaptureReader::Step::kEnd) return 0;
    // Only kNeedInput leads to a read; every other step goes straight back to Next.
    if (step != CaptureReader::Step::kNeedInput) continue;
    const std::span<char> space = reader.Space();
    const ssize_t n = ::read(in, space.data(), space.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // End of file tells the reader that no more input is coming, and the read still commits 0
    // bytes.
    if (n == 0) reader.Finish();
    reader.Commit(static_cast<std::size_t>(n > 0 ? n : 0));
  }
}

int OpenInput(const std::string& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat status;
  // Anything that is not a regular file, such as a directory or a pipe, is refused before any
  // reading.
  if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    error = "cannot read " + path + ": " + (fd < 0 ? std::strerror(errno) : "not a regular file");
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string EncodeCapture(CaptureFormat format, std::span<const CaptureEntry> entries) {
  EncodedBatch batch;
  if (format == CaptureFormat::kPcapng) {
    PcapngEncoder encoder;
    encoder.StartFile();
    encoder.Encode(entries, batch);
  } else if (format == CaptureFormat::kAsc) {
    AscEncoder encoder;
    encoder.StartFile();
    encoder.Encode(entries, batch);
    batch.bytes += encoder.Trailer();
  } else {
    // Events are dropped without being counted here, since AppendCandumpEntry's false result is
    // ignored.
    for (const CaptureEntry& entry : entries) AppendCandumpEntry(batch.bytes, entry);
  }
  return std::move(batch.bytes);
}

ReadResult ReadCapture(std::string_view bytes, std::size_t chunk, std::size_t buffer_bytes) {
  ReadResult result;
  CaptureReader reader(buffer_bytes);
  CaptureEntry entry;
  for (;;) {
    const CaptureReader::Step step = reader.Next(entry);
    if (step == CaptureReader::Step::kEnd) break;
    if (step == CaptureReader::Step::kEntry) {
      result.entries.push_back(entry);
    } else if (bytes.empty()) {
      reader.Finish();
    } else {
      // Feed returns how much it took, and only that much is dropped. With 10 bytes and chunk 4,
      // it is offered at most 4, then 4, then 2.
      bytes.remove_prefix(reader.Feed(chunk > 0 ? bytes.substr(0, chunk) : bytes));
    }
  }
  result.summary = reader.Summary();
  return result;
}

ConvertResult ConvertCapture(const std::string& in_path, const std::string& out_path) {
  ConvertResult result;
  result.written = CaptureFormatForPath(out_path);
  std::string error;
  const int in = OpenInput(in_path, error);
  // The input could not be opened, so OUT.part is never created.
  if (in < 0) return {error, {}, result.written, 0};
  const std::string part = out_path + ".part";
  const int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    ::close(in);
    return {"cannot write " + part + ": " + std::strerror(errno), {}, result.written, 0};
  }
  CaptureReader reader;
  Output output(result.written, out);
  int failed = Copy(in, output, reader, result);
  // The trailer is written only after a full copy, and its failure counts as a write error.
  if (failed == 0) failed = -output.End();
  result.read = reader.Summary();
  ::close(in);
  // A failing close of OUT.part counts as a write error, but only when nothing failed before it.
  if (::close(out) != 0 && failed == 0) failed = -errno;
  if (failed > 0) result.error = "cannot read " + in_path + ": " + std::strerror(failed);
  if (failed < 0) result.error = "cannot write " + part + ": " + std::strerror(-failed);
  // Input that read cleanly but gave no frame or event is refused, naming the first thing that was
  // skipped.
  if (!result.error && result.read.frames + result.read.events == 0) {
    result.error = in_path + ": no CAN frames or bus events in it";
    if (result.read.skipped > 0) *result.error += " (" + DescribeFirstSkipped(result.read) + ")";
  }
  if (!result.error && ::rename(part.c_str(), out_path.c_str()) != 0) {
    result.error = "cannot rename " + part + " to " + out_path + ": " + std::strerror(errno);
  }
  // Every error, a failed rename included, removes OUT.part, so a partial OUT never appears.
  if (result.error) ::unlink(part.c_str());
  return result;
}

std::string DescribeConversion(const ConvertResult& result, const std::string& in_path,
                               const std::string& out_path) {
  if (result.error) return *result.error;
  const CaptureSummary& read = result.read;
  std::string text = in_path + " (" + CaptureFormatName(read.format) + ") to " + out_path + " (" +
                     CaptureFormatName(result.written) + "): " + std::to_string(read.frames) +
                     " frames, " + std::to_string(read.events) + " bus events";
  // This count is nonzero only when writing candump.
  if (result.events_left_out > 0) {
    text += " (" + std::to_string(result.events_left_out) + " left out: candump has no place " +
            "for them)";
  }
  if (read.skipped > 0) {
    // Skipped units are blocks in pcapng and lines in the text formats.
    text += "; " + std::to_string(read.skipped) +
            (read.format == CaptureFormat::kPcapng ? " blocks" : " lines") +
            " skipped (first: " + DescribeFirstSkipped(read) + ")";
  }
  if (read.truncated) text += "; the input ends cut short";
  return text;
}

}  // namespace tran
