/*
 * Tests NotificationFor, which turns a source event and a list of fix commands into an optional
 * desktop notification. Each table row builds an event through the Event helper and gives the
 * summary, body and urgency it expects, or a null summary when nothing should be shown. The
 * expected values show the event text split at its first "; " or " (" into summary and body, with
 * "To mend it: " and the fixes added on a new line, and critical urgency, only when the frames
 * stop.
 */
#include "tran/core/interface_advice.h"

#include <gtest/gtest.h>

namespace tran {
namespace {

// Builds an event for can0 at time 0, then sets state, up and text. The defaults are an
// error-active controller that is up, so only the cases that need something else pass it.
SourceEvent Event(SourceEvent::Kind kind, std::string text,
                  ControllerState state = ControllerState::kActive, bool up = true) {
  SourceEvent event = SourceEvent::Of(kind, 0, "can0");
  event.state = state;
  event.up = up;
  event.text = std::move(text);
  return event;
}

// The desktop hears of each change that stops or restarts the frames, with the change as the
// summary and, when the frames stop, the commands that mend it; of nothing else.
TEST(interface_advice, notifies_what_stops_or_restarts_the_frames) {
  using Kind = SourceEvent::Kind;
  // One fix command. The expected bodies of the bus-off, down and gone cases end with it after "To
  // mend it: ".
  const std::vector<std::string> fixes = {"sudo ip link set can0 down && sudo ip link set can0 up"};
  const struct {
    SourceEvent event;
    const char* summary;  // null: no notification
    const char* body;
    Urgency urgency;
  } cases[] = {
      {Event(Kind::kState, "can0 is bus-off; frames for CAN are dropped until it recovers",
             ControllerState::kBusOff),
       "can0 is bus-off",
       "frames for CAN are dropped until it recovers\nTo mend it: sudo ip link set can0 down && "
       "sudo ip link set can0 up",
       Urgency::kCritical},
      {Event(Kind::kState, "can0 is error-passive (tx errors 128, rx errors 0)",
             ControllerState::kPassive),
       "can0 is error-passive", "tx errors 128, rx errors 0", Urgency::kNormal},
      {Event(Kind::kState, "can0 is error-active again"), "can0 is error-active again", "",
       Urgency::kNormal},
      {Event(Kind::kDown, "can0 is down; waiting for it to come up"), "can0 is down",
       "waiting for it to come up\nTo mend it: sudo ip link set can0 down && sudo ip link set "
       "can0 up",
       Urgency::kCritical},
      {Event(Kind::kGone, "can0 has gone away; waiting for it to come back"), "can0 has gone away",
       "waiting for it to come back\nTo mend it: sudo ip link set can0 down && sudo ip link set "
       "can0 up",
       Urgency::kCritical},
      {Event(Kind::kBack, "can0 is back"), "can0 is back", "", Urgency::kNormal},
      {Event(Kind::kUp, "can0 is up again"), "can0 is up again", "", Urgency::kNormal},
      {Event(Kind::kState, "can0 is error-warning (tx errors 96, rx errors 0)",
             ControllerState::kWarning),
       nullptr, "", Urgency::kNormal},
      {Event(Kind::kRxLost, "12 frames lost in the receive queue of can0"), nullptr, "",
       Urgency::kNormal},
      {Event(Kind::kErrorFrame, ""), nullptr, "", Urgency::kNormal},
  };
  for (const auto& c : cases) {
    const auto notification = NotificationFor(c.event, fixes);
    // An assertion, not an expectation, so that a missing notification is never dereferenced
    // below. The event text names the failing row.
    ASSERT_EQ(notification.has_value(), c.summary != nullptr) << c.event.text;
    // A row with no notification has no fields to compare.
    if (!notification) continue;
    EXPECT_EQ(notification->summary, c.summary);
    EXPECT_EQ(notification->body, c.body);
    EXPECT_EQ(notification->urgency, c.urgency) << c.event.text;
  }
}

}  // namespace
}  // namespace tran
