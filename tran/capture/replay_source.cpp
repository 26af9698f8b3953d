// The replay source: plays a capture onto the bus (see ReplayOptions in replay_source.h).
//
// The file is read through one fixed buffer (CaptureReader), so memory stays flat however long
// the capture is. Each round of the event loop plays the frames that are due (at most
// kRoundFrames, in batches of one hub block, each of one interface and one direction), then
// arms a timer for the next due frame. At speed 0 it plays a batch whenever the consumers have
// room and yields to the loop between rounds.
//
// Threads: everything runs on the event loop thread given to Start().
#include "tran/capture/replay_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "loop/timer.h"
#include "tran/base/report.h"
#include "tran/base/say_once.h"
#include "tran/capture/capture_reader.h"

namespace tran {

namespace {

using Clock = zelk::EventLoop::Clock;

constexpr std::size_t kBatchFrames = 256;   // one hub block per batch
constexpr std::size_t kRoundFrames = 4096;  // then other events get a turn
constexpr std::size_t kRoundSteps = 16384;  // entries taken and reads done per round
constexpr auto kFullPoll = std::chrono::milliseconds(1);
constexpr auto kReadyPoll = std::chrono::milliseconds(5);
constexpr double kMaxGapNs = 1e17;  // about three years; keeps time points finite

// A frame read, not yet played.
struct Pending {
  FrameTime time_us;
  frame::FrameRecord record;
  std::string iface;
  Direction direction;
};

// The frames of one pass over the capture, one at a time; what cannot be played is counted
// in the pass's summary (and the first of all passes said when met).
class CaptureFrames {
 public:
  explicit CaptureFrames(const ReplayOptions& options)
      : options_(options), reader_(options.read_buffer_bytes) {}

  // A new pass from the start of `fd`.
  void Restart(int fd, std::uint64_t pass) {
    fd_ = fd;
    reader_ = CaptureReader(options_.read_buffer_bytes);
    reader_skipped_ = 0;
    summary_ = ReplaySummary{};
    summary_.pass = pass;
    at_end_ = false;
  }

  // One step: an entry taken or input read. A frame to play goes to `next`.
  void Step(std::optional<Pending>& next) {
    const CaptureReader::Step step = reader_.Next(entry_);
    CountReaderSkips();
    switch (step) {
      case CaptureReader::Step::kEntry:
        return Take(next);
      case CaptureReader::Step::kNeedInput:
        return ReadInput();
      case CaptureReader::Step::kEnd:
        at_end_ = true;
        return;
    }
  }

  bool AtEnd() const { return at_end_; }
  ReplaySummary& Summary() {
    summary_.format = Format();
    return summary_;
  }
  CaptureFormat Format() const { return reader_.Format().value_or(CaptureFormat::kCandump); }
  // "line 12", "offset 4096": how far this pass read.
  std::string Position() const { return DescribePosition(Format(), reader_.Position()); }
  std::uint64_t SkippedInAllPasses() const { return skipped_in_all_passes_; }
  // The interface of the first frame played; empty before.
  const std::string& FirstIface() const { return first_iface_; }

 private:
  void Take(std::optional<Pending>& next) {
    const std::optional<frame::FrameRecord> record = RecordOfFrame(entry_);
    if (!record) {
      const char* why = entry_.IsErrorFrame() ? "error frame"
                        : entry_.IsFrame()    ? "remote frame"
                                              : "bus event";
      return SkipEntry(reader_.EntryAt(), why);
    }
    if (!options_.interface.empty() && entry_.iface != options_.interface) {
      ++summary_.other_interfaces;
      return;
    }
    if (first_iface_.empty()) first_iface_ = entry_.iface;
    next = Pending{entry_.time, *record, std::move(entry_.iface), entry_.direction};
  }

  void ReadInput() {
    const std::span<char> space = reader_.Space();
    const ssize_t n = ::read(fd_, space.data(), space.size());
    if (n < 0 && errno == EINTR) return;
    if (n < 0) {
      summary_.read_error = std::strerror(errno);
      at_end_ = true;
    } else if (n == 0) {
      reader_.Finish();
    } else {
      reader_.Commit(static_cast<std::size_t>(n));
    }
  }

  // What the reader skipped itself (lines it cannot read, blocks of no CAN frame) since the
  // last step; only the first skip of a pass needs its place.
  void CountReaderSkips() {
    const CaptureSummary& read = reader_.Summary();
    if (read.skipped == reader_skipped_) return;
    const std::uint64_t more = read.skipped - reader_skipped_;
    reader_skipped_ = read.skipped;
    Count(more, read.first_skipped_at, read.first_skipped_reason);
  }

