#include "tran/candump/append_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tran {

namespace {

// Readable where the file allows, for a layout that looks at what the file holds already.
int OpenForAppending(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0 || errno != EACCES) return fd;
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

bool SameFile(int a, int b) {
  struct stat sa, sb;
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Adds a message to a report field; two in one call are both kept.
void Tell(std::string& field, const std::string& message) {
  if (!field.empty()) field += "; ";
  field += message;
}

}  // namespace

bool AppendLog::Open(const std::string& path, std::string* error, LogRotation rotation) {
  Close();
  const int fd = OpenForAppending(path);
  if (fd < 0) {
    if (error) *error = "cannot open log " + path + ": " + std::strerror(errno);
    return false;
  }
  if (const std::string refused = StartFile(fd); !refused.empty()) {
    if (error) *error = "cannot append to " + path + ": " + refused;
    ::close(fd);
    return false;
  }
  fd_ = fd;
  path_ = path;
  rotation_ = rotation;
  rotation_.keep = std::max(rotation_.keep, 1u);
  return true;
}

void AppendLog::Close() {
  if (fd_ < 0) return;
  if (partial_bytes_ > 0) CutPartialUnit();
  partial_bytes_ = 0;
  WriteTrailer();
  ::close(fd_);
  fd_ = -1;
}

bool AppendLog::Reopen(std::string* error) {
  if (fd_ < 0) {
    if (error) *error = "no log is open";
    return false;
  }
  const int fd = OpenForAppending(path_);
  if (fd < 0) {
    if (error) *error = "cannot open log " + path_ + ": " + std::strerror(errno);
    return false;
  }
  return SwitchTo(fd, error);
}

// The file left behind ends in a whole unit and its trailer; the same file opened again (a
// SIGHUP without a rename) goes on as it was.
bool AppendLog::SwitchTo(int fd, std::string* error) {
  if (partial_bytes_ > 0) CutPartialUnit();  // as far as it can be
  partial_bytes_ = 0;
  if (!SameFile(fd, fd_)) {
    WriteTrailer();
    if (const std::string refused = StartFile(fd); !refused.empty()) {
      ::close(fd);
      StartFile(fd_);  // the open file goes on after its trailer, as one appended to
      if (error) *error = "cannot append to " + path_ + ": " + refused;
      return false;
    }
  }
  ::close(fd_);
  fd_ = fd;
  rotation_retry_at_ = 0;
  return true;
}

std::string AppendLog::StartFile(int fd) {
  struct stat status;
  if (::fstat(fd, &status) != 0) return std::strerror(errno);
  return layout_.StartFile(fd, static_cast<std::uint64_t>(status.st_size));
}

void AppendLog::Encode() {
  batch_.Clear();
  layout_.Encode(batch_);
}

// 0 when all of `bytes` went out, else the errno; `done` is how much did.
int AppendLog::WriteAll(const std::string& bytes, std::size_t& done) {
  done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// A trailer that goes out in part is cut back: the file then ends at its last whole unit.
void AppendLog::WriteTrailer() {
  const std::string trailer = layout_.Trailer();
  if (trailer.empty()) return;
  std::size_t done = 0;
  if (WriteAll(trailer, done) != 0 && done > 0) {
    partial_bytes_ = done;
    CutPartialUnit();
    partial_bytes_ = 0;
  }
}

bool AppendLog::Write(LogReport* report) {
  if (fd_ < 0) return true;
  Encode();
  if (batch_.bytes.empty()) return true;
  int failure = 0;
  if (partial_bytes_ > 0 && !CutPartialUnit()) failure = errno;
  if (failure == 0 && rotation_.max_bytes > 0) RotateIfDue(report);
  std::size_t done = 0;
  if (failure == 0) failure = WriteAll(batch_.bytes, done);
  if (failure == 0) {
    if (failing_ && report) {
      Tell(report->notice,
           "log resumed; " + std::to_string(lost_while_failing_) + " frames not logged");
    }
    failing_ = false;
    lost_while_failing_ = 0;
    return true;
  }
  // The whole units that went out stay; a cut one is removed, the rest of the batch is lost.
  std::size_t kept = 0;
  for (const auto& unit : batch_.units) {
    if (unit.end > done) break;
    kept = unit.end;
  }
  partial_bytes_ += done - kept;
  if (partial_bytes_ > 0) CutPartialUnit();  // if this fails, the next write tries again first
  layout_.Kept(kept);
  CountLost(kept, failure, report);
  return false;
}

void AppendLog::CountLost(std::size_t kept, int failure, LogReport* report) {
  std::uint64_t lost = 0;
  for (const auto& unit : batch_.units) {
    if (unit.end > kept) lost += unit.frames;
  }
  frames_lost_ += lost;
  lost_while_failing_ += lost;
  if (!failing_ && report) {
    Tell(report->error, std::string("log write failed: ") + std::strerror(failure));
  }
  failing_ = true;
}

// Rotates before the encoded batch would take the file past max_bytes. An empty file takes
// any batch, so one larger than max_bytes goes into a fresh file by itself. The size is read
// from the file, so a file truncated or replaced meanwhile is measured as it is. After a
// rotation the batch is encoded again, for the new file.
void AppendLog::RotateIfDue(LogReport* report) {
  struct stat status;
  if (::fstat(fd_, &status) != 0) return;
  const auto size = static_cast<std::uint64_t>(status.st_size);
  if (size == 0 || size + batch_.bytes.size() <= rotation_.max_bytes) return;
  // A rotation that failed is not tried at every batch, but once the file has grown by
  // another max_bytes (or after a Reopen).
  if (rotation_failing_ && size < rotation_retry_at_) return;
  std::string error;
  const bool rotated = Rotate(&error);
  Encode();  // the layout may have started a file: the new one, or the old one after its trailer
  if (rotated) {
    if (rotation_failing_ && report) Tell(report->notice, "log rotated again");
    rotation_failing_ = false;
    return;
  }
  if (!rotation_failing_ && report) Tell(report->error, "log not rotated: " + error);
  rotation_failing_ = true;
  rotation_retry_at_ = size + rotation_.max_bytes;
}

// PATH.<keep-1> -> PATH.<keep> (replacing the oldest), ..., PATH -> PATH.1, then a new PATH.
bool AppendLog::Rotate(std::string* error) {
  const auto numbered = [this](unsigned n) { return path_ + "." + std::to_string(n); };
  // 0 when renamed (or when `from` is missing and that is fine), else the errno.
  const auto move = [](const std::string& from, const std::string& to, bool missing_ok) {
    if (::rename(from.c_str(), to.c_str()) == 0 || (missing_ok && errno == ENOENT)) return 0;
    return errno;
  };
  const auto failed = [&](int code, const std::string& from, const std::string& to) {
    *error = "cannot rename " + from + " to " + to + ": " + std::strerror(code) +
             "; writing on to " + path_;
    return false;
  };
  // The files move up only while the open file is the one at the path: after a rotation whose
  // open failed, the open file is PATH.1 already, and the next try only opens.
  struct stat ours, at_path;
  const bool ours_at_path = ::fstat(fd_, &ours) == 0 && ::stat(path_.c_str(), &at_path) == 0 &&
                            ours.st_dev == at_path.st_dev && ours.st_ino == at_path.st_ino;
  if (ours_at_path) {
    for (unsigned n = rotation_.keep; n > 1; --n) {
      if (const int code = move(numbered(n - 1), numbered(n), true)) {
        return failed(code, numbered(n - 1), numbered(n));
      }
    }
    if (const int code = move(path_, numbered(1), false)) return failed(code, path_, numbered(1));
  }
  if (!Reopen(error)) {
    *error += "; writing on to " + (ours_at_path ? numbered(1) : "the file open before");
    return false;
  }
  return true;
}

// Cuts the file back by the bytes of a cut last unit, so the next unit starts whole. The
// file's size is read now, in case it was rotated or truncated meanwhile.
bool AppendLog::CutPartialUnit() {
  struct stat status;
  if (::fstat(fd_, &status) != 0) return false;
  const auto size = static_cast<std::uint64_t>(status.st_size);
  if (size >= partial_bytes_ && ::ftruncate(fd_, static_cast<off_t>(size - partial_bytes_)) != 0) {
    return false;
  }
  partial_bytes_ = 0;
  return true;
}

}  // namespace tran
