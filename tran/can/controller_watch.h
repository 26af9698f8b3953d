// A CAN controller's state as the SocketCAN source follows it: from the error frames the driver
// sends and from netlink at start and when the link comes back. Each change is said once, with
// the error counters when the driver gives them:
//   "can0 is error-passive (tx errors 128, rx errors 0)"
//   "can0 is bus-off; frames for CAN are dropped until it recovers"
//   "can0 is error-active again"
//
// Threads: the event loop thread only.
#pragma once

#include <linux/can.h>

#include <functional>
#include <optional>
#include <string>

#include "tran/base/say_once.h"
#include "tran/can/can_errors.h"
#include "tran/can/can_source.h"

namespace tran {

class ControllerWatch {
 public:
  // on_event gets each error frame and each change of state (kErrorFrame, kState), after the
  // change was said.
  ControllerWatch(std::string iface, CanSource::EventFn on_event)
      : iface_(std::move(iface)), on_event_(std::move(on_event)) {}

  // An error frame received at `time`: counted by kind; a missing acknowledgement is said once.
  void OnErrorFrame(const can_frame& frame, FrameTime time, SourceCounters& counters);
  // The state as the kernel has it for interface `index`. An interface without one (vcan) has
  // none; after a restart (the link came up again) it is then taken as error-active.
  void ReadFromKernel(int index, bool restarted);

  ControllerState State() const { return state_; }

 private:
  void Change(ControllerState state, std::optional<ErrorCounters> counters, FrameTime time);

  std::string iface_;
  CanSource::EventFn on_event_;
  ControllerState state_ = ControllerState::kActive;
  SayOnce<bool> no_ack_;
};

}  // namespace tran
