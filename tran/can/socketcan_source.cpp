// A raw CAN socket (PF_CAN, SOCK_RAW, CAN_RAW) bound to one interface. The kernel's receive
// queue drop counter arrives with each frame (SO_RXQ_OVFL) and is reported as rx_overflow.
//
// Transmission. The interface queues a few frames and its controller sends them at the bus
// rate; a write to a full queue fails with ENOBUFS (or EAGAIN). Accepted frames wait in a
// TransmitHold, in order, and are written as the queue empties: after each read and on a
// short retry timer (the socket says "writable" while the interface queue is still full, so
// poll cannot tell when). Nothing accepted is dropped for a full queue; the bridge stops
// taking frames from their senders while the hold is long (TransmitBacklog).
// Own frames come back as the kernel's echo (CAN_RAW_RECV_OWN_MSGS, flagged MSG_CONFIRM)
// once the interface sent them, and are handed to the echo callback: the bus sees a sent
// frame when it was on CAN, in order with what was received.
//
// Bus state. Error frames (all classes subscribed) are counted by kind and tell the
// controller's state; the state is also read over netlink at start and when the link comes
// back. Each change is reported once, with the error counters when the driver gives them.
// While the interface is down or the controller is bus-off, frames are not held: a stale
// frame must never burst onto a bus when it comes back. They are dropped and counted in
// tx_dropped, and the hold is emptied.
//
// Times. Each frame carries its own kernel receive time (SO_TIMESTAMP, what candump writes);
// a frame sent here carries the time of its echo. With hardware_time, the adapter's own
// stamp (SO_TIMESTAMPING raw hardware, as candump -H) where the driver gives one.
//
// Frames without a record form are read and counted, so that the companion can say what it
// ignored: remote frames, error frames and CAN FD frames (CAN_RAW_FD_FRAMES is on; on a
// classic interface none arrive).
//
// Interface loss. The companion keeps serving the bus while the interface is away:
//   down     the socket stays bound; frames flow again as soon as the interface is up.
//   removed  the socket is closed (its binding died with the interface) and reopened by name
//            once an interface of that name exists again; it gets a new index.
// Each change is reported once ("vcan0 is down; ...", "vcan0 is up again"); while the link
// is lost, a one-second timer looks at the interface by name.
#include <linux/can.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "frame/can_frame_conv.h"
#include "loop/timer.h"
#include "tran/base/report.h"
#include "tran/base/say_once.h"
#include "tran/can/can_link.h"
#include "tran/can/can_receive_batch.h"
#include "tran/can/can_socket.h"
#include "tran/can/can_source.h"
#include "tran/can/controller_watch.h"
#include "tran/can/socketcan_source.h"
#include "tran/can/transmit_hold.h"

namespace tran {

namespace {

using Clock = zelk::EventLoop::Clock;

// Frames read per wake-up before the loop serves its other sockets.
constexpr int kMaxReadsPerWake = 256;
constexpr auto kLinkCheckPeriod = std::chrono::seconds(1);
// After a lasting read error the socket is left alone this long, so it cannot spin the loop.
constexpr auto kReadPause = std::chrono::seconds(1);
// Frames accepted while the interface queue is full. The bridge stops taking frames long
// before this (see tran/core/bridge.h); the rest is room for what was on its way when it did.
constexpr std::size_t kHoldCapacity = 256 * 1024;
// Retries of a full interface queue follow the bus: a retry that finds room for a frame or
// none came too soon, one that writes many could have come sooner. So a slow or stalled bus
// costs a few wake-ups a second, and a fast one never waits on an empty queue (it holds 10
// frames, 2.5 ms at 500 kbit/s).
constexpr auto kRetryFirst = std::chrono::milliseconds(1);
constexpr auto kRetryShortest = std::chrono::microseconds(250);
constexpr auto kRetryLongest = std::chrono::milliseconds(16);
constexpr std::size_t kRetryFewFrames = 1;   // written by one retry: wait longer next time
constexpr std::size_t kRetryManyFrames = 4;  // written by one retry: wait shorter next time

class SocketcanSource final : public CanSource {
 public:
  SocketcanSource(std::string iface, bool hardware_time)
      : iface_(std::move(iface)),
        hardware_time_(hardware_time),
        hold_(kHoldCapacity),
        controller_(iface_, [this](const SourceEvent& event) { OnControllerEvent(event); }),
        retry_timer_([this] { WriteHeld(true); }),
        check_timer_([this] { CheckLink(); }),
        pause_timer_([this] { ResumeReading(); }) {}
  ~SocketcanSource() override { Stop(); }

