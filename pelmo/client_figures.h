// The figures pmGetInfo reports: counters written by whichever thread sees the event, read
// without a lock.
#pragma once

#include <atomic>
#include <cstdint>

namespace pelmo {

class BlockStore;
class WindowTable;

struct ClientFigures {
  std::atomic<std::uint64_t> connected{0};  // windows with an open connection
  std::atomic<std::uint64_t> clients{0};    // as the hub last said
  std::atomic<std::uint64_t> dropped_posts{0};
  std::atomic<std::uint64_t> queued_posts{0};  // sum of the windows' queued_posts
  std::atomic<std::uint64_t> hub_drops{0};
  std::atomic<std::uint64_t> registered{0};

  // One PM_INFO_* figure into value; 0 for an unknown key or a null value. Only the offline
  // reason looks at the windows (under the table's mutex); the rest are counters. With
  // PM_INFO_FOR_WINDOW, the figure of the window whose address *value holds.
  int Read(std::uint32_t key, std::uint64_t* value, const BlockStore& store,
           const WindowTable& windows) const;
};

}  // namespace pelmo
