#include "pelmo/io_loop.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace pelmo {

namespace {

using std::chrono::milliseconds;

// Reading pauses for a window this many blocks behind (about 8 MiB of full blocks, far below
// the backlog's bound) while it fetched within kFetchGrace; it is looked at again every
// kReadPausePoll.
constexpr std::size_t kReadMark = 2048;
constexpr milliseconds kFetchGrace{2000};
constexpr milliseconds kReadPausePoll{1};

// The shorter of a poll timeout so far (-1: none yet) and a wait.
int Sooner(int timeout, int wait) { return timeout < 0 ? wait : std::min(timeout, wait); }

}  // namespace

IoLoop::IoLoop(WindowTable& table, BlockStore& store, ClientFigures& figures)
    : table_(table), store_(store), connections_(table, store, figures) {}

void IoLoop::Run() {
  for (;;) {
    const auto now = Clock::now();
    if (!table_.TakeRound(live_, retired_)) break;
    for (auto& w : retired_) connections_.SayGoodbye(w, now);
    retired_.clear();
    const int timeout = PreparePoll(now);
    if (timeout == 0) continue;
    if (::poll(fds_.data(), fds_.size(), timeout) < 0) continue;  // EINTR
    Serve();
  }
  // Leaving: close every connection (the hub unregisters a closed connection by itself).
  const auto now = Clock::now();
  for (auto& w : table_.TakeAll()) connections_.Disconnect(w, now);
}

int IoLoop::PreparePoll(Clock::time_point now) {
  int timeout = -1;
  fds_.clear();
  polled_.clear();
  fds_.push_back({table_.WakeFd(), POLLIN, 0});
  for (auto& w : live_) {
    if (w->path.empty()) continue;  // a bad bus name: no address to try, ever
    if (w->fd < 0 && w->next_attempt <= now) connections_.TryConnect(w, now);
    if (w->fd < 0) {
      const auto wait = std::chrono::ceil<milliseconds>(w->next_attempt - now).count();
      timeout = Sooner(timeout, static_cast<int>(wait));
      continue;
    }
    connections_.Flush(w, now);
    if (w->fd < 0) continue;
    const bool pending = table_.HasOutgoing(*w);
    const bool read = ReadsOn(*w, now);
    if (!read) timeout = Sooner(timeout, static_cast<int>(kReadPausePoll.count()));
    fds_.push_back({w->fd, static_cast<short>((read ? POLLIN : 0) | (pending ? POLLOUT : 0)), 0});
    polled_.push_back(w);
  }
  return timeout;
}

bool IoLoop::ReadsOn(const Window& w, Clock::time_point now) {
  const BlockStore::Backlog backlog = store_.BacklogOf(&w);
  return backlog.blocks < kReadMark || now - backlog.last_fetch >= kFetchGrace;
}

void IoLoop::Serve() {
  if (fds_[0].revents & POLLIN) {
    std::uint64_t count;
    [[maybe_unused]] const auto n = ::read(fds_[0].fd, &count, sizeof count);
  }
  for (std::size_t i = 0; i < polled_.size(); ++i) {
    const short ev = fds_[i + 1].revents;
    if (ev & POLLIN) {
      connections_.Read(polled_[i], notes_);
    } else if (ev & (POLLHUP | POLLERR | POLLNVAL)) {
      connections_.Disconnect(polled_[i], Clock::now());
    }
  }
  Notify();
}

void IoLoop::Notify() {
  if (notes_.empty()) return;
  table_.BeginCallbacks();
  for (const Note& n : notes_) {
    // An unregister that cleared `active` waits for the callbacks to end before returning.
    if (n.window->active.load()) {
      n.window->post(n.window->context, PM_WM_BUS_NOTIFY, n.code, static_cast<intptr_t>(n.handle));
    }
  }
  notes_.clear();
  table_.EndCallbacks();
}

}  // namespace pelmo
