/*
 * Renders a StatusSnapshot, together with the bus clients at the time of the question, either as a
 * text report with aligned labels or as one JSON object, both ending in a newline. Local helpers
 * format the uptime, the load percentages, the source's link, state, error counters and bitrate,
 * and singular or plural counts. Both renderers measure uptime from the snapshot's start to the
 * now they are given. Optional source fields are left out of the text and become null in JSON, and
 * an empty socketcand address or log path reads as "off" or null.
 */
#include "tran/core/status.h"

#include <cstdio>

#include "tran/base/json_text.h"

namespace tran {

namespace {

std::string Uptime(std::chrono::steady_clock::duration up) {
  // The duration is truncated to whole seconds, and hours are the largest unit: 3725 s becomes "1
  // h 02 min 05 s", 125 s becomes "2 min 05 s", and 42 s stays "42 s".
  const auto total = std::chrono::duration_cast<std::chrono::seconds>(up).count();
  char text[64];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%lld h %02lld min %02lld s",
                  static_cast<long long>(total / 3600), static_cast<long long>(total / 60 % 60),
                  static_cast<long long>(total % 60));
  } else if (total >= 60) {
    std::snprintf(text, sizeof text, "%lld min %02lld s", static_cast<long long>(total / 60),
                  static_cast<long long>(total % 60));
  } else {
    std::snprintf(text, sizeof text, "%lld s", static_cast<long long>(total));
  }
  return text;
}

std::string Percent(std::uint64_t bits, std::uint32_t bitrate) {
  char text[32];
  // Bits over the bitrate as a percentage with one decimal: 125000 bits at 500000 bit/s gives
  // "25.0%". The caller passes a bitrate only when the source reports one.
  std::snprintf(text, sizeof text, "%.1f%%", 100.0 * static_cast<double>(bits) / bitrate);
  return text;
}

// The link comes first, then the state, then the error counters (shown only together with a
// state), then the bitrate.
std::string Describe(const SourceStatus& status) {
  std::string text = status.link;
  if (status.state) {
    text += std::string(", ") + StateName(*status.state);
    if (status.counters) {
      text += " (tx errors " + std::to_string(status.counters->tx) + ", rx errors " +
              std::to_string(status.counters->rx) + ")";
    }
  }
  if (status.bitrate) text += ", " + std::to_string(*status.bitrate) + " bit/s";
  return text;
}

