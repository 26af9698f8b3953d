// `zelk_tran --list`: every CAN interface with its facts, its problems and the commands that
// mend them, as text for a person or as a JSON array for scripts.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tran/can/can_interfaces.h"

namespace tran {

// Which bus serves an interface: interface name -> bus path; an interface not in it is not served.
using BusOfInterface = std::map<std::string, std::string>;

std::string FormatCanListText(const std::vector<CanInterface>& interfaces,
                              const BusOfInterface& buses);
std::string FormatCanListJson(const std::vector<CanInterface>& interfaces,
                              const BusOfInterface& buses);

}  // namespace tran
