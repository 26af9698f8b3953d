// Whether a frame was received from the CAN bus or sent onto it: what a source says of each
// batch (can_source.h) and what a capture keeps of each frame (tran/capture/capture_entry.h).
#pragma once

#include <cstdint>

namespace tran {

enum class Direction : std::uint8_t { kUnknown, kReceived, kSent };

}  // namespace tran
