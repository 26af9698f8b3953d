// One registered window as the library keeps it: what pmRegister gave, its outgoing queue and
// its connection to the hub, each part marked with the thread that may touch it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "pelmo.h"

namespace pelmo {

using Clock = std::chrono::steady_clock;

// The first wait before reconnecting a window; it doubles up to kMaxBackoff.
inline constexpr std::chrono::milliseconds kFirstBackoff{20};
inline constexpr std::chrono::milliseconds kMaxBackoff{500};

// One message waiting to be written to a window's socket.
struct Outgoing {
  std::vector<std::uint8_t> bytes;
  bool is_post;  // posts survive a reconnect; registrations and requests do not
};

struct Window {
  pm_window* key = nullptr;
  pm_post_fn post = nullptr;
  void* context = nullptr;
  std::uint32_t value = 0;
  std::string name;
  std::string path;                // empty for a bad bus name: the window then never connects
  std::atomic<bool> active{true};  // cleared by unregister; no post call once it is false
  std::atomic<std::uint32_t> offline{PM_OFFLINE_CONNECTING};  // written by the I/O thread
  // This window's share of the process's figures (PM_INFO_FOR_WINDOW), written by the I/O thread.
  std::atomic<std::uint64_t> clients{0};
  std::atomic<std::uint64_t> hub_drops{0};

  // Guarded by the window table's mutex.
  bool connected = false;
  std::deque<Outgoing> out;
  std::size_t queued_posts = 0;  // posts in `out` plus those taken out and not yet written
  std::uint64_t dropped_posts = 0;
  // I/O thread only.
  int fd = -1;
  Clock::time_point next_attempt{};
  std::chrono::milliseconds backoff = kFirstBackoff;
  std::uint32_t hub_dropped_seen = 0;
};
using WindowPtr = std::shared_ptr<Window>;

}  // namespace pelmo