  bool Start(zelk::EventLoop& loop, ReceiveFn on_receive, std::string* error) override {
    loop_ = &loop;
    for (zelk::Timer* timer : {&retry_timer_, &check_timer_, &pause_timer_}) timer->UseLoop(loop);
    on_receive_ = std::move(on_receive);
    if (!Open(error)) return false;
    if (!QueryLink(iface_).up) LinkLost(Link::kDown);
    controller_.ReadFromKernel(bound_index_, false);
    return true;
  }

  bool EchoTransmitted(EchoFn on_echo) override {
    on_echo_ = std::move(on_echo);
    return true;
  }
  std::size_t TransmitBacklog() const override { return hold_.Waiting(); }
  void OnBacklogShrunk(std::function<void()> fn) override { on_shrunk_ = std::move(fn); }
  void OnEvent(EventFn fn) override { on_event_ = std::move(fn); }

  void Stop() override {
    for (zelk::Timer* timer : {&retry_timer_, &check_timer_, &pause_timer_}) timer->Stop();
    Close();
  }

  std::size_t Transmit(std::span<const frame::FrameRecord> records, std::uint64_t origin) override {
    std::size_t accepted = 0;
    if (fd_ >= 0 && link_ == Link::kUp && controller_.State() != ControllerState::kBusOff) {
      accepted = hold_.Add(records, origin);
      WriteHeld();
    }
    counters_.tx_dropped += records.size() - accepted;
    return accepted;
  }

  SourceCounters Counters() const override { return counters_; }
  SourceStatus Status() const override;
  std::string LogName() const override { return iface_; }

 private:
  enum class Link { kUp, kDown, kGone };

  void OnControllerEvent(const SourceEvent& event);
  void Tell(SourceEvent::Kind kind, std::string text, bool up = true);
  void WriteHeld(bool retry = false);
  void ArmRetry(bool retry, std::size_t written);
  void DropHeld();
  bool Open(std::string* error);
  void Close();
  void OnReadable(short revents);
  void Emit(const frame::FrameRecord& record, FrameTime time, bool own, std::uint64_t origin);
  void FlushBatch();
  void Take(int i);
  bool OnLinkError(int error);
  void LinkLost(Link how);
  void CheckLink();
  void Reopen(const LinkInfo& info);
  void PauseReading();
  void ResumeReading();
  void WatchSocket();

