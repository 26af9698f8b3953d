// The code words of the bus, from the public header, and the rules every party applies to them.
//
//   0x20000412  a monitor's frames for the CAN bus: posted (bit 29), route 0x400, frames 0x12
//   0x10000412  the bridge's delivery of frames on the bus: delivered (bit 28), route, frames
//
// The hub routes by bits 8..15, the bridge takes posted frame blocks for CAN, and the monitor
// shows only accepted deliveries; each rule is written here once.
#pragma once

#include <cstdint>

#include "pelmo.h"

namespace pelmo {

inline constexpr std::uint32_t kKindMask = 0xFF;
inline constexpr std::uint32_t kRouteMask = 0xFF00;
inline constexpr std::uint32_t kKindFrames = PM_KIND_FRAMES;        // 0x12
inline constexpr std::uint32_t kCodeRoute = PM_CODE_ROUTE;          // bit 10
inline constexpr std::uint32_t kCodeDelivered = PM_CODE_DELIVERED;  // bit 28
inline constexpr std::uint32_t kCodePosted = PM_CODE_POSTED;        // bit 29
// What a monitor posts for data of `kind`: posted, on route 0x400.
constexpr std::uint32_t PostCode(std::uint32_t kind) {
  return kCodePosted | kCodeRoute | (kind & kKindMask);
}
inline constexpr std::uint32_t kMonitorPostCode = PostCode(kKindFrames);
inline constexpr std::uint32_t kBridgeDeliveryCode = kCodeDelivered | kCodeRoute | kKindFrames;

// A block for the CAN bridge alone: posted by a monitor and not yet a delivery.
constexpr bool IsForTheBridge(std::uint32_t code) {
  return (code & kCodePosted) != 0 && (code & kCodeDelivered) == 0;
}

// A posted block of frame records, which the bridge puts on CAN (whatever its route bits).
constexpr bool CarriesFramesForCan(std::uint32_t code) {
  return (code & (kCodePosted | kKindMask)) == (kCodePosted | kKindFrames);
}

// A delivery the monitor shows: route bit 10, delivered bit 28, kind frames.
constexpr bool IsAcceptedDelivery(std::uint32_t code) {
  return (code & kCodeRoute) != 0 && (code & kCodeDelivered) != 0 &&
         (code & kKindMask) == kKindFrames;
}

// Whether a client registered with `value` receives a block of `code`.
constexpr bool RoutesTo(std::uint32_t code, std::uint32_t value) {
  return (value & code & kRouteMask) != 0;
}

}  // namespace pelmo
