#include "pelmo/client_figures.h"

#include "pelmo.h"
#include "pelmo/block_store.h"
#include "pelmo/window_table.h"

namespace pelmo {

int ClientFigures::Read(std::uint32_t key, std::uint64_t* value, const BlockStore& store,
                        const WindowTable& windows) const {
  if (!value) return 0;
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