  std::string iface_;
  bool hardware_time_;
  int fd_ = -1;
  int bound_index_ = 0;
  Link link_ = Link::kUp;
  zelk::EventLoop* loop_ = nullptr;
  ReceiveFn on_receive_;
  EchoFn on_echo_;
  std::function<void()> on_shrunk_;
  EventFn on_event_;
  std::vector<frame::FrameRecord> batch_;
  std::vector<FrameTime> batch_times_;
  bool batch_own_ = false;
  std::uint64_t batch_origin_ = 0;
  TransmitHold hold_;
  ControllerWatch controller_;
  zelk::Timer retry_timer_;
  zelk::Timer check_timer_;
  zelk::Timer pause_timer_;
  Clock::duration retry_delay_{};
  CanReceiveBatch received_;
  SourceCounters counters_;
  SayOnce<int> read_error_;
  SayOnce<int> write_error_;
  SayOnce<std::string> open_error_;
};

SourceStatus SocketcanSource::Status() const {
  SourceStatus status;
  status.link = link_ == Link::kUp ? "up" : link_ == Link::kDown ? "down" : "gone";
  if (link_ == Link::kGone) return status;
  // The state as error frames last told it; an interface without a controller (vcan) has
  // one only once such a frame came.
  const auto info = QueryCanLink(bound_index_);
  if ((info && info->state) || controller_.State() != ControllerState::kActive) {
    status.state = controller_.State();
  }
  if (info) {
    status.counters = info->counters;
    status.bitrate = info->bitrate;
  }
  return status;
}

void SocketcanSource::OnControllerEvent(const SourceEvent& event) {
  // Bus-off: what waits for CAN would go out stale once the bus is back.
  if (event.kind == SourceEvent::Kind::kState && event.state == ControllerState::kBusOff) {
    DropHeld();
  }
  if (on_event_) on_event_(event);
}

// A change of the link, said to the user as `text` (an error but for its coming back up).
void SocketcanSource::Tell(SourceEvent::Kind kind, std::string text, bool up) {
  if (kind == SourceEvent::Kind::kUp || (kind == SourceEvent::Kind::kBack && up)) {
    ReportNotice(text);
  } else {
    ReportError(text);
  }
  if (!on_event_) return;
  SourceEvent event = SourceEvent::Of(kind, FrameTimeNow(), iface_);
  event.up = up;
  event.text = std::move(text);
  on_event_(event);
}

// Writes held frames until the interface queue is full; then retries on a timer.
void SocketcanSource::WriteHeld(bool retry) {
  const std::size_t before = hold_.Waiting();
  bool full = false;
  while (hold_.Waiting() > 0 && fd_ >= 0) {
    const ssize_t n = ::write(fd_, &hold_.Front(), sizeof(can_frame));
    if (n == static_cast<ssize_t>(sizeof(can_frame))) {
      hold_.FrontWritten();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == ENOBUFS || errno == EAGAIN)) {
      full = true;
      break;
    }
    if (n < 0 && OnLinkError(errno)) break;  // the hold was emptied
    // The interface refuses this frame for good: drop it, keep the rest. Each kind of refusal
    // is said once.
    const int error = n < 0 ? errno : EIO;
    write_error_.Tell(error, [&](int) {
      ReportError("write to " + iface_ + " failed: " + std::strerror(error));
    });
    hold_.DropFront();
    ++counters_.tx_dropped;
  }
  const std::size_t written = before - std::min(before, hold_.Waiting());
  if (full) ArmRetry(retry, written);
  if (written > 0 && on_shrunk_) on_shrunk_();
}

void SocketcanSource::ArmRetry(bool retry, std::size_t written) {
  using Duration = Clock::duration;
  if (retry_delay_ == Duration::zero()) {
    retry_delay_ = std::chrono::duration_cast<Duration>(kRetryFirst);
  } else if (retry && written <= kRetryFewFrames) {
    retry_delay_ = std::min<Duration>(retry_delay_ * 2, kRetryLongest);
  } else if (retry && written >= kRetryManyFrames) {
    retry_delay_ = std::max<Duration>(retry_delay_ / 2, kRetryShortest);
  }
  if (!retry_timer_.Running()) retry_timer_.StartIn(retry_delay_);
}

// Down, gone or bus-off: what waits would go out stale once the bus is back.
void SocketcanSource::DropHeld() {
  const std::size_t dropped = hold_.DropWaiting();
  hold_.ForgetInFlight();
  retry_timer_.Stop();
  counters_.tx_dropped += dropped;
  if (dropped > 0 && on_shrunk_) on_shrunk_();
}

// Opens and binds the socket and watches it; the interface may be down.
bool SocketcanSource::Open(std::string* error) {
  const std::optional<CanSocket> opened = OpenCanSocket(iface_, hardware_time_, error);
  if (!opened) return false;
  fd_ = opened->fd;
  bound_index_ = opened->index;
  received_.NewSocket();
  WatchSocket();
  return true;
}

void SocketcanSource::WatchSocket() {
  loop_->Watch(fd_, POLLIN, [this](short revents) { OnReadable(revents); });
}

void SocketcanSource::Close() {
  if (fd_ < 0) return;
  if (loop_) loop_->Unwatch(fd_);
  ::close(fd_);
  fd_ = -1;
}

// Up to kMaxReadsPerWake frames, in recvmmsg calls of a batch each.
void SocketcanSource::OnReadable(short revents) {
  if ((revents & (POLLIN | POLLERR | POLLHUP)) == 0) return;
  const std::uint64_t lost_before = counters_.rx_overflow;
  for (int read = 0; read < kMaxReadsPerWake && fd_ >= 0;) {
    const int n = received_.Receive(fd_);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK && !OnLinkError(errno)) {
        // Another lasting error must not spin the loop: look again in a second. Said once,
        // until a read works again.
        const int error = errno;
        read_error_.Tell(error, [&](int) {
          ReportError("read from " + iface_ + " failed: " + std::strerror(error));
        });
        PauseReading();
      }
      break;
    }
    read_error_.Reset();
    for (int i = 0; i < n; ++i) Take(i);
    read += n;
    if (n < CanReceiveBatch::kFrames) break;  // the queue is empty
  }
  FlushBatch();
  if (counters_.rx_overflow > lost_before && on_event_) {
    SourceEvent event = SourceEvent::Of(SourceEvent::Kind::kRxLost, FrameTimeNow(), iface_);
    event.count = counters_.rx_overflow - lost_before;
    event.text = std::to_string(event.count) + " frames lost in the receive queue of " + iface_;
    on_event_(event);
  }
  if (hold_.Waiting() > 0 && !retry_timer_.Running()) WriteHeld();
}

