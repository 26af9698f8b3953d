/*
 * Checks the predicates that sort 32-bit bus codes, using literal codes and the two named
 * constants.
 */
#include "contract/bus_codes.h"

#include <gtest/gtest.h>

namespace pelmo {
namespace {

// Accepted rows all hold 0x10000000 and 0x400 with low byte 0x12. 0xFFFFFB12 fails because 0xB00
// lacks 0x400, while the extra bits of 0x30000412 do no harm.
TEST(bus_codes, a_monitor_accepts_only_codes_with_route_and_delivery_bits_and_frame_kind) {
  const struct {
    std::uint32_t code;
    bool accepted;
  } cases[] = {
      {0x10000412, true},  {0x30000412, true},  {0xFFFFFF12, true},  {0x1000FC12, true},
      {0x10000012, false}, {0x00000412, false}, {0x20000412, false}, {0x10000413, false},
      {0x10000402, false}, {0xEFFFFFFF, false}, {0xFFFFFB12, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsAcceptedDelivery(c.code), c.accepted) << std::hex << c.code;
}

// What the hub keeps for the bridge alone, and what the bridge puts on CAN.
TEST(bus_codes, a_post_for_the_bridge_is_posted_and_not_delivered_and_carries_frames_for_can) {
  // For the bridge means 0x20000000 set and 0x10000000 clear, whatever the kind. Frames for CAN
  // means 0x20000000 with kind 0x12, delivered or not.
  const struct {
    std::uint32_t code;
    bool for_the_bridge;
    bool frames_for_can;
  } cases[] = {
      {0x20000412, true, true},   {0x20000012, true, true},   {0x2000FF12, true, true},
      {0x30000412, false, true},  {0x10000412, false, false}, {0x20000413, true, false},
      {0x00000412, false, false}, {0xDFFFFFFF, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsForTheBridge(c.code), c.for_the_bridge) << std::hex << c.code;
    EXPECT_EQ(CarriesFramesForCan(c.code), c.frames_for_can) << std::hex << c.code;
  }
  EXPECT_EQ(kMonitorPostCode, 0x20000412u);
  EXPECT_EQ(kBridgeDeliveryCode, 0x10000412u);
}

}  // namespace
}  // namespace pelmo
