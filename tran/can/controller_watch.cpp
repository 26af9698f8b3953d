/*
 * Turns the driver's error frames and the kernel's netlink state into controller-state changes for
 * the SocketCAN source. OnErrorFrame counts and forwards each error frame, then hands any state it
 * carries to Change; ReadFromKernel does the same from QueryCanLink. Change keeps the last state
 * and reports only real changes.
 */
#include "tran/can/controller_watch.h"

#include "tran/base/report.h"
#include "tran/can/can_link.h"

namespace tran {

void ControllerWatch::OnErrorFrame(const can_frame& frame, FrameTime time,
                                   SourceCounters& counters) {
  ++counters.rx_error;
  // The raw frame goes out first, so it precedes any state event it causes.
  SourceEvent event = SourceEvent::Of(SourceEvent::Kind::kErrorFrame, time, iface_);
  event.frame = frame;
  on_event_(event);
  const ErrorFrame error = DecodeErrorFrame(frame);
  counters.errors.Add(error.kinds);
  if (error.kinds.no_ack) {
    no_ack_.Tell(true, [&](bool) {
      ReportError("no node acknowledges the frames sent on " + iface_ +
                  ": is another node on the bus, at the same bitrate?");
    });
  }
  if (error.state) Change(*error.state, error.counters, time);
}

void ControllerWatch::ReadFromKernel(int index, bool restarted) {
  // Index 0 names no interface, so there is nothing to ask the kernel.
  if (index == 0) return;
  const auto info = QueryCanLink(index);
  if (info && info->state) {
    Change(*info->state, info->counters, FrameTimeNow());
  } else if (restarted) {
    Change(ControllerState::kActive, std::nullopt, FrameTimeNow());
  }
}

void ControllerWatch::Change(ControllerState state, std::optional<ErrorCounters> counters,
                             FrameTime time) {
  // A stopped controller is a down interface, reported as such.
  if (state == state_ || state == ControllerState::kStopped) return;
  // Set before on_event_ runs, so a handler calling State() sees the new state.
  state_ = state;
  SourceEvent event = SourceEvent::Of(SourceEvent::Kind::kState, time, iface_);
  event.state = state;
  event.counters = counters;
  // Only warning and passive texts carry counts, e.g. tx 128 and rx 0 give " (tx errors 128, rx
  // errors 0)".
  std::string counts;
  if (counters) {
    counts = " (tx errors " + std::to_string(counters->tx) + ", rx errors " +
             std::to_string(counters->rx) + ")";
  }
  if (state == ControllerState::kActive) {
    event.text = iface_ + " is error-active again";
    ReportNotice(event.text);
  } else if (state == ControllerState::kBusOff) {
    event.text = iface_ + " is bus-off; frames for CAN are dropped until it recovers";
    ReportError(event.text);
  } else {
    event.text = iface_ + " is " + StateName(state) + counts;
    ReportWarning(event.text);
  }
  on_event_(event);
}

}  // namespace tran