// Received frames and echoes go out in the order they came, each run in one batch.
void SocketcanSource::Emit(const frame::FrameRecord& record, FrameTime time, bool own,
                           std::uint64_t origin) {
  if (!batch_.empty() && (own != batch_own_ || origin != batch_origin_)) FlushBatch();
  batch_own_ = own;
  batch_origin_ = origin;
  batch_.push_back(record);
  batch_times_.push_back(time);
}

void SocketcanSource::FlushBatch() {
  if (batch_.empty()) return;
  if (batch_own_) {
    if (on_echo_) on_echo_(batch_, batch_times_, batch_origin_);
  } else {
    on_receive_(batch_, batch_times_, {iface_, Direction::kReceived});
  }
  batch_.clear();
  batch_times_.clear();
}

// One received frame: counted when it has no record form, else added to the batch.
void SocketcanSource::Take(int i) {
  const FrameTime time = received_.TimeAndDrops(i, hardware_time_, &counters_.rx_overflow);
  const unsigned n = received_.Length(i);
  if (n == CANFD_MTU) {
    ++counters_.rx_fd;
    return;
  }
  if (n != CAN_MTU) {
    ++counters_.rx_malformed;
    return;
  }
  can_frame classic;
  std::memcpy(&classic, &received_.Frame(i), sizeof classic);
  if (classic.can_id & CAN_ERR_FLAG) {
    FlushBatch();  // the frames before it are told first: a capture keeps them in order
    controller_.OnErrorFrame(classic, time, counters_);
  } else if (classic.can_id & CAN_RTR_FLAG) {
    ++counters_.rx_remote;
  } else if (const auto record = frame::FromCanFrame(classic, 0)) {
    const bool own = received_.Own(i);
    Emit(*record, time, own, own ? hold_.TakeEcho(classic) : 0);
  }
}

// True when `error` says the interface is down or gone; the link state follows it.
bool SocketcanSource::OnLinkError(int error) {
  if (error == ENETDOWN) {
    // Removing an interface takes it down first: say only that it has gone.
    LinkLost(QueryLink(iface_).index == bound_index_ ? Link::kDown : Link::kGone);
    return true;
  }
  if (error == ENODEV || error == ENXIO) {
    LinkLost(Link::kGone);
    return true;
  }
  return false;
}

void SocketcanSource::LinkLost(Link how) {
  DropHeld();
  if (how == Link::kGone) {
    Close();
    if (link_ != Link::kGone) {
      Tell(SourceEvent::Kind::kGone, iface_ + " has gone away; waiting for it to come back");
    }
  } else if (link_ == Link::kUp) {
    Tell(SourceEvent::Kind::kDown, iface_ + " is down; waiting for it to come up");
  }
  if (how == Link::kGone || link_ == Link::kUp) link_ = how;
  if (!check_timer_.Running()) check_timer_.StartIn(kLinkCheckPeriod);
}

// While the link is lost, a look at the interface by name once a second.
void SocketcanSource::CheckLink() {
  const LinkInfo info = QueryLink(iface_);
  // Removed and created again between two looks: the old binding is dead.
  if (link_ == Link::kDown && info.index != bound_index_) LinkLost(Link::kGone);
  if (link_ == Link::kGone && info.index != 0) {
    Reopen(info);
  } else if (link_ == Link::kDown && info.up) {
    link_ = Link::kUp;
    Tell(SourceEvent::Kind::kUp, iface_ + " is up again");
    // Taking an interface down and up restarts its controller.
    controller_.ReadFromKernel(bound_index_, true);
  }
  if (link_ != Link::kUp) check_timer_.StartIn(kLinkCheckPeriod);
}

// An interface of the name exists again: a new socket on it (it has a new index).
void SocketcanSource::Reopen(const LinkInfo& info) {
  std::string error;
  if (!Open(&error)) {
    open_error_.Tell(error, [&](const std::string&) { ReportError(error); });
    return;
  }
  open_error_.Reset();
  ++counters_.reconnects;
  link_ = Link::kDown;
  if (!info.up) {
    Tell(SourceEvent::Kind::kBack, iface_ + " is back, but down; waiting for it to come up", false);
    return;
  }
  link_ = Link::kUp;
  Tell(SourceEvent::Kind::kBack, iface_ + " is back");
  controller_.ReadFromKernel(bound_index_, true);
}

void SocketcanSource::PauseReading() {
  loop_->Unwatch(fd_);
  pause_timer_.StartIn(kReadPause);
}

void SocketcanSource::ResumeReading() {
  if (fd_ >= 0) WatchSocket();
}

}  // namespace

std::unique_ptr<CanSource> MakeSocketcanSource(std::string iface, bool hardware_time) {
  return std::make_unique<SocketcanSource>(std::move(iface), hardware_time);
}

}  // namespace tran
