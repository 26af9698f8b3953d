// A Hub for tests that want a live hub beside them: it is served on an EventLoop that a thread
// of its own runs, and the test reaches it from its own thread. Every call is run on the loop
// thread and waited for, except Deliver, which is queued there in order (as a host delivers
// without waiting): any later call sees it routed. The post observer runs on the loop thread,
// so what it records is guarded.
//
// Threads: the loop thread, started on construction and joined on destruction (which stops
// the hub first); the test's thread makes every call.
#pragma once

#include <cstdint>
#include <future>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "hub/hub.h"
#include "loop/event_loop.h"

namespace pelmo::testing {

class HubOnLoopThread {
 public:
  explicit HubOnLoopThread(HubOptions options = {})
      : hub_(std::move(options)), thread_([this] { loop_.Run(); }) {}
  ~HubOnLoopThread() {
    loop_.Post([this] {
      hub_.Stop();
      loop_.Quit();
    });
    thread_.join();
  }
  HubOnLoopThread(const HubOnLoopThread&) = delete;
  HubOnLoopThread& operator=(const HubOnLoopThread&) = delete;

  // Before Start().
  void SetPostObserver(Hub::PostObserver observer) {
    OnLoop([&] { hub_.SetPostObserver(std::move(observer)); });
  }

  HubStart Start(std::string* error = nullptr) {
    return OnLoop([&] { return hub_.Start(loop_, error); });
  }
  void Stop() {
    OnLoop([&] { hub_.Stop(); });
  }

  void Deliver(std::uint32_t code, std::span<const std::uint8_t> block) {
    loop_.Post([this, code, copy = std::vector<std::uint8_t>(block.begin(), block.end())] {
      hub_.Deliver(code, copy);
    });
  }
  void PausePosters(std::uint32_t reason) {
    OnLoop([&] { hub_.PausePosters(reason); });
  }
  void ResumePosters(std::uint32_t reason) {
    OnLoop([&] { hub_.ResumePosters(reason); });
  }

  HubStats Stats() const {
    return OnLoop([&] { return hub_.Stats(); });
  }
  std::size_t LargestClientBacklog() const {
    return OnLoop([&] { return hub_.LargestClientBacklog(); });
  }
  const std::string& Path() const { return hub_.Path(); }  // fixed from construction on

  // Runs `f` on the loop thread and returns what it returns.
  template <typename F>
  auto OnLoop(F f) const -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    loop_.Post([&task] { task(); });
    return result.get();
  }

 private:
  mutable zelk::EventLoop loop_;  // Post() is what const calls use
  Hub hub_;                       // stopped on the loop thread before the loop goes
  std::thread thread_;            // last: it runs loop_
};

}  // namespace pelmo::testing
