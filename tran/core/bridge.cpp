/*
 * Connects a CAN source to its consumers. Frames received from the source, and frames sent to it
 * from posts, are stamped with their times and passed to the delivery callback, the socketcand
 * server and the capture log. Delivery happens directly in blocks of at most kMaxBlockRecords, or
 * through a coalescer whose hold a timer follows. Posts and log entries are gathered and handled
 * once per loop round through deferred calls, which run only while the weak token from alive_
 * still locks. The transmit backlog drives a congestion flag with hysteresis.
 */
#include "tran/core/bridge.h"

#include <time.h>

#include <algorithm>
#include <cstring>

#include "contract/bus_codes.h"
#include "tran/base/report.h"

namespace tran {

Bridge::Bridge(CanSource& source, DeliverFn deliver, SocketcandServer* server, CaptureLog* log)
    : source_(source), deliver_(std::move(deliver)), server_(server), log_(log) {
  // When the source echoes what it transmits, sent frames are distributed from the echo with its
  // times, and Transmit does not distribute them a second time.
  source_echoes_ =
      source_.EchoTransmitted([this](std::span<const frame::FrameRecord> records,
                                     std::span<const FrameTime> times, std::uint64_t origin) {
        sent_ += records.size();
        Distribute(records, times, {source_.LogName(), Direction::kSent}, origin);
      });
  // A shrinking backlog may end congestion.
  source_.OnBacklogShrunk([this] { CheckFlow(); });
}

// Posts still waiting are transmitted rather than dropped.
Bridge::~Bridge() { TransmitPostsWaiting(); }

void Bridge::CoalesceOn(zelk::EventLoop& loop, std::chrono::steady_clock::duration hold,
                        std::function<void()> take_posts) {
  loop_ = &loop;
  hold_timer_.UseLoop(loop);
  take_posts_ = std::move(take_posts);
  coalescer_.emplace(hold, kMaxBlockRecords,
                     [this](std::span<const frame::FrameRecord> block) { DeliverBlocks(block); });
}

void Bridge::DeliverBlocks(std::span<const frame::FrameRecord> records) {
  // For example, a limit of 100 splits 250 records into blocks of 100, 100 and 50; each block's
  // byte span is count * kRecordSize.
  for (std::size_t at = 0; at < records.size(); at += kMaxBlockRecords) {
    const std::size_t count = std::min(kMaxBlockRecords, records.size() - at);
    deliver_(pelmo::kBridgeDeliveryCode,
             std::span(reinterpret_cast<const std::uint8_t*>(records.data() + at),
                       count * frame::kRecordSize));
  }
}

// Keeps a timer at the end of the coalescer's hold.
void Bridge::FollowHold() {
  if (const auto end = coalescer_->HoldEnd()) hold_timer_.StartAt(*end);
}

// Posts are transmitted before the tick, so their frames reach the coalescer and leave in the
// block released now.
void Bridge::OnHoldEnd() {
  // Frames posted during the hold join the block that goes out now.
  if (take_posts_) take_posts_();
  TransmitPostsWaiting();
  coalescer_->Tick(zelk::EventLoop::Clock::now());
  FollowHold();
}

// Sends waiting posts and log entries, then releases whatever the coalescer holds by ticking it at
// its hold's end.
void Bridge::Flush() {
  TransmitPostsWaiting();
  WriteLog({}, {}, {});
  if (coalescer_) {
    if (const auto end = coalescer_->HoldEnd()) coalescer_->Tick(*end);
  }
  hold_timer_.Stop();
}

void Bridge::TransmitPosted(std::uint32_t code, std::span<const std::uint8_t> block) {
  if (!pelmo::CarriesFramesForCan(code)) return;
  // For example, 2.5 records' worth of bytes gives 2 records.
  const std::size_t count = block.size() / frame::kRecordSize;  // a trailing part is ignored
  if (count == 0) return;
  const std::size_t before = posted_.size();
  posted_.resize(before + count);
  std::memcpy(posted_.data() + before, block.data(), count * frame::kRecordSize);
  if (!loop_) return TransmitPostsWaiting();
  // The first post of a round asks for the transmit at the round's end; later ones join it.
  if (before != 0) return;
  loop_->Defer([this, token = std::weak_ptr<int>(alive_)] {
    if (token.lock()) TransmitPostsWaiting();
  });
}

void Bridge::TransmitPostsWaiting() {
  if (posted_.empty()) return;
  // Swapping sends the current posts while any posted during Transmit collect in the emptied
  // posted_.
  posting_.swap(posted_);
  Transmit(posting_);
  posting_.clear();
}

std::size_t Bridge::Transmit(std::span<const frame::FrameRecord> records, std::uint64_t origin) {
  const std::size_t accepted = source_.Transmit(records, origin);
  if (!source_echoes_ && accepted > 0) {
    // On the bus as it is accepted: its time is now.
    now_times_.assign(accepted, FrameTimeNow());
    sent_ += accepted;
    Distribute(records.first(accepted), now_times_, {source_.LogName(), Direction::kSent}, origin);
  }
  CheckFlow();
  return accepted;
}

void Bridge::CheckFlow() {
  const std::size_t backlog = source_.TransmitBacklog();
  // Congestion starts when the backlog reaches the high water mark and ends only when it falls to
  // the low water mark or below.
  const bool congested = congested_ ? backlog > kTransmitLowWater : backlog >= kTransmitHighWater;
  if (congested == congested_) return;
  congested_ = congested;
  if (on_congestion_) on_congestion_(congested);
}

void Bridge::Received(std::span<const frame::FrameRecord> records, std::span<const FrameTime> times,
                      const BatchOrigin& origin) {
  received_ += records.size();
  Distribute(records, times, origin, 0);
}

void Bridge::Distribute(std::span<const frame::FrameRecord> records,
                        std::span<const FrameTime> times, const BatchOrigin& origin,
                        std::uint64_t skip_client) {
  if (records.empty()) return;
  stamped_.assign(records.begin(), records.end());
  // times must hold at least one entry per record.
  for (std::size_t i = 0; i < stamped_.size(); ++i) StampRecord(stamped_[i], times[i]);
  if (coalescer_) {
    coalescer_->Add(stamped_, zelk::EventLoop::Clock::now());
    FollowHold();
  } else {
    DeliverBlocks(stamped_);
  }
  if (server_) server_->Broadcast(stamped_, times, skip_client);
  // The log gets the unstamped records together with the batch's interface and direction.
  WriteLog(records, times, origin);
  load_.Add(stamped_);
  distributed_ += stamped_.size();
}

void Bridge::LogEntry(CaptureEntry entry) {
  if (!log_) return;
  log_entries_.push_back(std::move(entry));
  if (!loop_) return WriteLog({}, {}, {});
  // The write already deferred for the first entry picks up this one too.
  if (log_entries_.size() > 1) return;  // the first asked for the write already
  loop_->Defer([this, token = std::weak_ptr<int>(alive_)] {
    if (token.lock()) WriteLog({}, {}, {});
  });
}

// The entries waiting, then the frames, in one batch.
void Bridge::WriteLog(std::span<const frame::FrameRecord> records, std::span<const FrameTime> times,
                      const BatchOrigin& origin) {
  // Waiting entries go before this batch's frames in a single Write.
  if (!log_ || (records.empty() && log_entries_.empty())) return;
  for (std::size_t i = 0; i < records.size(); ++i) {
    log_entries_.push_back(
        FrameEntryOfRecord(records[i], times[i], origin.iface, origin.direction));
  }
  LogReport report;
  log_->Write(log_entries_, &report);
  log_entries_.clear();
  if (!report.error.empty()) ReportError(report.error);
  if (!report.notice.empty()) ReportNotice(report.notice);
}

}  // namespace tran
