// What a bus serves when its settings name no source (neither a source nor a replay): a bus
// named after a CAN interface that exists serves that interface, so that `PELMO_BUS=can1
// zelk_test` shows can1 with no settings at all; any other bus the virtual bus.
#pragma once

#include <string>

#include "tran/core/settings.h"

namespace tran {

// bus_name: the bus's name in the bus folder ("bus" for the default bus and for a bus given by
// a path elsewhere).
void ChooseUnnamedSource(TranSettings& settings, const std::string& bus_name);

}  // namespace tran
