/*
 * Builds the example captures the capture tests share and models what each file format gives back
 * of an entry. Frame, Remote and Error wrap MakeFrameEntry for the three kinds of frame, and each
 * example function returns a named list of entries. ExampleCaptures gathers the lists. HeldBy maps
 * an entry to what reading a written file of a format should yield, dropping what the format
 * cannot hold. Show turns entries into one text line each so a test can compare and print whole
 * captures.
 */
#include "tests/tran/capture/capture_examples.h"

#include <cstdio>

namespace tran::test {

namespace {

using D = Direction;
// FrameTime counts microseconds, so this is one second.
constexpr FrameTime kSecond = 1'000'000;

CaptureEntry Frame(FrameTime time, const char* iface, canid_t id, std::vector<std::uint8_t> data,
                   D direction = D::kUnknown) {
  return MakeFrameEntry(time, iface, id, data, direction);
}

// The remote flag goes on the id and the data stays empty, but len is then set to the requested
// length, so a remote frame of length 2 carries no bytes.
CaptureEntry Remote(FrameTime time, const char* iface, canid_t id, std::uint8_t length) {
  CaptureEntry entry = MakeFrameEntry(time, iface, id | CAN_RTR_FLAG, {});
  entry.len = length;
  return entry;
}

// The data is resized to CAN_ERR_DLC bytes, padding short lists with zeros. The error flag joins
// the class bits, and the direction is always received.
CaptureEntry Error(FrameTime time, const char* iface, canid_t classes,
                   std::vector<std::uint8_t> data) {
  data.resize(CAN_ERR_DLC);
  return MakeFrameEntry(time, iface, CAN_ERR_FLAG | classes, data, D::kReceived);
}

// One bus, starting on a whole second: every kind of data and remote frame.
ExampleCapture OneBus() {
  const FrameTime t = 1700000000 * kSecond;
  return {
      "one_bus",
      {Frame(t, "can0", 0x123, {0x11, 0x22}, D::kReceived),
       Frame(t + 100, "can0", 0x000, {}, D::kReceived),
       Frame(t + 250'000, "can0", 0xABCD | CAN_EFF_FLAG, {}, D::kSent),
       Frame(t + 250'001, "can0", 0x7FF, {1, 2, 3, 4, 5, 6, 7, 8}, D::kReceived),
       Frame(t + 999'999, "can0", 0x1FFFFFFF | CAN_EFF_FLAG, {0x0F}),
       Remote(t + kSecond, "can0", 0x123, 2),
       Remote(t + kSecond + 1, "can0", 0x18DAF110 | CAN_EFF_FLAG, 0),
       Frame(t + 61 * kSecond, "can0", 0x7E8, {0xDE, 0xAD, 0xBE, 0xEF, 0, 0xFF, 0x80}, D::kSent)}};
}

// Two buses interleaved, off the millisecond, with the kernel's error frames.
ExampleCapture TwoBusesWithErrors() {
  const FrameTime t = 1700000123 * kSecond + 456'789;
  return {"two_buses_with_errors",
          {Frame(t, "can0", 0x100, {1}), Frame(t + 10, "vcan1", 0x200 | CAN_EFF_FLAG, {2, 2}),
           Error(t + 20, "can0", CAN_ERR_CRTL, {0, CAN_ERR_CRTL_RX_WARNING}),
           Error(t + 30, "can0", CAN_ERR_PROT | CAN_ERR_BUSERROR,
                 {0, 0, CAN_ERR_PROT_BIT, CAN_ERR_PROT_LOC_ACK}),
           Frame(t + 40, "can0", 0x101, {1, 2, 3}), Error(t + 50, "vcan1", CAN_ERR_BUSOFF, {}),
           Error(t + 2 * kSecond, "vcan1", CAN_ERR_RESTARTED, {}),
           Frame(t + 2 * kSecond + 5, "vcan1", 0x201, {9, 8, 7, 6, 5, 4, 3, 2})}};
}

// What happened to the buses, beside their frames.
ExampleCapture BusEvents() {
  const FrameTime t = 1700000500 * kSecond + 123'000;
  // The error frame and the error-passive event share time t + 1000, so a writer and reader must
  // keep two entries at one time in this order.
  CaptureEntry passive =
      Error(t + 1000, "can0", CAN_ERR_CRTL, {0, CAN_ERR_CRTL_TX_PASSIVE, 0, 0, 0, 0, 128, 0});
  return {"bus_events",
          {Frame(t, "can0", 0x10, {0xAA}, D::kReceived), passive,
           MakeEventEntry(t + 1000, "can0", "can0 is error-passive", ControllerState::kPassive),
           MakeEventEntry(t + 2000, "can0", "can0 is bus-off", ControllerState::kBusOff),
           MakeEventEntry(t + 3000, "can0", "can0 is down"),
           MakeEventEntry(t + 9000, "can0", "can0 is up again", ControllerState::kActive),
           MakeEventEntry(t + 9500, "can1", "frames lost in the CAN receive queue: 12"),
           Frame(t + 10'000, "can1", 0x11, {0xBB}, D::kReceived)}};
}

// Data frames with 8 bytes but length codes 12 and 15, whose code differs from their byte count.
ExampleCapture LongLengthCodes() {
  const FrameTime t = 1700000900 * kSecond + 1;
  CaptureEntry twelve = Frame(t, "can0", 0x321, {1, 2, 3, 4, 5, 6, 7, 8}, D::kReceived);
  twelve.len8_dlc = 12;
  CaptureEntry fifteen = Frame(t + 5, "can0", 0x3210 | CAN_EFF_FLAG, {8, 7, 6, 5, 4, 3, 2, 1});
  fifteen.len8_dlc = 15;
  return {"long_length_codes", {twelve, fifteen}};
}

}  // namespace

std::vector<ExampleCapture> ExampleCaptures(bool for_tools) {
  std::vector<ExampleCapture> examples = {OneBus(), TwoBusesWithErrors(), BusEvents()};
  // Only this example is left out for the tools.
  if (!for_tools) examples.push_back(LongLengthCodes());
  return examples;
}

// Works on a copy, so every field a format does not touch stays as given. For candump, events give
// nullopt, and direction and len8_dlc are cleared. For ASC, error frames lose their direction, and
// other frames of unknown direction become received. pcapng keeps the entry unchanged.
std::optional<CaptureEntry> HeldBy(CaptureFormat format, const CaptureEntry& entry) {
  CaptureEntry held = entry;
  switch (format) {
    case CaptureFormat::kCandump:
      if (!entry.IsFrame()) return std::nullopt;
      held.direction = Direction::kUnknown;
      held.len8_dlc = 0;
      break;
    case CaptureFormat::kAsc:
      if (held.IsErrorFrame()) {
        held.direction = Direction::kUnknown;
      } else if (held.IsFrame() && held.direction == Direction::kUnknown) {
        held.direction = Direction::kReceived;
      }
      break;
    case CaptureFormat::kPcapng:
      break;
  }
  return held;
}

std::vector<CaptureEntry> HeldBy(CaptureFormat format, const std::vector<CaptureEntry>& entries) {
  std::vector<CaptureEntry> held;
  for (const CaptureEntry& entry : entries) {
    // Entries a format drops are skipped, so the result can be shorter than the input.
    if (auto kept = HeldBy(format, entry)) held.push_back(std::move(*kept));
  }
  return held;
}

std::string Show(const CaptureEntry& entry) {
  // snprintf cuts a line longer than 160 bytes instead of writing past the buffer.
  char text[160];
  const timeval tv = ToTimeval(entry.time);
  if (!entry.IsFrame()) {
    std::snprintf(text, sizeof text, "%lld.%06ld %s event '%s' state %s\n",
                  static_cast<long long>(tv.tv_sec), static_cast<long>(tv.tv_usec),
                  entry.iface.c_str(), entry.text.c_str(),
                  entry.state ? StateName(*entry.state) : "-");
    return text;
  }
  std::string data;
  // Only the first len bytes are shown, two hex digits each.
  for (std::uint8_t i = 0; i < entry.len; ++i) {
    char byte[4];
    std::snprintf(byte, sizeof byte, "%02X", entry.data[i]);
    data += byte;
  }
  // The id is printed with its flag bits in 8 hex digits, the length as len/len8_dlc, and the
  // direction as its enum value.
  std::snprintf(text, sizeof text, "%lld.%06ld %s id %08X len %u/%u %s dir %d\n",
                static_cast<long long>(tv.tv_sec), static_cast<long>(tv.tv_usec),
                entry.iface.c_str(), entry.can_id, entry.len, entry.len8_dlc, data.c_str(),
                static_cast<int>(entry.direction));
  return text;
}

std::string Show(const std::vector<CaptureEntry>& entries) {
  std::string text;
  for (const CaptureEntry& entry : entries) text += Show(entry);
  return text;
}

}  // namespace tran::test
