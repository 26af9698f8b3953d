// Capture entries as candump -l lines, and back. Data frames are exactly AppendCandumpLine's
// lines; error and remote frames are written as can-utils' candump -e -l writes them:
//   "(1700000000.000100) can0 123#1122\n"                  data frame
//   "(1700000000.300000) can0 20000004#0004000000000000\n" error frame: CAN_ERR_FLAG | CAN_ERR_CRTL
//   "(1700000000.400000) can0 123#R\n"                     remote frame asking for no bytes
//   "(1700000000.400000) can0 00000123#R2\n"               extended, asking for two
// Bus events have no place in a candump log and are left out, and so is the direction
// (candump -l has none).
#pragma once

#include <string>
#include <string_view>

#include "tran/capture/capture_entry.h"
#include "tran/capture/capture_text.h"

namespace tran {

// Appends the entry's line; false (nothing appended) for an event.
bool AppendCandumpEntry(std::string& out, const CaptureEntry& entry);

// Reads a line (without its '\n') of ParseCandumpLine's forms, remote and error frames
// included, with python-can's direction ("(0.25) vcan0 123#11 R": received; "T": transmitted).
ParsedLine ParseCandumpEntry(std::string_view line, CaptureEntry& entry);

}  // namespace tran
