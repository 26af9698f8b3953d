/*
 * Holds at most one loop timer registration, cancelling any running one before adding the next.
 */
#include "loop/timer.h"

namespace zelk {

void Timer::StartAt(Clock::time_point when) {
  if (id_ != 0 && due_ == when) return;
  Stop();
  due_ = when;
  id_ = loop_->AddTimer(when, [this] {
    // Cleared before the task runs, so the task may start the timer again.
    id_ = 0;
    on_fire_();
  });
}

void Timer::Stop() {
  if (id_ == 0) return;
  loop_->CancelTimer(id_);
  id_ = 0;
}

std::optional<Timer::Clock::time_point> Timer::Due() const {
  if (id_ == 0) return std::nullopt;
  return due_;
}

}  // namespace zelk
