/*
 * Renders the CAN interfaces two ways from the same facts: FormatCanListText writes one block of
 * label and value lines per interface, and FormatCanListJson writes one object per interface
 * inside a JSON array. Both look up each interface's bus by its name in BusOfInterface and call
 * FindCanProblems for its problems and fixes. Both add the NetworkdFileFor file only when there is
 * at least one problem and that function returns a file. The text shows bitrate and controller
 * only for adapters; the JSON always has those keys, with null where a value is absent.
 */
#include "tran/can/can_list_format.h"

#include <cstdio>

#include "tran/base/json_text.h"
#include "tran/can/can_fixes.h"

namespace tran {

namespace {

// Fifteen spaces, the width Line pads each label to, so note and file lines start in the value
// column.
constexpr const char* kIndent = "               ";  // under the values of the lines above

// A name as a terminal shows it: bytes outside printable ASCII as \xHH.
std::string Shown(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) {
      out += c;
    } else {
      char escape[8];
      // Each unprintable byte becomes four characters, as a tab gives "\x09"; the 8-byte buffer
      // holds these and the terminator.
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      out += escape;
    }
  }
  return out;
}

std::string Line(const char* label, const std::string& value) {
  std::string out = std::string("  ") + label;
  // Pads or cuts "  " plus the label to 15 columns: "  driver:" gets six spaces. The longest
  // label, "controller:", comes to 13, so no label is cut.
  out.resize(15, ' ');
  return out + value + "\n";
}

std::string LinkText(const CanInterface& link) {
  if (!link.up) return "down";
  // Administratively up without a carrier: bus-off, or a vxcan whose peer is down.
  if (link.operstate == "down" || link.operstate == "lowerlayerdown") return "up, no carrier";
  return "up";
}

std::string BitrateText(const CanInterface& link) {
  if (!link.bitrate) return "not set";
  std::string out = std::to_string(*link.bitrate) + " bit/s";
  if (link.sample_point) {
    // sample_point is in tenths of a percent: 875 gives "87" + "." + "5", so "87.5%".
    out += ", sample point " + std::to_string(*link.sample_point / 10) + "." +
           std::to_string(*link.sample_point % 10) + "%";
  }
  return out;
}

std::string ControllerText(const CanInterface& link) {
  std::string out = link.state ? StateName(*link.state) : "state unknown";
  if (link.counters) {
    out += " (tx errors " + std::to_string(link.counters->tx) + ", rx errors " +
           std::to_string(link.counters->rx) + ")";
  }
  // Shown whenever the driver reported it, 0 included; 0 means no automatic restart.
  if (link.restart_ms) out += ", restart-ms " + std::to_string(*link.restart_ms);
  return out;
}

std::string ProblemsText(const CanInterface& link) {
  const auto problems = FindCanProblems(link);
  std::string out;
  for (const auto& problem : problems) {
    out += Line("problem:", problem.what);
    out += Line("fix:", problem.fix);
    // The note goes in parentheses under the values, with no label of its own.
    if (!problem.note.empty()) out += kIndent + ("(" + problem.note + ")\n");
  }
  const auto file = NetworkdFileFor(link);
  // A working interface gets no boot file. A virtual interface, or a name networkd would read as a
  // pattern, gets none either, since NetworkdFileFor returns nullopt for those.
  if (problems.empty() || !file) return out;
  out += Line("at boot:", file->path + ", for systemd-networkd:");
  std::size_t start = 0;
  // Emits each newline-ended line of the file, two columns deeper than the values. The file text
  // ends in '\n', so its last line is printed too.
  for (std::size_t end; (end = file->text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    out += std::string(kIndent) + "  " + file->text.substr(start, end - start) + "\n";
  }
  return out;
}

std::string BlockText(const CanInterface& link, const BusOfInterface& buses) {
  std::string out = Shown(link.name) + "\n";
  out += Line("driver:", Shown(link.driver) + (link.Physical() ? " (adapter)" : " (virtual)"));
  out += Line("link:", LinkText(link));
  if (link.Physical()) {
    out += Line("bitrate:", BitrateText(link));
    out += Line("controller:", ControllerText(link));
  }
  if (link.txqueuelen) out += Line("txqueuelen:", std::to_string(*link.txqueuelen));
  const auto bus = buses.find(link.name);
  // An interface missing from the map is reported as "not served".
  out += Line("bus:", bus == buses.end() ? std::string("not served") : bus->second);
  return out + ProblemsText(link);
}

template <typename T>
std::string OrNull(const std::optional<T>& value) {
  // Absent optionals become the JSON literal null instead of a number.
  return value ? std::to_string(*value) : std::string("null");
}

std::string StringArray(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += JsonQuoted(items[i]);
  }
  return out + "]";
}

