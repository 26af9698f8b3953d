// Fuzzes the ASC reader, fed in chunks through a small buffer (the input is in
// capture_fuzz.h): every entry is one the formats hold, and reads back the same from the ASC
// file our writer makes of it.
#include "fuzz/capture_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzCaptureReader("tran_asc_fuzz", tran::CaptureFormat::kAsc, "base hex\n", data, size);
  return 0;
}
