// Hands bus notifications from the bus library's I/O thread to the tool's main thread.
//
// The library calls Push from its I/O thread (it must never block there); the main thread waits
// on fd() and takes the notifications with TakeAll, then fetches and shows their blocks itself,
// since a fetched block stays valid only until the next fetch.
//
// Several windows (one per bus) may feed one queue, each through a NotifySource that tags its
// notifications with the window's source number, so the order of arrival holds across them.
//
// Ownership: the queue belongs to the main thread, which must keep it (and the NotifySources)
// alive until the windows are unregistered (after that the library calls Push no more).
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace tools {

struct Notification {
  std::uintptr_t code;
  std::intptr_t handle;
  std::uint32_t source = 0;  // the window it came from, among the queue's sources
};

class NotifyQueue {
 public:
  // At most `bound` notifications wait; beyond that the oldest are dropped and counted, for
  // each of the `sources` apart (their blocks are the oldest in the library's backlog too).
  explicit NotifyQueue(std::size_t bound, std::size_t sources = 1);
  ~NotifyQueue();
  NotifyQueue(const NotifyQueue&) = delete;
  NotifyQueue& operator=(const NotifyQueue&) = delete;

  bool Ok() const { return event_fd_ >= 0; }
  // Readable while notifications wait.
  int fd() const { return event_fd_; }

  void Push(Notification notification) noexcept;
  std::vector<Notification> TakeAll();
  // The same into `into` (cleared first), which keeps its capacity from call to call.
  void TakeAllInto(std::vector<Notification>& into);
  std::uint64_t Dropped() const;
  // The dropped notifications of one source.
  std::uint64_t DroppedFrom(std::uint32_t source) const;

  // A pm_post_fn whose context is a NotifyQueue; passes on bus notifications only (source 0).
  static void PostToQueue(void* context, std::uint32_t message, std::uintptr_t wparam,
                          std::intptr_t lparam);

 private:
  const std::size_t bound_;
  int event_fd_;
  mutable std::mutex mutex_;
  std::deque<Notification> waiting_;
  std::uint64_t dropped_ = 0;
  std::vector<std::uint64_t> dropped_from_;  // by source; a source beyond it counts in the last
};

// The context of one window among several feeding a queue: Post passes on its bus
// notifications tagged with `source`.
struct NotifySource {
  NotifyQueue* queue;
  std::uint32_t source;

  static void Post(void* context, std::uint32_t message, std::uintptr_t wparam,
                   std::intptr_t lparam);
};

}  // namespace tools
