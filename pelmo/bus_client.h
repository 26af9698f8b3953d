// The process-wide client side of the bus behind the nine entry points.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "pelmo.h"

namespace pelmo {

int ClientRegister(pm_window* window, std::uint32_t value, const char* name);
int ClientUnregister(pm_window* window);
int ClientPost(pm_window* window, std::uint32_t code, const void* data, std::uint32_t length);
const void* ClientFetch(std::uint32_t handle, std::uint32_t* byte_count);
int ClientGetVar(const char* name, std::int32_t* value);
int ClientSetVar(const char* name, std::int32_t value);
int ClientGetStr(const char* name, char* buffer, std::uint32_t buffer_size);
int ClientSetStr(const char* name, const char* value);
int ClientGetInfo(std::uint32_t key, std::uint64_t* value);

// For the requests of the four variable and string entry points: a fresh request id, and one
// request (its id in it) over a connected window's connection. The reply's payload, or nullopt
// when no window is connected, when called from inside a post function, when no reply came in
// time, or when the hub answered "not found" / "not stored".
std::uint32_t ClientNextRequestId();
std::optional<std::vector<std::uint8_t>> ClientCall(std::vector<std::uint8_t> message,
                                                    std::uint32_t id);

}  // namespace pelmo
