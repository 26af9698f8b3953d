#include "tran/core/source_choice.h"

#include "tran/can/can_socket.h"

namespace tran {

void ChooseUnnamedSource(TranSettings& settings, const std::string& bus_name) {
  if (settings.source_named || bus_name == pelmo::kDefaultBusName) return;
  if (!IsCanInterface(bus_name)) return;
  settings.source = SourceKind::kSocketcan;
  settings.iface = bus_name;
}

}  // namespace tran
