// What a bus serves when its settings name no source (neither a source nor a replay):
// - a bus named after a CAN interface that exists serves that interface, so that
//   `PELMO_BUS=can1 zelk_test` shows can1 with no settings at all;
// - the default bus serves the one CAN adapter of the machine when there is exactly one (virtual
//   interfaces do not count), else the virtual bus, and says which and why, once:
//     "serving can0, the only CAN interface"
//     "no CAN interface; serving the virtual bus"
//     "two CAN interfaces (can0, can1): serving the virtual bus; name one in the settings, or
//      open a monitor per bus with PELMO_BUS=can1"
// - any other bus serves the virtual bus.
#pragma once

#include <string>
#include <vector>

#include "tran/can/can_interfaces.h"
#include "tran/core/settings.h"

namespace tran {

// bus_name: the bus's name in the bus folder ("bus" for the default bus and for a bus given by
// a path elsewhere).
void ChooseUnnamedSource(TranSettings& settings, const std::string& bus_name);

// The default bus's choice among the machine's interfaces (exposed for tests).
void ChooseAdapter(TranSettings& settings, const std::vector<CanInterface>& interfaces);

// The one adapter among the interfaces, if there is exactly one.
const CanInterface* TheOnlyAdapter(const std::vector<CanInterface>& interfaces);

}  // namespace tran
