// The bus's variables and strings (pmGet/SetPublicVar, pmGet/SetStr): requests to the hub over
// a connected window's connection, each answered within the request timeout or failed (0).
#include <algorithm>
#include <cstring>
#include <string_view>

#include "contract/protocol.h"
#include "pelmo/bus_client.h"

namespace pelmo {

namespace {

bool ValidName(const char* name) {
  if (!name) return false;
  // strnlen reads at most PM_MAX_NAME + 1 bytes, so an overlong name stops there and fails the
  // range check.
  const std::size_t n = ::strnlen(name, PM_MAX_NAME + 1);
  return n >= 1 && n <= PM_MAX_NAME;
}

}  // namespace

int ClientGetVar(const char* name, std::int32_t* value) {
  if (!ValidName(name) || !value) return 0;
  const std::uint32_t id = ClientNextRequestId();
  const auto reply = ClientCall(EncodeMessage(MsgType::kGetVar, id, 0, AsBytes(name)), id);
  // A reply whose size is not exactly four bytes counts as failure and leaves *value untouched.
  if (!reply || reply->size() != sizeof(std::int32_t)) return 0;
  std::memcpy(value, reply->data(), sizeof(std::int32_t));
  return 1;
}

int ClientSetVar(const char* name, std::int32_t value) {
  if (!ValidName(name)) return 0;
  const std::uint32_t id = ClientNextRequestId();
  return ClientCall(
             EncodeMessage(MsgType::kSetVar, id, static_cast<std::uint32_t>(value), AsBytes(name)),
             id)
             ? 1
             : 0;
}

int ClientGetStr(const char* name, char* buffer, std::uint32_t buffer_size) {
  // A null buffer is accepted only with size 0, which asks for the length alone.
  if (!ValidName(name) || (!buffer && buffer_size > 0)) return 0;
  const std::uint32_t id = ClientNextRequestId();
  const auto reply = ClientCall(EncodeMessage(MsgType::kGetStr, id, 0, AsBytes(name)), id);
  if (!reply) return 0;
  const std::size_t n = reply->size();
  if (buffer_size > 0) {
    // At most buffer_size - 1 bytes are copied so the terminator fits. For example, a 10-byte
    // string into a 4-byte buffer copies 3 bytes and returns 11.
    const std::size_t copied = std::min<std::size_t>(n, buffer_size - 1);
    if (copied > 0) std::memcpy(buffer, reply->data(), copied);
    buffer[copied] = '\0';
  }
  // The full length plus the terminator is returned even when truncated, so the caller can size a
  // buffer and ask again.
  return static_cast<int>(n + 1);
}

int ClientSetStr(const char* name, const char* value) {
  if (!ValidName(name) || !value) return 0;
  const std::size_t n = ::strnlen(value, PM_MAX_STR + 1);
  if (n > PM_MAX_STR) return 0;
  const std::uint32_t id = ClientNextRequestId();
  const std::string_view key(name);
  // The name's length goes in the header's second number, and name and value follow it in the
  // payload.
  return ClientCall(EncodeMessage(MsgType::kSetStr, id, static_cast<std::uint32_t>(key.size()), key,
                                  std::string_view(value, n)),
                    id)
             ? 1
             : 0;
}

}  // namespace pelmo
