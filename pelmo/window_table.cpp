/*
 * Holds the state shared by the API threads and the I/O thread, all under one mutex: the windows
 * by key, each window's outgoing queue, the unregistered windows still owed a goodbye, and the
 * waiting requests. API calls add, remove, post and call; the I/O thread takes each round's
 * windows, records connects and disconnects, and takes and returns send batches. Three condition
 * variables wake the waiters: drained_ for posts written or a connection lost, replies_ for a
 * request answered or failed, and callback_done_ for post functions finished. The eventfd wakes
 * the I/O thread's poll when there is work.
 */
#include "pelmo/window_table.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace pelmo {

namespace {

constexpr std::size_t kQueueBound = 4096;
constexpr std::chrono::milliseconds kUnregisterWait{250};
constexpr std::chrono::milliseconds kRequestTimeout{1000};

}  // namespace

bool WindowTable::Open() {
  std::lock_guard lock(mutex_);
  // Non-blocking, so Wake never blocks under the mutex.
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) return false;
  // Resets stop_ so the table can be used again after an earlier Close.
  stop_ = false;
  retired_.clear();
  return true;
}

void WindowTable::Close() {
  std::lock_guard lock(mutex_);
  stop_ = true;
  Wake();
}

bool WindowTable::Closed() const {
  std::lock_guard lock(mutex_);
  return stop_;
}

void WindowTable::Release() {
  std::lock_guard lock(mutex_);
  ::close(wake_fd_);
  wake_fd_ = -1;
  retired_.clear();
}

// Callers hold the mutex. After Release the fd is -1 and this does nothing.
void WindowTable::Wake() {
  const std::uint64_t one = 1;
  if (wake_fd_ >= 0) [[maybe_unused]]
    auto n = ::write(wake_fd_, &one, sizeof one);
}

WindowTable::Added WindowTable::Add(const WindowPtr& w) {
  std::lock_guard lock(mutex_);
  if (stop_) return Added::kClosed;
  // A key already registered is refused and the map is left unchanged.
  if (!windows_.emplace(w->key, w).second) return Added::kKeyTaken;
  figures_.registered.fetch_add(1);
  Wake();
  return Added::kYes;
}

std::optional<WindowTable::Removed> WindowTable::Remove(pm_window* key, bool wait_for_posts) {
  std::unique_lock lock(mutex_);
  auto it = windows_.find(key);
  if (it == windows_.end()) return std::nullopt;
  WindowPtr w = it->second;
  if (wait_for_posts && w->connected && w->queued_posts != 0) {
    // Posts made just before unregistering (a tool that sends and exits) still reach the hub:
    // wait, bounded, until the I/O thread has written them to the socket. Short, so that
    // closing a window whose hub has stalled does not hang.
    drained_.wait_for(lock, kUnregisterWait, [&] { return w->queued_posts == 0 || !w->connected; });
    // The wait released the mutex, so the window may have been removed meanwhile; it is looked up
    // again.
    it = windows_.find(key);
    if (it == windows_.end()) return std::nullopt;  // its own post function unregistered it
  }
  windows_.erase(it);
  // Cleared before discarding and failing, so Notify skips it and ReturnBatch discards posts from
  // a batch still in flight.
  w->active.store(false);
  DiscardPosts(*w);
  figures_.registered.fetch_sub(1);
  Fail(*w);
  // Kept here so the I/O thread says goodbye for it on its next round.
  retired_.push_back(w);
  const bool last = windows_.empty();
  // Removing the last window stops the loop: TakeRound then returns false.
  if (last) stop_ = true;
  Wake();
  return Removed{std::move(w), last};
}

void WindowTable::WaitCallbacksDone() {
  std::unique_lock lock(mutex_);
  callback_done_.wait(lock, [this] { return !in_callback_; });
}

int WindowTable::Post(pm_window* key, std::vector<std::uint8_t> message) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(key);
  if (it == windows_.end()) return 0;
  Window& w = *it->second;
  // The bound counts posts taken into a batch but not yet written, not only those in out.
  if (w.queued_posts >= kQueueBound) {
    // Refused, never waited for: the caller learns it from the 0 and may retry.
    figures_.dropped_posts.fetch_add(1);
    ++w.dropped_posts;
    return 0;
  }
  // The push that made the queue non-empty already woke the I/O thread, so later pushes need no
  // write to the eventfd.
  if (w.out.empty()) Wake();
  w.out.push_back({std::move(message), true});
  ++w.queued_posts;
  figures_.queued_posts.fetch_add(1);
  return 1;
}

std::uint32_t WindowTable::NextRequestId() {
  std::lock_guard lock(mutex_);
  return requests_.NextId();
}

