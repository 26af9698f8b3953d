/*
 * Shared helpers of the tools: loading the bus library, registering a window on a chosen bus,
 * reading pmGetInfo figures and printing refusals and drop counters on stderr. Registration works
 * through the process environment, because PELMO_BUS must hold the bus path at the moment
 * pmRegister runs. bus_info and window_info feed bus_refusal, whose value report_refusal turns
 * into a message.
 */
#include "tools/tool_bus.h"

#include <stdlib.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "bus/bus_binding.h"

namespace tools {

namespace {

// Reasons from PM_OFFLINE_NOT_PERMITTED upward count as refusals; any lower reason becomes
// PM_OFFLINE_NONE.
std::uint64_t as_refusal(std::uint64_t reason) {
  return reason >= PM_OFFLINE_NOT_PERMITTED ? reason : std::uint64_t{PM_OFFLINE_NONE};
}

}  // namespace

bool load_bus_or_explain(const char* tool) {
  if (bus::LoadBus()) return true;
  std::fprintf(stderr, "%s: cannot load the bus library %s: %s\n", tool, bus::kBusLibraryName,
               bus::LoadError().c_str());
  return false;
}

bool register_on_bus(const char* tool, pm_window& window, std::uint32_t value,
                     const std::string& path) {
  // Overwrite is on, so with several buses each registration gets its own path; this must come
  // before do_register.
  if (::setenv("PELMO_BUS", path.c_str(), 1) != 0) {
    std::fprintf(stderr, "%s: cannot set PELMO_BUS: %s\n", tool, std::strerror(errno));
    return false;
  }
  const pmRegister_fn do_register = bus::Binding().pmRegister;
  // A null entry point, as when nothing is bound, gets the same refusal message as a library that
  // returned 0.
  if (do_register != nullptr && do_register(&window, value, tool) != 0) return true;
  std::fprintf(stderr, "%s: the bus library refused the registration\n", tool);
  return false;
}

int finish_without_running(const char* tool, ParseStatus status, const std::string& error,
                           const char* usage) {
  if (status == ParseStatus::kHelp) {
    std::fputs(usage, stdout);
    return kExitOk;
  }
  std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", tool, error.c_str(), tool);
  return kExitUsage;
}

std::uint64_t bus_info(pm_info_key key) {
  const pmGetInfo_fn get_info = bus::Binding().pmGetInfo;
  std::uint64_t value = 0;
  // A zero return from pmGetInfo means no figure, so 0 is returned.
  if (get_info == nullptr || get_info(key, &value) == 0) return 0;
  return value;
}

std::uint64_t window_info(pm_window& window, pm_info_key key) {
  const pmGetInfo_fn get_info = bus::Binding().pmGetInfo;
  // The window's address goes in through `value`, keyed with PM_INFO_FOR_WINDOW, and the call
  // overwrites it with that window's figure.
  auto value = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&window));
  if (get_info == nullptr || get_info(PM_INFO_FOR_WINDOW | key, &value) == 0) return 0;
  return value;
}

std::uint64_t bus_refusal() { return as_refusal(bus_info(PM_INFO_OFFLINE_REASON)); }

std::uint64_t bus_refusal(pm_window& window) {
  return as_refusal(window_info(window, PM_INFO_OFFLINE_REASON));
}

bool report_refusal(const char* tool, std::uint64_t refusal, const std::string& path) {
  const char* why = nullptr;
  switch (refusal) {
    case PM_OFFLINE_NOT_PERMITTED:
      why = "permission denied (it belongs to another user)";
      break;
    case PM_OFFLINE_HUB_OF_OTHER_USER:
      why = "its hub runs as another user and is not trusted";
      break;
    case PM_OFFLINE_REFUSED_BY_HUB:
      why = "its hub refused this user (it serves another user)";
      break;
    case PM_OFFLINE_BAD_BUS_NAME:
      why = "PELMO_BUS held a bad bus name when the window registered";
      break;
    // PM_OFFLINE_NONE and any other reason print nothing, so a bus_refusal value can be passed
    // unchecked.
    default:
      return false;
  }
  std::fprintf(stderr, "%s: cannot use the bus at %s: %s\n", tool, path.c_str(), why);
  return true;
}

void report_drops(const char* tool, const std::string& label, pm_window& window,
                  std::uint64_t local_drops) {
  const std::uint64_t backlog = window_info(window, PM_INFO_DROPPED_BLOCKS);
  const std::uint64_t hub = window_info(window, PM_INFO_HUB_DROPS);
  const std::uint64_t posts = window_info(window, PM_INFO_DROPPED_POSTS);
  // Nothing is printed when all four counts are zero, including the tool's own local_drops.
  if (backlog == 0 && hub == 0 && posts == 0 && local_drops == 0) return;
  std::fprintf(stderr, "%s: ", tool);
  if (!label.empty()) std::fprintf(stderr, "%s: ", label.c_str());
  std::fprintf(stderr,
               "dropped: %" PRIu64 " unfetched blocks, %" PRIu64 " blocks at the hub, %" PRIu64
               " posts",
               backlog, hub, posts);
  if (local_drops != 0) std::fprintf(stderr, ", %" PRIu64 " notifications", local_drops);
  std::fputc('\n', stderr);
}

}  // namespace tools
