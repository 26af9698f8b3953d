// What the capture readers' fuzzers share: the input's layout, feeding a reader in chunks
// through a small buffer, and the checks of the entries it gives.
//
// Input: one byte for the chunk size (1 + byte), one for the buffer (64 << byte % 6 bytes),
// then the file (after `prefix` where it does not start with it, so that the reader takes
// it for the fuzzer's format).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_reader.h"
#include "tran/capture/capture_convert.h"

namespace fuzz {

inline void CheckEntry(const char* fuzzer, const tran::CaptureEntry& e) {
  if (e.iface.empty() || e.iface.size() > 64) Fail(fuzzer, "interface name length");
  for (const char c : e.iface) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F) Fail(fuzzer, "blank in a name");
  }
  if (!e.IsFrame()) {
    for (const char c : e.text) {
      if (static_cast<unsigned char>(c) < ' ' || c == 0x7F) Fail(fuzzer, "event text");
    }
    return;
  }
  if (e.len > CAN_MAX_DLEN) Fail(fuzzer, "length");
  for (std::size_t i = e.IsRemote() ? 0 : e.len; i < CAN_MAX_DLEN; ++i) {
    if (e.data[i] != 0) Fail(fuzzer, "a byte past the length");
  }
  if (e.len8_dlc != 0 && (e.len8_dlc < 9 || e.len8_dlc > 15 || e.len != CAN_MAX_DLEN ||
                          e.IsErrorFrame() || e.IsRemote())) {
    Fail(fuzzer, "length code");
  }
  const canid_t allowed = e.IsErrorFrame() ? CAN_ERR_FLAG | CAN_ERR_MASK
                          : e.IsExtended() ? CAN_EFF_FLAG | CAN_RTR_FLAG | CAN_EFF_MASK
                                           : CAN_RTR_FLAG | CAN_SFF_MASK;
  if (e.can_id & ~allowed) Fail(fuzzer, "identifier word");
}

// Reads the input as the fuzzer's format and checks what it gives; what our writer makes of
// the entries must read back as the same entries.
inline void FuzzCaptureReader(const char* fuzzer, tran::CaptureFormat format,
                              std::string_view prefix, const std::uint8_t* data, std::size_t size) {
  Reader in{data, size};
  const std::size_t chunk = 1 + in.U8();
  const std::size_t buffer = std::size_t{64} << (in.U8() % 6);
  std::string file(reinterpret_cast<const char*>(in.p), in.left);
  if (!file.starts_with(prefix)) file.insert(0, prefix);
  const tran::ReadResult read = tran::ReadCapture(file, chunk, buffer);
  if (read.summary.format != format) Fail(fuzzer, "format not told by its content");
  if (read.summary.frames + read.summary.events != read.entries.size()) Fail(fuzzer, "counts");
  for (const auto& entry : read.entries) CheckEntry(fuzzer, entry);
  const tran::ReadResult again = tran::ReadCapture(tran::EncodeCapture(format, read.entries));
  if (again.summary.skipped != 0 || again.summary.truncated) Fail(fuzzer, "our file unread");
  if (again.entries != read.entries) Fail(fuzzer, "entries changed through our writer");
}

}  // namespace fuzz
