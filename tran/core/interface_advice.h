// What the companion tells about the CAN interface it serves, beyond its own reports: the exact
// command that mends what is wrong with it (down, no bitrate, bus-off with no automatic
// restart), said once per problem in the words of `zelk_tran --list` and shown by --status; and,
// as a desktop notification, each change that stops or restarts its frames:
//   "can0 is bus-off" / "frames for CAN are dropped until it recovers"     (critical)
//   "can0 is error-active again"                                            (normal)
// Changes that leave the frames flowing (error-warning), error frames and lost frames are no
// notification.
//
// Threads: the event loop thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "loop/event_loop.h"
#include "tran/base/say_once.h"
#include "tran/can/can_source.h"
#include "tran/desktop/desktop_notifier.h"

namespace tran {

struct Notification {
  std::string summary;
  std::string body;
  Urgency urgency = Urgency::kNormal;
};

// The notification an event makes, with the mending commands in force; nullopt for none.
std::optional<Notification> NotificationFor(const SourceEvent& event,
                                            const std::vector<std::string>& fixes);

class InterfaceAdvice {
 public:
  explicit InterfaceAdvice(zelk::EventLoop& loop) : loop_(loop) {}

  // What is served now: its SocketCAN interface (empty for other sources) and whether its
  // changes go to the desktop. Looks at the interface at once.
  void Serve(const std::string& iface, bool notify);
  // An event of the served source: a notification when it makes one, then a new look.
  void OnEvent(const SourceEvent& event);
  // Looks at the interface again: a problem that is new is said. Every change of the link and
  // of the controller is an event, so a look at each (and at Serve) finds each problem.
  void Check();
  // The mending commands of the interface's problems now, for the status.
  const std::vector<std::string>& Fixes() const { return fixes_; }

 private:
  zelk::EventLoop& loop_;
  std::unique_ptr<DesktopNotifier> notifier_;  // made at the first notification
  std::string iface_;
  bool notify_ = true;
  std::vector<std::string> fixes_;
  SayOnce<std::string> said_;  // the problems last said, as one text
};

}  // namespace tran
