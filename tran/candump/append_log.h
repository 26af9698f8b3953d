// An append-only log file written in whole units (a text line, a pcapng block): what the
// candump log and the capture logs share. A batch of units goes out in one write(), so a killed
// process leaves only whole units behind, and a batch the disk takes only in part is cut back to
// its last whole unit, so a full disk leaves no cut unit either. The file's format (a header
// each new file starts with, a trailer each file ends with) comes from a LogLayout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tran {

// Rotation by size: before a batch would take the file past max_bytes, the file is renamed
// to PATH.1 (PATH.1 to PATH.2, ..., the oldest, PATH.<keep>, dropped) and a new one is opened
// at PATH. A batch goes whole into one file; one larger than max_bytes gets a fresh file of its
// own.
struct LogRotation {
  std::uint64_t max_bytes = 0;  // 0: never
  unsigned keep = 5;            // rotated files kept, at least 1
};

// What a write has to tell, each set once per run of failures; empty when nothing.
struct LogReport {
  std::string error;   // "log write failed: No space left on device", "log not rotated: ..."
  std::string notice;  // "log resumed; 120 frames not logged", "log rotated again"
};

// The bytes of one batch and where each whole unit in them ends.
struct EncodedBatch {
  struct Unit {
    std::size_t end;       // offset just past the unit
    std::uint32_t frames;  // the frames it holds, for the count of frames lost
  };
  std::string bytes;
  std::vector<Unit> units;

  void EndUnit(std::uint32_t frames) { units.push_back({bytes.size(), frames}); }
  void Clear() {
    bytes.clear();
    units.clear();
  }
};

// The format of a log's files. The log calls it on its own thread only.
class LogLayout {
 public:
  virtual ~LogLayout() = default;
  // A file was opened for appending (and for reading, where its mode allows), `size` bytes
  // long already: what the layout knew about the file before is dropped. Returns "" or why it
  // cannot append to what the file holds.
  virtual std::string StartFile(int fd, std::uint64_t size) = 0;
  // Appends the batch being written to `batch`, unit by unit, for the file started last.
  virtual void Encode(EncodedBatch& batch) = 0;
  // Only the first `bytes` of the last encoded batch reached the file.
  virtual void Kept(std::size_t bytes) { (void)bytes; }
  // The bytes that end the file, written before it is rotated away, replaced or closed.
  virtual std::string Trailer() { return {}; }
};

// Not thread-safe: used by the event loop thread only.
class AppendLog {
 public:
  explicit AppendLog(LogLayout& layout) : layout_(layout) {}
  ~AppendLog() { Close(); }
  AppendLog(const AppendLog&) = delete;
  AppendLog& operator=(const AppendLog&) = delete;

  bool Open(const std::string& path, std::string* error, LogRotation rotation = {});
  bool IsOpen() const { return fd_ >= 0; }
  // Opens the path anew and writes there from the next batch on: after logrotate renamed the
  // file, the units written so far stay in the renamed file (which gets its trailer) and the
  // next ones start a new one. When the path cannot be opened, or holds what the layout cannot
  // append to, the file open so far stays in use and false is returned.
  bool Reopen(std::string* error);
  // Writes the batch the layout encodes; false when not all of it went out. Sets
  // report->error once per run of failures: "log write failed: No space left on device" at
  // the first, report->notice "log resumed; 120 frames not logged" at the first batch written
  // whole after. A rotation that fails is reported the same way, and tried again once another
  // max_bytes went into the file or after a Reopen.
  bool Write(LogReport* report);
  // Writes the trailer and closes the file.
  void Close();
  std::uint64_t FramesLost() const { return frames_lost_; }

 private:
  void Encode();
  int WriteAll(const std::string& bytes, std::size_t& done);
  void WriteTrailer();
  std::string StartFile(int fd);
  bool SwitchTo(int fd, std::string* error);
  bool CutPartialUnit();
  void RotateIfDue(LogReport* report);
  bool Rotate(std::string* error);
  void CountLost(std::size_t kept, int failure, LogReport* report);

  LogLayout& layout_;
  int fd_ = -1;
  std::string path_;
  LogRotation rotation_;
  std::uint64_t rotation_retry_at_ = 0;  // after a failed rotation: the size of the next try
  bool rotation_failing_ = false;
  EncodedBatch batch_;
  std::uint64_t frames_lost_ = 0;
  bool failing_ = false;
  std::uint64_t lost_while_failing_ = 0;
  std::size_t partial_bytes_ = 0;  // a cut unit at the file's end, not yet removed
};

}  // namespace tran
