// Handling of a bus notification, shared by the window and the headless tools.
#pragma once

#include <cstdint>

#include "frame/receive_log.h"

namespace bus {

// Runs the notification rules: nothing while paused or for a code that is not an accepted
// delivery (pelmo::IsAcceptedDelivery); otherwise fetches
// the block and shows each whole 16-byte record in order (a trailing part-record is ignored).
// Returns 0, as the window message does.
std::intptr_t OnBusNotify(bool paused, std::uintptr_t code, std::intptr_t handle,
                          frame::ReceiveLogState& state, frame::LogView& view);

}  // namespace bus
