// Bus set-up shared by the headless tools: loading with a clear error, registering on a chosen
// bus, the library's figures (the process's, or one window's).
#pragma once

#include <cstdint>
#include <string>

#include "pelmo.h"
#include "tools/tool_args.h"

namespace tools {

// Exit statuses of the tools.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Loads the bus library beside the program; on failure prints why on stderr.
bool load_bus_or_explain(const char* tool);

// Registers a window on the bus at `path` through the library's own entry point (the wrapper
// does not say whether the library accepted it): the library reads the bus from PELMO_BUS at
// each registration, so it is set to `path` first. Called on the one thread that touches the
// environment (the library's thread never reads it). On refusal prints why on stderr.
bool register_on_bus(const char* tool, pm_window& window, std::uint32_t value,
                     const std::string& path);

// The exit of a run that stops at its arguments: usage on stdout for --help (status 0), the bad
// item on stderr otherwise (status 2).
int finish_without_running(const char* tool, ParseStatus status, const std::string& error,
                           const char* usage);

// One pmGetInfo figure of the process; 0 while unbound or for a key the library does not know.
std::uint64_t bus_info(pm_info_key key);
// The same figure of one registered window alone (PM_INFO_FOR_WINDOW).
std::uint64_t window_info(pm_window& window, pm_info_key key);

// The library's PM_INFO_OFFLINE_REASON when it is a refusal (another user's bus or hub, a bad
// bus name), which no waiting mends; PM_OFFLINE_NONE otherwise, also while the bus may yet be
// reached. The process's, or one window's.
std::uint64_t bus_refusal();
std::uint64_t bus_refusal(pm_window& window);

// Prints why the bus at `path` refused this process on stderr when `refusal` is a refusal (a
// bus_refusal value); true then.
bool report_refusal(const char* tool, std::uint64_t refusal, const std::string& path);

// Prints the window's drop counters (and `local_drops` notifications the tool itself dropped for
// it) on stderr when any is non-zero, after `label` and ": " when there is a label:
//   "zelk_dump: can1: dropped: 0 unfetched blocks, 5 blocks at the hub, 0 posts"
void report_drops(const char* tool, const std::string& label, pm_window& window,
                  std::uint64_t local_drops);

}  // namespace tools
