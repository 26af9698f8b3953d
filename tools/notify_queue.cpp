/*
 * Implements the bounded hand-off queue: Push, from any thread, appends under the mutex,
 * discarding and counting the oldest entry when the bound is reached, then bumps the eventfd
 * counter. TakeAllInto drains that counter and moves out all waiting notifications in arrival
 * order. The two post callbacks unpack their context pointer and forward only PM_WM_BUS_NOTIFY
 * messages.
 */
#include "tools/notify_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "pelmo.h"

namespace tools {

// A bound or source count of 0 becomes 1, so a full queue always has a front to drop and
// dropped_from_.size() - 1 is a valid index.
NotifyQueue::NotifyQueue(std::size_t bound, std::size_t sources)
    : bound_(bound == 0 ? 1 : bound),
      event_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      dropped_from_(sources == 0 ? 1 : sources, 0) {}

NotifyQueue::~NotifyQueue() {
  if (event_fd_ >= 0) close(event_fd_);
}

void NotifyQueue::Push(Notification notification) noexcept {
  {
    std::lock_guard lock(mutex_);
    if (waiting_.size() >= bound_) {
      const std::size_t source = waiting_.front().source;
      // A source beyond the table counts in the last slot: with 2 sources, source 5 is counted at
      // index 1.
      ++dropped_from_[std::min(source, dropped_from_.size() - 1)];
      waiting_.pop_front();
      ++dropped_;
    }
    waiting_.push_back(notification);
  }
  // Signalled after the push, so a waiter that wakes always finds it.
  const std::uint64_t one = 1;
  // The eventfd adds up the writes, so the fd stays readable until one read resets it, however
  // many pushes came first.
  [[maybe_unused]] const ssize_t n = write(event_fd_, &one, sizeof one);
}

std::vector<Notification> NotifyQueue::TakeAll() {
  std::vector<Notification> taken;
  TakeAllInto(taken);
  return taken;
}

void NotifyQueue::TakeAllInto(std::vector<Notification>& into) {
  into.clear();
  std::uint64_t ignored = 0;
  // Reading before taking the lock matters: a push landing between the read and the lock is taken
  // now and leaves the fd readable, which gives an empty wake-up later instead of a notification
  // nobody is woken for. The descriptor is non-blocking, so this returns at once when nothing was
  // signalled.
  [[maybe_unused]] const ssize_t n = read(event_fd_, &ignored, sizeof ignored);
  std::lock_guard lock(mutex_);
  into.assign(waiting_.begin(), waiting_.end());
  waiting_.clear();
}

std::uint64_t NotifyQueue::Dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::uint64_t NotifyQueue::DroppedFrom(std::uint32_t source) const {
  std::lock_guard lock(mutex_);
  return source < dropped_from_.size() ? dropped_from_[source] : 0;
}

void NotifyQueue::PostToQueue(void* context, std::uint32_t message, std::uintptr_t wparam,
                              std::intptr_t lparam) {
  if (message != PM_WM_BUS_NOTIFY || context == nullptr) return;
  // The notification keeps the default source 0.
  static_cast<NotifyQueue*>(context)->Push({wparam, lparam});
}

void NotifySource::Post(void* context, std::uint32_t message, std::uintptr_t wparam,
                        std::intptr_t lparam) {
  if (message != PM_WM_BUS_NOTIFY || context == nullptr) return;
  const auto* self = static_cast<const NotifySource*>(context);
  self->queue->Push({wparam, lparam, self->source});
}

}  // namespace tools
