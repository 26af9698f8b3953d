// Fuzzes the pcapng reader, fed in chunks through a small buffer (the input is in
// capture_fuzz.h): every entry is one the formats hold, and reads back the same from the
// pcapng our writer makes of it.
#include "fuzz/capture_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzCaptureReader("tran_pcapng_fuzz", tran::CaptureFormat::kPcapng, "\x0A\x0D\x0D\x0A",
                          data, size);
  return 0;
}