  // An entry read but not played; the entries of one pcapng block count once.
  void SkipEntry(std::uint64_t at, const char* why) {
    if (summary_.skipped > 0 && at == last_skipped_at_) return;
    last_skipped_at_ = at;
    Count(1, at, why);
  }

  void Count(std::uint64_t count, std::uint64_t at, const std::string& why) {
    skipped_in_all_passes_ += count;
    if (summary_.skipped == 0) {
      summary_.first_skipped_at = at;
      summary_.first_skipped_reason = why;
    }
    summary_.skipped += count;
    const bool pcapng = Format() == CaptureFormat::kPcapng;
    first_said_.Tell(true, [&](bool) {
      ReportError("replay " + options_.path + ": " + (pcapng ? "block at " : "") +
                  DescribePosition(Format(), at) + " skipped (" + why + "); further bad " +
                  (pcapng ? "blocks" : "lines") + " are only counted");
    });
  }

  const ReplayOptions& options_;
  int fd_ = -1;
  CaptureReader reader_;
  CaptureEntry entry_;
  bool at_end_ = false;
  std::uint64_t reader_skipped_ = 0;  // of this pass, counted already
  std::uint64_t last_skipped_at_ = 0;
  ReplaySummary summary_;  // of the current pass
  std::uint64_t skipped_in_all_passes_ = 0;
  SayOnce<bool> first_said_;
  std::string first_iface_;
};

class ReplaySource final : public CanSource {
 public:
  explicit ReplaySource(ReplayOptions options) : options_(std::move(options)), frames_(options_) {
    batch_.reserve(kBatchFrames);
  }
  ~ReplaySource() override { Stop(); }

  bool Start(zelk::EventLoop& loop, ReceiveFn on_receive, std::string* error) override {
    const int fd = ::open(options_.path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (error) {
        *error = "cannot replay " + options_.path + ": " +
                 (fd < 0 ? std::strerror(errno) : "not a regular file");
      }
      if (fd >= 0) ::close(fd);
      return false;
    }
    fd_ = fd;
    frames_.Restart(fd_, 1);
    loop_ = &loop;
    timer_.UseLoop(loop);
    on_receive_ = std::move(on_receive);
    Arm(Clock::now());
    return true;
  }

  void Stop() override {
    timer_.Stop();
    loop_ = nullptr;
    CloseFile();
  }

  std::size_t Transmit(std::span<const frame::FrameRecord> records, std::uint64_t) override {
    return records.size();
  }
  SourceCounters Counters() const override {
    SourceCounters counters;
    counters.rx_malformed = frames_.SkippedInAllPasses();
    return counters;
  }
  // The interface sent frames are seen on: the capture's first, else vcan0.
  std::string LogName() const override {
    return frames_.FirstIface().empty() ? "vcan0" : frames_.FirstIface();
  }
  SourceStatus Status() const override { return {fd_ >= 0 ? "playing" : "finished", {}, {}, {}}; }

 private:
  enum class Fill { kBatchFull, kWaiting, kBusy, kEnd };

  void Arm(Clock::time_point when) { timer_.StartAt(when); }

  void Pump() {
    if (!started_) {
      if (options_.ready && !options_.ready()) return Arm(Clock::now() + kReadyPoll);
      started_ = true;
    }
    const Clock::time_point now = Clock::now();
    std::size_t played = 0;
    std::size_t steps = 0;
    for (;;) {
      if (options_.speed == 0 && options_.consumers_full && options_.consumers_full()) {
        return Arm(now + kFullPoll);
      }
      batch_.clear();
      times_.clear();
      const Fill fill = FillBatch(now, steps);
      if (!batch_.empty()) {
        played += batch_.size();
        frames_.Summary().frames += batch_.size();
        on_receive_(batch_, times_, {batch_iface_, batch_direction_});
      }
      switch (fill) {
        case Fill::kBatchFull:
          if (played < kRoundFrames) continue;
          return Arm(now);  // more is due: after the other events of this round
        case Fill::kWaiting:
          return Arm(DueTime(next_->time_us));
        case Fill::kBusy:
          return Arm(now);
        case Fill::kEnd:
          return EndOfPass();
      }
    }
  }

