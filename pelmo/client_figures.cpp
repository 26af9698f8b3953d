/*
 * Answers the info queries: Read fills one figure from the process-wide atomic counters, from the
 * block store's drop count, or from the window table. A key carrying PM_INFO_FOR_WINDOW is
 * answered for one window instead, whose address the caller passes in through *value, using a
 * single snapshot taken under the table's mutex. An unknown key, a null value, or an unregistered
 * window returns 0.
 */
#include "pelmo/client_figures.h"

#include "pelmo.h"
#include "pelmo/block_store.h"
#include "pelmo/window_table.h"

namespace pelmo {

namespace {

// PM_INFO_FOR_WINDOW | key: the figure of the window whose address *value holds.
int ReadForWindow(std::uint32_t key, std::uint64_t* value, const BlockStore& store,
                  const WindowTable& windows) {
  // The address is only used as a lookup key in FiguresOf. It is never dereferenced here.
  auto* window = reinterpret_cast<pm_window*>(static_cast<std::uintptr_t>(*value));
  const std::optional<WindowFigures> figures = windows.FiguresOf(window);
  // Not registered: 0 is returned and *value still holds the address.
  if (!figures) return 0;
  switch (key) {
    case PM_INFO_CONNECTED:
      *value = figures->connected ? 1 : 0;
      return 1;
    case PM_INFO_CLIENTS:
      *value = figures->clients;
      return 1;
    case PM_INFO_DROPPED_POSTS:
      *value = figures->dropped_posts;
      return 1;
    case PM_INFO_DROPPED_BLOCKS:
      *value = store.DroppedOf(figures->window);
      return 1;
    case PM_INFO_HUB_DROPS:
      *value = figures->hub_drops;
      return 1;
    case PM_INFO_QUEUED_POSTS:
      *value = figures->queued_posts;
      return 1;
    case PM_INFO_OFFLINE_REASON:
      *value = figures->offline;
      return 1;
    // PM_INFO_REGISTERED has no per-window figure and also lands here.
    default:
      return 0;
  }
}

}  // namespace

int ClientFigures::Read(std::uint32_t key, std::uint64_t* value, const BlockStore& store,
                        const WindowTable& windows) const {
  if (!value) return 0;
  // The bit is stripped first, so PM_INFO_FOR_WINDOW | PM_INFO_CLIENTS reaches the same case as
  // PM_INFO_CLIENTS.
  if ((key & PM_INFO_FOR_WINDOW) != 0) {
    return ReadForWindow(key & ~PM_INFO_FOR_WINDOW, value, store, windows);
  }
  switch (key) {
    case PM_INFO_CONNECTED:
      *value = connected.load() > 0 ? 1 : 0;
      return 1;
    case PM_INFO_CLIENTS:
      *value = clients.load();
      return 1;
    case PM_INFO_DROPPED_POSTS:
      *value = dropped_posts.load();
      return 1;
    case PM_INFO_DROPPED_BLOCKS:
      *value = store.Dropped();
      return 1;
    case PM_INFO_HUB_DROPS:
      *value = hub_drops.load();
      return 1;
    case PM_INFO_REGISTERED:
      *value = registered.load();
      return 1;
    case PM_INFO_QUEUED_POSTS:
      *value = queued_posts.load();
      return 1;
    case PM_INFO_OFFLINE_REASON:
      *value = windows.OfflineReason();
      return 1;
    default:
      return 0;
  }
}

}  // namespace pelmo