std::string ObjectJson(const CanInterface& link, const BusOfInterface& buses) {
  const auto bus = buses.find(link.name);
  std::string out = "{\"name\":" + JsonQuoted(link.name);
  out += ",\"index\":" + std::to_string(link.index) + ",\"kind\":" + JsonQuoted(link.kind);
  out += ",\"driver\":" + JsonQuoted(link.driver);
  out += std::string(",\"physical\":") + (link.Physical() ? "true" : "false");
  out += std::string(",\"up\":") + (link.up ? "true" : "false");
  out += ",\"operstate\":" + JsonQuoted(link.operstate);
  out += ",\"bitrate\":" + OrNull(link.bitrate);
  std::string sample_point = "null";
  if (link.sample_point) {
    char text[16];
    // JSON gives the sample point as a fraction: 875 tenths of a percent gives "0.875".
    std::snprintf(text, sizeof text, "%u.%03u", *link.sample_point / 1000,
                  *link.sample_point % 1000);
    sample_point = text;
  }
  out += ",\"sample_point\":" + sample_point;
  out += ",\"state\":" + (link.state ? JsonQuoted(StateName(*link.state)) : std::string("null"));
  out += ",\"tx_errors\":" + (link.counters ? std::to_string(link.counters->tx) : "null");
  out += ",\"rx_errors\":" + (link.counters ? std::to_string(link.counters->rx) : "null");
  out += ",\"restart_ms\":" + OrNull(link.restart_ms);
  out += ",\"txqueuelen\":" + OrNull(link.txqueuelen);
  out += ",\"bus\":" + (bus == buses.end() ? std::string("null") : JsonQuoted(bus->second));
  // The two arrays run in parallel: fixes[i] mends problems[i].
  std::vector<std::string> problems, fixes;
  for (const auto& problem : FindCanProblems(link)) {
    problems.push_back(problem.what);
    fixes.push_back(problem.fix);
  }
  out += ",\"problems\":" + StringArray(problems) + ",\"fixes\":" + StringArray(fixes);
  // Same rule as in the text: the networkd file appears only when there are problems.
  const auto file = problems.empty() ? std::nullopt : NetworkdFileFor(link);
  out += ",\"networkd\":" +
         (file ? "{\"path\":" + JsonQuoted(file->path) + ",\"text\":" + JsonQuoted(file->text) + "}"
               : std::string("null"));
  return out + "}";
}

}  // namespace

std::string FormatCanListText(const std::vector<CanInterface>& interfaces,
                              const BusOfInterface& buses) {
  // The text form gives a hint for creating vcan0, while the JSON form of an empty list is "[]\n".
  if (interfaces.empty()) {
    return "no CAN interface (for work without hardware: sudo ip link add dev vcan0 type vcan "
           "&& sudo ip link set vcan0 up)\n";
  }
  std::string out;
  for (const auto& link : interfaces) out += BlockText(link, buses);
  return out;
}

std::string FormatCanListJson(const std::vector<CanInterface>& interfaces,
                              const BusOfInterface& buses) {
  std::string out = "[";
  for (std::size_t i = 0; i < interfaces.size(); ++i) {
    if (i) out += ',';
    out += ObjectJson(interfaces[i], buses);
  }
  return out + "]\n";
}

}  // namespace tran