  // Fills batch_ with the frames due at `now`, reading the capture as needed.
  Fill FillBatch(Clock::time_point now, std::size_t& steps) {
    while (batch_.size() < kBatchFrames) {
      if (!next_) {
        if (frames_.AtEnd()) return Fill::kEnd;
        if (steps++ >= kRoundSteps) return Fill::kBusy;
        frames_.Step(next_);
        continue;
      }
      // A batch is of one interface and one direction.
      if (!batch_.empty() &&
          (next_->iface != batch_iface_ || next_->direction != batch_direction_)) {
        return Fill::kBatchFull;
      }
      if (options_.speed > 0) {
        if (!Schedule(now)) return Fill::kWaiting;
      } else {
        times_.push_back(FrameTimeNow());  // no schedule: the time it is played
      }
      if (batch_.empty()) {
        batch_iface_.swap(next_->iface);
        batch_direction_ = next_->direction;
      }
      batch_.push_back(next_->record);
      next_.reset();
    }
    return Fill::kBatchFull;
  }

  // The time of next_ on the bus, when it is due at `now`; false while it is not.
  bool Schedule(Clock::time_point now) {
    // A pass starts, and a backwards step in the recorded time restarts, the schedule at the
    // frame's own play-out.
    if (!anchored_ || next_->time_us < last_us_) {
      // A step back in the recorded time is no gap: the schedule goes on from the frame
      // before it.
      anchor_time_ = anchored_ ? ScheduledTime(last_us_) : FrameTimeNow();
      anchored_ = true;
      anchor_us_ = next_->time_us;
      anchor_ = now;
    } else if (DueTime(next_->time_us) > now) {
      return false;
    }
    last_us_ = next_->time_us;
    times_.push_back(ScheduledTime(next_->time_us));
    return true;
  }

  // A frame's time on the bus: when it was due, so that its gaps to the others are the
  // recorded ones scaled by the speed, however late the timer fired.
  FrameTime ScheduledTime(std::int64_t time_us) const {
    const double us =
        std::min(static_cast<double>(time_us - anchor_us_) / options_.speed, kMaxGapNs / 1000.0);
    return anchor_time_ + static_cast<FrameTime>(std::llround(us));
  }

  Clock::time_point DueTime(std::int64_t time_us) const {
    const double ns =
        std::min(static_cast<double>(time_us - anchor_us_) * 1000.0 / options_.speed, kMaxGapNs);
    return anchor_ + std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
  }

  void EndOfPass() {
    ReplaySummary& summary = frames_.Summary();
    const bool again = options_.loop && summary.frames > 0 && summary.read_error.empty() &&
                       ::lseek(fd_, 0, SEEK_SET) == 0;
    if (summary.pass == 1 || !summary.read_error.empty()) Report(summary, again);
    if (options_.on_end_of_pass) options_.on_end_of_pass(summary);
    if (!again) {
      CloseFile();
      return;
    }
    frames_.Restart(fd_, summary.pass + 1);
    anchored_ = false;
    Arm(Clock::now());
  }

  void Report(const ReplaySummary& summary, bool again) {
    std::string text = "replay " + options_.path + ": ";
    if (!summary.read_error.empty()) {
      text += "read failed after " + frames_.Position() + ": " + summary.read_error + "; ";
    } else {
      text += "end of file; ";
    }
    text += std::to_string(summary.frames) + " frames played";
    if (summary.other_interfaces > 0) {
      text += " (those of " + options_.interface + "; " + std::to_string(summary.other_interfaces) +
              " of other interfaces left out)";
    }
    if (summary.skipped > 0) {
      text += ", " + std::to_string(summary.skipped) +
              (summary.format == CaptureFormat::kPcapng ? " blocks" : " lines") +
              " skipped (first: " + DescribePosition(summary.format, summary.first_skipped_at) +
              ", " + summary.first_skipped_reason + ")";
    }
    text += again ? "; playing it again" : "; the bus stays up";
    if (summary.read_error.empty()) {
      ReportNotice(text);
    } else {
      ReportError(text);
    }
  }

  void CloseFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  ReplayOptions options_;
  CaptureFrames frames_;
  zelk::EventLoop* loop_ = nullptr;
  ReceiveFn on_receive_;
  int fd_ = -1;
  zelk::Timer timer_{[this] { Pump(); }};
  bool started_ = false;
  std::optional<Pending> next_;  // read, not yet played
  std::vector<frame::FrameRecord> batch_;
  std::vector<FrameTime> times_;
  std::string batch_iface_;  // the interface and direction of the frames in batch_
  Direction batch_direction_ = Direction::kUnknown;
  // The schedule (speed > 0): a frame recorded at t is due at anchor_ + (t - anchor_us_) / speed.
  bool anchored_ = false;
  Clock::time_point anchor_;
  std::int64_t anchor_us_ = 0;
  FrameTime anchor_time_ = 0;  // the real-time clock at anchor_
  std::int64_t last_us_ = 0;
};

}  // namespace

std::unique_ptr<CanSource> MakeReplaySource(ReplayOptions options) {
  return std::make_unique<ReplaySource>(std::move(options));
}

}  // namespace tran