std::string Plural(std::uint64_t n, const char* one, const char* many) {
  // Only 1 takes the singular: "1 block", but "0 blocks" and "2 blocks".
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string FormatStatusText(const StatusSnapshot& s, const std::vector<pelmo::ClientView>& clients,
                             std::chrono::steady_clock::time_point now) {
  // The header line holds the version, the pid and the uptime from started to now.
  std::string out =
      s.version + ", pid " + std::to_string(s.pid) + ", up " + Uptime(now - s.started) + "\n";
  out += "bus:         " + s.bus_path + "\n";
  out += "source:      " + s.source + ", " + Describe(s.source_status) + "\n";
  // One line per fix command, and none when nothing needs mending.
  for (const std::string& fix : s.fixes) out += "fix:         " + fix + "\n";
  out += "bus load:    ";
  // The percentages need the bitrate; without it only the frame rates are printed, followed by a
  // note saying why.
  if (s.source_status.bitrate) {
    out += Percent(s.bits_last_second, *s.source_status.bitrate) + " in the last second, peak " +
           Percent(s.peak_bits, *s.source_status.bitrate) + " (stuff bits not counted); ";
  }
  out += std::to_string(s.frames_last_second) + " frames/s, peak " + std::to_string(s.peak_frames) +
         (s.source_status.bitrate ? "" : " (the bitrate is not known)") + "\n";
  out += "frames:      " + std::to_string(s.received) + " received, " + std::to_string(s.sent) +
         " sent, " + std::to_string(s.held) + " held for CAN, " +
         std::to_string(s.not_transmitted) + " not transmitted\n";
  out += "drops:       " + std::to_string(s.rx_queue_drops) + " in the CAN receive queue, " +
         Plural(s.hub_blocks_dropped, "block", "blocks") + " for bus clients, " +
         Plural(s.socketcand_frames_dropped, "frame", "frames") + " for socketcand clients, " +
         std::to_string(s.log_frames_not_logged) + " not logged\n";
  // Clients come from the list passed in, not from the snapshot: a count line, then one indented
  // line per client.
  out += "bus clients: " + std::to_string(clients.size()) + "\n";
  for (const auto& c : clients) {
    out += "  " + c.name + " (pid " + std::to_string(c.pid) + "): backlog " +
           Plural(c.backlog_blocks, "block", "blocks") + ", " + std::to_string(c.dropped_blocks) +
           " dropped\n";
  }
  // An empty listen address means there is no socketcand server, shown as "off".
  out += "socketcand:  " +
         (s.listen.empty() ? std::string("off")
                           : s.listen + ", " + Plural(s.socketcand_clients, "client", "clients")) +
         "\n";
  out += "log:         " +
         (s.log_path.empty() ? std::string("off")
                             : s.log_path + ", " + std::to_string(s.log_bytes) + " bytes") +
         "\n";
  return out;
}

std::string FormatStatusJson(const StatusSnapshot& s, const std::vector<pelmo::ClientView>& clients,
                             std::chrono::steady_clock::time_point now) {
  // Shorthand for unsigned counters, which go into JSON as bare numbers.
  const auto n = [](std::uint64_t value) { return std::to_string(value); };
  std::string out = "{";
  out += "\"version\":" + JsonQuoted(s.version);
  out += ",\"pid\":" + std::to_string(s.pid);
  // Uptime in whole seconds, cast to unsigned so that n can format it.
  out += ",\"uptime_s\":" +
         n(static_cast<std::uint64_t>(
             std::chrono::duration_cast<std::chrono::seconds>(now - s.started).count()));
  out += ",\"bus\":" + JsonQuoted(s.bus_path);
  out += ",\"source\":{\"name\":" + JsonQuoted(s.source) +
         ",\"link\":" + JsonQuoted(s.source_status.link);
  // An absent state, absent counters or an absent bitrate becomes null rather than being left out,
  // so each of these keys is always present.
  out += ",\"state\":" + (s.source_status.state ? JsonQuoted(StateName(*s.source_status.state))
                                                : std::string("null"));
  out += ",\"tx_errors\":" +
         (s.source_status.counters ? n(s.source_status.counters->tx) : std::string("null"));
  out += ",\"rx_errors\":" +
         (s.source_status.counters ? n(s.source_status.counters->rx) : std::string("null"));
  out += ",\"bitrate\":" +
         (s.source_status.bitrate ? n(*s.source_status.bitrate) : std::string("null"));
  out += ",\"fixes\":[";
  for (std::size_t i = 0; i < s.fixes.size(); ++i) {
    if (i > 0) out += ',';
    out += JsonQuoted(s.fixes[i]);
  }
  // Closes both the fixes array and the source object opened above.
  out += "]}";
  out += ",\"load\":{\"frames_last_second\":" + n(s.frames_last_second) +
         ",\"bits_last_second\":" + n(s.bits_last_second) + ",\"peak_frames\":" + n(s.peak_frames) +
         ",\"peak_bits\":" + n(s.peak_bits) + "}";
  out += ",\"frames\":{\"received\":" + n(s.received) + ",\"sent\":" + n(s.sent) +
         ",\"held\":" + n(s.held) + ",\"not_transmitted\":" + n(s.not_transmitted) + "}";
  out += ",\"drops\":{\"can_receive_queue\":" + n(s.rx_queue_drops) +
         ",\"bus_client_blocks\":" + n(s.hub_blocks_dropped) +
         ",\"socketcand_frames\":" + n(s.socketcand_frames_dropped) +
         ",\"not_logged\":" + n(s.log_frames_not_logged) + "}";
  out += ",\"clients\":[";
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const auto& c = clients[i];
    // A comma goes before every client except the first.
    out += std::string(i ? "," : "") + "{\"name\":" + JsonQuoted(c.name) +
           ",\"pid\":" + std::to_string(c.pid) + ",\"backlog_blocks\":" + n(c.backlog_blocks) +
           ",\"dropped_blocks\":" + n(c.dropped_blocks) + "}";
  }
  out += "]";
  // socketcand and log are null when they are off, and objects otherwise.
  out +=
      ",\"socketcand\":" + (s.listen.empty() ? std::string("null")
                                             : "{\"address\":" + JsonQuoted(s.listen) +
                                                   ",\"clients\":" + n(s.socketcand_clients) + "}");
  out += ",\"log\":" + (s.log_path.empty() ? std::string("null")
                                           : "{\"path\":" + JsonQuoted(s.log_path) +
                                                 ",\"bytes\":" + n(s.log_bytes) + "}");
  // The newline follows the object; QueryAllStatus strips it before joining several answers into
  // an array.
  return out + "}\n";
}

}  // namespace tran
