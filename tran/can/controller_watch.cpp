#include "tran/can/controller_watch.h"

#include "tran/base/report.h"
#include "tran/can/can_link.h"

namespace tran {

void ControllerWatch::OnErrorFrame(const can_frame& frame, SourceCounters& counters) {
  ++counters.rx_error;
  const ErrorFrame error = DecodeErrorFrame(frame);
  counters.errors.Add(error.kinds);
  if (error.kinds.no_ack) {
    no_ack_.Tell(true, [&](bool) {
      ReportError("no node acknowledges the frames sent on " + iface_ +
                  ": is another node on the bus, at the same bitrate?");
    });
  }
  if (error.state) Change(*error.state, error.counters);
}

void ControllerWatch::ReadFromKernel(int index, bool restarted) {
  if (index == 0) return;
  const auto info = QueryCanLink(index);
  if (info && info->state) {
    Change(*info->state, info->counters);
  } else if (restarted) {
    Change(ControllerState::kActive, std::nullopt);
  }
}

void ControllerWatch::Change(ControllerState state, std::optional<ErrorCounters> counters) {
  // A stopped controller is a down interface, reported as such.
  if (state == state_ || state == ControllerState::kStopped) return;
  state_ = state;
  std::string counts;
  if (counters) {
    counts = " (tx errors " + std::to_string(counters->tx) + ", rx errors " +
             std::to_string(counters->rx) + ")";
  }
  switch (state) {
    case ControllerState::kActive:
      ReportNotice(iface_ + " is error-active again");
      break;
    case ControllerState::kWarning:
    case ControllerState::kPassive:
      ReportWarning(iface_ + " is " + StateName(state) + counts);
      break;
    case ControllerState::kBusOff:
      ReportError(iface_ + " is bus-off; frames for CAN are dropped until it recovers");
      if (on_bus_off_) on_bus_off_();
      break;
    case ControllerState::kStopped:
      break;
  }
}

}  // namespace tran
