// A one-shot timer on an EventLoop that owns its registration: starting it again moves it,
// and it is stopped when stopped or destroyed, so no caller keeps a bare id or a copy of the
// time it is due.
//
//   Timer retry(loop, [this] { WriteHeld(); });
//   retry.StartIn(std::chrono::milliseconds(1));  // fires once, unless started anew or stopped
//
// Threads: the loop's thread only, like the loop's own timers.
#pragma once

#include <optional>

#include "loop/event_loop.h"

namespace zelk {

class Timer {
 public:
  using Clock = EventLoop::Clock;

  Timer(EventLoop& loop, EventLoop::Task on_fire) : loop_(&loop), on_fire_(std::move(on_fire)) {}
  // For an owner that learns its loop later (a source, at Start): UseLoop before starting.
  explicit Timer(EventLoop::Task on_fire) : on_fire_(std::move(on_fire)) {}
  ~Timer() { Stop(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Fires at `when`; a timer already running is moved there (kept when it is due then).
  void StartAt(Clock::time_point when);
  void StartIn(Clock::duration delay) { StartAt(Clock::now() + delay); }
  void Stop();
  void UseLoop(EventLoop& loop) {
    Stop();
    loop_ = &loop;
  }

  bool Running() const { return id_ != 0; }
  // When it fires; nullopt while stopped. Not running any more while its task runs.
  std::optional<Clock::time_point> Due() const;

 private:
  EventLoop* loop_ = nullptr;
  EventLoop::Task on_fire_;
  std::uint64_t id_ = 0;
  Clock::time_point due_{};
};

}  // namespace zelk
