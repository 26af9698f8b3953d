/*
 * Holds each waiting request by id. The window table opens one per call under its mutex, the I/O
 * thread answers or fails it, and the caller takes it out once done or timed out.
 */
#include "pelmo/request_table.h"

#include <utility>

namespace pelmo {

std::uint32_t RequestTable::NextId() {
  // After 0xFFFFFFFF the counter wraps to 0, which is skipped, so 0 never names a request.
  if (++last_id_ == 0) ++last_id_;
  return last_id_;
}

void RequestTable::Open(std::uint32_t id, const Window* via) {
  requests_[id] = Request{via, false, false, {}};
}

Request RequestTable::Take(std::uint32_t id) {
  Request result = std::move(requests_[id]);
  requests_.erase(id);
  return result;
}

bool RequestTable::Answer(std::uint32_t id, bool ok, std::span<const std::uint8_t> payload) {
  const auto it = requests_.find(id);
  // A late or repeated reply finds nothing waiting and is ignored.
  if (it == requests_.end() || it->second.done) return false;
  it->second.done = true;
  it->second.ok = ok;
  it->second.payload.assign(payload.begin(), payload.end());
  return true;
}

bool RequestTable::FailFor(const Window* w) {
  bool any = false;
  for (auto& [id, r] : requests_) {
    if (r.window == w && !r.done) {
      r.done = true;
      r.ok = false;
      any = true;
    }
  }
  return any;
}

}  // namespace pelmo
