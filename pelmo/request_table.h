// The requests for variables and strings that wait for the hub's reply, by request id.
//
// Plain data: the window table guards it with its mutex, so that a request is entered, sent
// and failed with its window's connection under the same lock.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

namespace pelmo {

struct Window;

struct Request {
  const Window* window;  // the window whose connection carries it
  bool done = false;
  bool ok = false;
  std::vector<std::uint8_t> payload;
};

class RequestTable {
 public:
  // Nonzero, increasing, wrapping past zero.
  std::uint32_t NextId();

  void Open(std::uint32_t id, const Window* via);
  bool Done(std::uint32_t id) { return requests_[id].done; }
  // Removes the request and returns it, answered or not.
  Request Take(std::uint32_t id);

  // The hub's reply to a waiting request; false when none waits under that id.
  bool Answer(std::uint32_t id, bool ok, std::span<const std::uint8_t> payload);
  // Fails the waiting requests carried by a window (its connection closed, or it left); false
  // when it carried none.
  bool FailFor(const Window* w);

 private:
  std::map<std::uint32_t, Request> requests_;
  std::uint32_t last_id_ = 0;
};

}  // namespace pelmo
