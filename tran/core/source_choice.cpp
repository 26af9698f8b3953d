/*
 * Picks the source for a bus whose settings name none. A bus named after an existing CAN interface
 * serves that interface. The default bus serves the machine's only physical adapter, or else keeps
 * its source and records in source_note why.
 */
#include "tran/core/source_choice.h"

#include "tran/can/can_socket.h"

namespace tran {

namespace {

// "two", "three", ...: how many adapters, in words for a few.
std::string CountWord(std::size_t count) {
  static const char* const kWords[] = {"no",  "one",   "two",   "three", "four", "five",
                                       "six", "seven", "eight", "nine",  "ten"};
  // Words up to ten and digits beyond that: 2 gives "two", 12 gives "12".
  return count < std::size(kWords) ? kWords[count] : std::to_string(count);
}

}  // namespace

const CanInterface* TheOnlyAdapter(const std::vector<CanInterface>& interfaces) {
  const CanInterface* found = nullptr;
  for (const CanInterface& link : interfaces) {
    if (!link.Physical()) continue;
    // A second physical interface means there is no single adapter.
    if (found) return nullptr;
    found = &link;
  }
  return found;
}

void ChooseAdapter(TranSettings& settings, const std::vector<CanInterface>& interfaces) {
  // Set before any outcome, so the search counts as done even when no adapter is taken.
  settings.adapter_sought = true;
  if (const CanInterface* only = TheOnlyAdapter(interfaces)) {
    settings.source = SourceKind::kSocketcan;
    settings.iface = only->name;
    settings.source_note = "serving " + only->name + ", the only CAN interface";
    return;
  }
  std::vector<std::string> names;
  for (const CanInterface& link : interfaces) {
    if (link.Physical()) names.push_back(link.name);
  }
  if (names.empty()) {
    settings.source_note = "no CAN interface; serving the virtual bus";
    return;
  }
  std::string listed;
  for (const std::string& name : names) listed += (listed.empty() ? "" : ", ") + name;
  // This is reached only with two or more names, so names[1] exists; can0 and can1 give "two CAN
  // interfaces (can0, can1): ... PELMO_BUS=can1".
  settings.source_note = CountWord(names.size()) + " CAN interfaces (" + listed +
                         "): serving the virtual bus; name one in the settings, or open a "
                         "monitor per bus with PELMO_BUS=" +
                         names[1];
}

void ChooseUnnamedSource(TranSettings& settings, const std::string& bus_name) {
  if (settings.source_named) return;
  if (bus_name == pelmo::kDefaultBusName) {
    // A failed listing counts as no interfaces, which leads to the virtual-bus note.
    ChooseAdapter(settings, ListCanInterfaces().value_or(std::vector<CanInterface>{}));
    return;
  }
  // A bus name that is neither the default nor an existing interface leaves the settings as they
  // are.
  if (!IsCanInterface(bus_name)) return;
  settings.source = SourceKind::kSocketcan;
  settings.iface = bus_name;
}

}  // namespace tran
