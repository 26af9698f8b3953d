// Fuzzes the reader of rtnetlink link dumps (and of the one-link answer), then lists what it
// read. Invariants: every interface kept has a name and a CAN kind, a sample point within
// 100%, and the listing's text and JSON hold no control character but the text's newlines.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "tran/can/can_fixes.h"
#include "tran/can/can_interfaces.h"
#include "tran/can/can_link.h"
#include "tran/can/can_list_format.h"

namespace {

bool HasControl(const std::string& text, bool newline_allowed) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && !(newline_allowed && c == '\n')) || byte == 0x7f) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  tran::ParseLinkAnswer(bytes);
  tran::LinkDump dump;
  tran::ParseLinkDump(bytes, dump);
  for (auto& link : dump.interfaces) {
    if (link.name.empty()) std::abort();
    if (link.kind != "can" && link.kind != "vcan" && link.kind != "vxcan") std::abort();
    if (link.sample_point && (*link.sample_point == 0 || *link.sample_point > 1000)) std::abort();
    link.driver = link.kind;
    for (const auto& problem : tran::FindCanProblems(link)) {
      if (problem.fix.find("sudo ip link set ") != 0) std::abort();
    }
    tran::NetworkdFileFor(link);
  }
  const tran::BusOfInterface buses{{"can0", "/run/user/1000/pelmo/bus"}};
  const std::string text = tran::FormatCanListText(dump.interfaces, buses);
  const std::string json = tran::FormatCanListJson(dump.interfaces, buses);
  if (HasControl(text, true) || HasControl(json.substr(0, json.size() - 1), false)) std::abort();
  return 0;
}
