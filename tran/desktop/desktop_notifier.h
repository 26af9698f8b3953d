// Desktop notifications on the session's D-Bus (org.freedesktop.Notifications), sent from the
// companion's event loop without blocking it: the bus connection's socket is one more watch of
// the loop, every call is asynchronous, and its answer is read when it comes.
//
// Without a session bus, or with one that has no notification service, it is silent and costs
// nothing: no message, no retries, no watch or timer left on the loop. A bus that goes away
// later is dropped quietly. Runs on the loop's thread only (as the loop's callbacks do).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "loop/event_loop.h"
#include "loop/timer.h"

struct sd_bus;

namespace tran {

// The urgency hint of the notification: critical for a bus that stops its frames (bus-off,
// down, gone), normal for one that takes them up again.
enum class Urgency : std::uint8_t { kLow = 0, kNormal = 1, kCritical = 2 };

class DesktopNotifier {
 public:
  // The application and the icon shown: the companion, with the monitor's desktop entry.
  static constexpr const char* kAppName = "zelk_tran";
  static constexpr const char* kDesktopEntry = "zelk_test";

  // Connects to the session bus ($DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus); the
  // connection itself is made on the loop. Create it after the process has detached.
  explicit DesktopNotifier(zelk::EventLoop& loop);
  ~DesktopNotifier();
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  // Shows `summary` and `body` (plain text). A notification for the same `key` (an interface
  // name) replaces the one shown before, once the service has said which that was.
  void Notify(const std::string& key, const std::string& summary, const std::string& body,
              Urgency urgency);

  bool Connected() const { return bus_ != nullptr; }
  // Calls sent and not yet answered.
  std::size_t PendingCalls() const { return pending_.size(); }

 private:
  struct Callbacks;  // sd-bus's callbacks, where its types are known
  friend struct Callbacks;
  void Process();  // handles what the bus has for us, then waits for the next event
  void Rearm();
  void Drop();

  zelk::EventLoop& loop_;
  sd_bus* bus_ = nullptr;
  int fd_ = -1;
  zelk::Timer timer_{loop_, [this] { Process(); }};  // at sd-bus's own time-out
  std::map<std::string, std::uint32_t> shown_;       // key -> the service's notification id
  std::map<std::uint64_t, std::string> pending_;     // cookie of a call -> its key
};

}  // namespace tran
