// What happens to a CAN source's medium (SourceEvent, tran/can/can_source.h) as a capture holds
// it: an error frame as the SocketCAN error frame the driver sent, anything else as a bus event
// with the text that was said and, for a change of the controller's state, the new state.
//
//   kErrorFrame  frame  can0 Rx  id CAN_ERR_FLAG | CAN_ERR_CRTL, 8 bytes 00 20 00 00 00 00 80 00
//   kState       event  can0     "can0 is error-passive (tx errors 128, rx errors 0)", passive
//   kDown        event  can0     "can0 is down; waiting for it to come up"
//   kRxLost      event  can0     "12 frames lost in the receive queue of can0"
#pragma once

#include "tran/can/can_source.h"
#include "tran/capture/capture_entry.h"

namespace tran {

CaptureEntry EntryOfSourceEvent(const SourceEvent& event);

}  // namespace tran
