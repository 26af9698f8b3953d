// The parsers of the settings' values: each reads one option's value (never empty) into the
// settings, or returns the error that names the value. The table of options in
// option_table.h points at them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tran/core/settings.h"

namespace tran {

// 'text' in quotes, as error messages name a bad item.
std::string Quote(std::string_view text);

// A plain text setting, e.g. SetText<&TranSettings::log_path>.
template <std::string TranSettings::*kField>
std::optional<std::string> SetText(std::string_view value, TranSettings& settings) {
  settings.*kField = std::string(value);
  return std::nullopt;
}

// A bus name (the bus of that name in the bus folder) or a path (with a '/').
std::optional<std::string> ApplyBus(std::string_view value, TranSettings& settings);
// virtual, socketcan:IFACE or socketcand:HOST:PORT:CHANNEL.
std::optional<std::string> ApplySource(std::string_view value, TranSettings& settings);
// "29536", ":29536", "0.0.0.0:29536", "[::1]:29536", "localhost:29536" (as 127.0.0.1).
std::optional<std::string> ApplyListen(std::string_view value, TranSettings& settings);
// A log played as the CAN source.
std::optional<std::string> ApplyReplay(std::string_view value, TranSettings& settings);
std::optional<std::string> ApplySpeed(std::string_view value, TranSettings& settings);
// An interface name as logs write it: can1, vcan0.
std::optional<std::string> ApplyReplayInterface(std::string_view value, TranSettings& settings);
// Bytes, or with a suffix k or K (KiB), M (MiB) or G (GiB): "4096", "64k", "100M", "2G".
std::optional<std::string> ApplyLogMaxSize(std::string_view value, TranSettings& settings);
std::optional<std::string> ApplyLogKeep(std::string_view value, TranSettings& settings);
// candump, pcapng or asc (in any case).
std::optional<std::string> ApplyLogFormat(std::string_view value, TranSettings& settings);
// yes or no (also true, on, 1 and false, off, 0).
std::optional<std::string> ApplyLogErrors(std::string_view value, TranSettings& settings);
std::optional<std::string> ApplyGenerate(std::string_view value, TranSettings& settings);
std::optional<std::string> ApplyIdleExit(std::string_view value, TranSettings& settings);

}  // namespace tran