std::optional<std::vector<std::uint8_t>> WindowTable::Call(std::vector<std::uint8_t> message,
                                                           std::uint32_t id) {
  std::unique_lock lock(mutex_);
  // The first connected window in map order carries the request, even if the hub has not yet
  // answered its registration.
  const auto via = std::find_if(windows_.begin(), windows_.end(),
                                [](const auto& entry) { return entry.second->connected; });
  if (via == windows_.end()) return std::nullopt;
  Window& w = *via->second;
  requests_.Open(id, &w);
  if (w.out.empty()) Wake();
  w.out.push_back({std::move(message), false});
  // Waits with the mutex released. Either Answer or Fail, on a disconnect or unregister, marks the
  // request done.
  replies_.wait_for(lock, kRequestTimeout, [&] { return requests_.Done(id); });
  // Taken out even on timeout, so a late reply finds no entry.
  Request result = requests_.Take(id);
  if (!result.done || !result.ok) return std::nullopt;
  return std::move(result.payload);
}

std::uint32_t WindowTable::OfflineReason() const {
  std::lock_guard lock(mutex_);
  std::uint32_t worst = PM_OFFLINE_NONE;
  // Reasons are compared as numbers and the highest wins. With no windows the result is
  // PM_OFFLINE_NONE.
  for (const auto& [key, w] : windows_) worst = std::max(worst, w->offline.load());
  return worst;
}

std::optional<WindowFigures> WindowTable::FiguresOf(pm_window* key) const {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(key);
  if (it == windows_.end()) return std::nullopt;
  const Window& w = *it->second;
  return WindowFigures{it->second.get(),   w.connected,    w.clients.load(), w.dropped_posts,
                       w.hub_drops.load(), w.queued_posts, w.offline.load()};
}

bool WindowTable::TakeRound(std::vector<WindowPtr>& live, std::vector<WindowPtr>& retired) {
  std::lock_guard lock(mutex_);
  if (stop_) return false;
  // The swap hands over the retired windows and gives the table the loop's emptied vector to
  // reuse.
  retired.swap(retired_);
  live.clear();
  for (auto& [key, w] : windows_) live.push_back(w);
  return true;
}

std::vector<WindowPtr> WindowTable::TakeAll() {
  std::lock_guard lock(mutex_);
  std::vector<WindowPtr> all;
  for (auto& [key, w] : windows_) all.push_back(w);
  for (auto& w : retired_) all.push_back(w);
  retired_.clear();
  return all;
}

void WindowTable::Connected(Window& w, std::vector<std::uint8_t> registration) {
  std::lock_guard lock(mutex_);
  w.connected = true;
  figures_.connected.fetch_add(1);
  // Placed at the front so the registration goes out before any posts kept from an earlier
  // connection.
  w.out.push_front({std::move(registration), false});
}

void WindowTable::Disconnected(Window& w) {
  std::lock_guard lock(mutex_);
  if (w.connected) figures_.connected.fetch_sub(1);
  w.connected = false;
  // Registrations and requests belonged to the closed connection and are dropped. Posts stay to be
  // sent after reconnecting.
  std::erase_if(w.out, [](const Outgoing& o) { return !o.is_post; });
  Fail(w);
  // Ends a Remove waiting for drained posts, whose wait also stops on !connected.
  drained_.notify_all();
}

bool WindowTable::HasOutgoing(const Window& w) const {
  std::lock_guard lock(mutex_);
  return !w.out.empty();
}

bool WindowTable::TakeBatch(Window& w, std::deque<Outgoing>& batch, std::size_t max) {
  std::lock_guard lock(mutex_);
  if (w.out.empty()) return false;
  const std::size_t take = std::min(max, w.out.size());
  for (std::size_t i = 0; i < take; ++i) {
    batch.push_back(std::move(w.out.front()));
    w.out.pop_front();
  }
  return true;
}

void WindowTable::ReturnBatch(Window& w, std::deque<Outgoing>& batch, std::size_t sent_posts) {
  std::lock_guard lock(mutex_);
  // Only written posts leave the count; unsent ones stay counted.
  w.queued_posts -= sent_posts;
  figures_.queued_posts.fetch_sub(sent_posts);
  while (!batch.empty()) {
    // Putting the batch back from its end keeps the order: unsent m3, m4 ahead of a queued m5 give
    // m3, m4, m5.
    w.out.push_front(std::move(batch.back()));
    batch.pop_back();
  }
  // Unregistered meanwhile: its posts were discarded, and so are these.
  if (!w.active.load()) DiscardPosts(w);
  drained_.notify_all();
}

void WindowTable::Answer(std::uint32_t id, bool ok, std::span<const std::uint8_t> payload) {
  std::lock_guard lock(mutex_);
  if (requests_.Answer(id, ok, payload)) replies_.notify_all();
}

void WindowTable::BeginCallbacks() {
  std::lock_guard lock(mutex_);
  in_callback_ = true;
}

void WindowTable::EndCallbacks() {
  {
    std::lock_guard lock(mutex_);
    in_callback_ = false;
  }
  // Notified after the lock is released, so the woken waiter need not wait for the mutex.
  callback_done_.notify_all();
}

void WindowTable::DiscardPosts(Window& w) {
  const std::size_t n = std::erase_if(w.out, [](const Outgoing& o) { return o.is_post; });
  // Keeps the window's count and the process total in step with what was removed.
  w.queued_posts -= n;
  figures_.queued_posts.fetch_sub(n);
}

void WindowTable::Fail(const Window& w) {
  // Waiters are woken only when a request was actually failed.
  if (requests_.FailFor(&w)) replies_.notify_all();
}

}  // namespace pelmo
