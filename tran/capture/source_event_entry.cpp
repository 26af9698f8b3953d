/*
 * Turns a CAN source's event into a capture entry. An error frame becomes a received frame entry
 * whose data is clipped at CAN_MAX_DLEN. Any other event becomes an event entry with the source's
 * text, or with words built from its kind when that text is empty. The controller state is
 * attached only for a state change.
 */
#include "tran/capture/source_event_entry.h"

#include <algorithm>
#include <span>

namespace tran {

namespace {

// The words for an event a source gave no text for.
std::string DefaultText(const SourceEvent& event) {
  const std::string iface(event.iface);
  switch (event.kind) {
    case SourceEvent::Kind::kState:
      return iface + " is " + StateName(event.state);
    case SourceEvent::Kind::kDown:
      return iface + " is down";
    case SourceEvent::Kind::kUp:
      return iface + " is up";
    case SourceEvent::Kind::kGone:
      return iface + " has gone away";
    case SourceEvent::Kind::kBack:
      return iface + (event.up ? " is back" : " is back, but down");
    case SourceEvent::Kind::kRxLost:
      return std::to_string(event.count) + " frames lost in the receive queue of " + iface;
    case SourceEvent::Kind::kErrorFrame:
      break;
  }
  return iface + ": error frame";
}

}  // namespace

CaptureEntry EntryOfSourceEvent(const SourceEvent& event) {
  if (event.kind == SourceEvent::Kind::kErrorFrame) {
    // A len beyond CAN_MAX_DLEN is clipped: a len of 12 gives 8 bytes.
    const std::size_t length = std::min<std::size_t>(event.frame.len, CAN_MAX_DLEN);
    return MakeFrameEntry(event.time, event.iface, event.frame.can_id,
                          std::span(event.frame.data, length), Direction::kReceived);
  }
  std::optional<ControllerState> state;
  if (event.kind == SourceEvent::Kind::kState) state = event.state;
  return MakeEventEntry(event.time, event.iface,
                        event.text.empty() ? DefaultText(event) : event.text, state);
}

}  // namespace tran
