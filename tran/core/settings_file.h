// The settings file by bus. The lines before the first section are the default bus's ("bus");
// a line "[NAME]" starts the settings of bus NAME:
//   source = socketcan:can0          # the default bus
//   [can1]
//   source = socketcan:can1
//   log = /var/tmp/can1.log
//   [body]
//   replay = /var/tmp/body.log
// A companion applies only its own bus's lines. What two buses cannot share (a log file, a
// socketcand port) is refused when the file is read.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tran/core/settings.h"

namespace tran {

// A line that holds a setting: "key = value", "key value" or a bare "key".
struct SettingsLine {
  std::size_t number = 0;    // from 1
  std::string_view section;  // the bus it belongs to
  bool in_section = false;   // after a "[NAME]" line (the default bus's lines may be either)
  std::string_view key;
  std::optional<std::string_view> value;  // nullopt: a bare key
};

// The lines that hold settings, without blank lines and comments; the error names the line of
// the first bad section header.
std::optional<std::string> ReadSettingsLines(std::string_view text,
                                             std::vector<SettingsLine>& lines);

// The bus a companion serves and the section of the settings file that holds its settings.
struct ServedBus {
  std::string path;
  std::string section;
};

// --bus on the command line, else the settings file's own `bus` line (the default bus's), else
// $PELMO_BUS (pelmo_bus; null when unset), else the bus named "bus". A bus in the bus folder is
// served with the section of its name; the default bus, and a bus given by a path elsewhere,
// with the lines before the first section. The error names a bad bus name and where it is.
std::optional<ServedBus> ChooseServedBus(std::span<const std::string_view> args,
                                         std::string_view file_text, const char* pelmo_bus,
                                         std::string* error);

}  // namespace tran
