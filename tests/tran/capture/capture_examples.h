// The example captures every capture test shares: what the sources hand the log, on one bus
// and on two, with error frames and bus events; and what each format keeps of an entry.
#pragma once

#include <string>
#include <vector>

#include "tran/capture/capture_entry.h"

namespace tran::test {

struct ExampleCapture {
  std::string name;
  std::vector<CaptureEntry> entries;
};

// All of them; `for_tools` leaves out the one of frames with a length code above 8, which
// python-can and can-utils' asc2log read as lengths of CAN FD or not at all.
std::vector<ExampleCapture> ExampleCaptures(bool for_tools = false);

// The entry as a file of the format gives it back: candump -l has no direction, no length
// code above 8 and no events; ASC says Rx for an unknown direction and has none for an error
// frame. nullopt: not in the file.
std::optional<CaptureEntry> HeldBy(CaptureFormat format, const CaptureEntry& entry);
std::vector<CaptureEntry> HeldBy(CaptureFormat format, const std::vector<CaptureEntry>& entries);

// "1700000000.000100 can0 123 std rtr 2 1122 Rx" for failure messages.
std::string Show(const CaptureEntry& entry);
std::string Show(const std::vector<CaptureEntry>& entries);

}  // namespace tran::test
