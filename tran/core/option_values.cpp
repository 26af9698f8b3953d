/*
 * Parses single option values into TranSettings fields, returning nullopt on success or an error
 * that quotes the value; the option table calls them only with a non-empty value. Integers go
 * through ParseNumber, which takes the whole text or nothing. Addresses are checked with inet_pton
 * as IPv4 or IPv6. A host given in square brackets loses them, so an IPv6 host can carry colons.
 */
#include "tran/core/option_values.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "contract/bus_address.h"

namespace tran {

namespace {

// from_chars must consume every character and fit in T, so "12x", " 12", "+12" and, for uint16_t,
// "70000" all fail before the range check; the range includes both ends.
template <typename T>
std::optional<T> ParseNumber(std::string_view text, T min, T max) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  if (value < min || value > max) return std::nullopt;
  return value;
}

bool IsValidAddress(const std::string& address) {
  // Sized for an IPv6 address, so it holds an IPv4 one too.
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, address.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, address.c_str(), buffer) == 1;
}

}  // namespace

std::string Quote(std::string_view text) {
  // Built by appending: GCC 12 warns falsely (-Wrestrict) on "'" + std::string(...).
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '\'';
  quoted.append(text);
  quoted += '\'';
  return quoted;
}

std::optional<std::string> ApplyBus(std::string_view value, TranSettings& settings) {
  std::string error;
  std::optional<std::string> path = pelmo::ResolveBus(value, &error);
  // ResolveBus's error text is returned as given.
  if (!path) return error;
  settings.bus_path = *path;
  return std::nullopt;
}

std::optional<std::string> ApplySource(std::string_view value, TranSettings& settings) {
  settings.source_named = true;
  const std::string bad = "bad --source " + Quote(value) +
                          " (expected virtual, socketcan:IFACE or socketcand:HOST:PORT:CHANNEL)";
  if (value == "virtual") {
    settings.source = SourceKind::kVirtual;
    return std::nullopt;
  }
  if (value.starts_with("socketcan:")) {
    // Skips the 10 bytes of "socketcan:", so "socketcan:can0" gives "can0".
    const std::string_view iface = value.substr(10);
    // Interface names are at most 15 bytes (IFNAMSIZ - 1), without '/' or spaces.
    if (iface.empty() || iface.size() > 15 || iface.find_first_of("/ \t:") != iface.npos) {
      return bad;
    }
    settings.source = SourceKind::kSocketcan;
    settings.iface = std::string(iface);
    return std::nullopt;
  }
  if (value.starts_with("socketcand:")) {
    const std::string_view rest = value.substr(11);
    // The channel follows the last colon and the port follows the one before it, so an IPv6 host
    // keeps its colons: "[::1]:29536:can0" has them at 11 and 5, giving host "::1", port 29536 and
    // channel "can0".
    const std::size_t channel_colon = rest.rfind(':');
    if (channel_colon == std::string_view::npos) return bad;
    // When the only colon is at 0, searching from 0 finds that same colon, and the next check
    // refuses it.
    const std::size_t port_colon = rest.rfind(':', channel_colon == 0 ? 0 : channel_colon - 1);
    if (port_colon == std::string_view::npos || port_colon >= channel_colon) return bad;
    std::string_view host = rest.substr(0, port_colon);
    const std::string_view port_text = rest.substr(port_colon + 1, channel_colon - port_colon - 1);
    const std::string_view channel = rest.substr(channel_colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    // A remote port must be 1 to 65535; --listen accepts 0 as well.
    const auto port = ParseNumber<std::uint16_t>(port_text, 1, 65535);
    if (host.empty() || !port || channel.empty() ||
        channel.find_first_of(" \t<>") != std::string_view::npos) {
      return bad;
    }
    settings.source = SourceKind::kSocketcand;
    settings.remote_host = std::string(host);
    settings.remote_port = *port;
    settings.remote_channel = std::string(channel);
    return std::nullopt;
  }
  return bad;
}

std::optional<std::string> ApplyListen(std::string_view value, TranSettings& settings) {
  std::string address = "127.0.0.1";
  // Without a colon the whole value is the port, on loopback; ":29536" also keeps loopback.
  std::string_view port_text = value;
  const std::size_t colon = value.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view host = value.substr(0, colon);
    port_text = value.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    // localhost is mapped by hand because inet_pton takes only numeric addresses.
    if (!host.empty()) address = host == "localhost" ? "127.0.0.1" : std::string(host);
  }
  const auto port = ParseNumber<std::uint16_t>(port_text, 0, 65535);
  if (!port) return "bad port in --listen " + Quote(value);
  // The port is checked first, so a value bad in both names the port.
  if (!IsValidAddress(address)) return "bad address in --listen " + Quote(value);
  settings.listen = true;
  settings.listen_address = address;
  settings.listen_port = *port;
  return std::nullopt;
}

std::optional<std::string> ApplyReplay(std::string_view value, TranSettings& settings) {
  // The replay becomes the CAN source; the file is neither opened nor checked here.
  settings.source_named = true;
  settings.source = SourceKind::kReplay;
  settings.replay_path = std::string(value);
  return std::nullopt;
}

std::optional<std::string> ApplyReplayInterface(std::string_view value, TranSettings& settings) {
  // At most 15 bytes, the interface name limit, and none of the listed separators.
  if (value.size() > 15 || value.find_first_of("/ \t:#()") != std::string_view::npos) {
    return "bad interface name " + Quote(value) + " for replay-interface";
  }
  settings.replay_interface = std::string(value);
  return std::nullopt;
}

std::optional<std::string> ApplySpeed(std::string_view value, TranSettings& settings) {
  double speed = -1;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), speed);
  // from_chars accepts "inf" and "nan", which isfinite refuses; 0 is allowed, while negatives and
  // values between 0 and 0.001 fall under the lower bound.
  if (ec != std::errc{} || end != value.data() + value.size() || !std::isfinite(speed) ||
      speed > kMaxReplaySpeed || (speed != 0 && speed < 0.001)) {
    return "bad speed " + Quote(value) +
           " (0: as fast as the clients take the frames; else a factor from 0.001, 1 = recorded)";
  }
  settings.replay_speed = speed;
  return std::nullopt;
}

std::optional<std::string> ApplyLogMaxSize(std::string_view value, TranSettings& settings) {
  std::uint64_t unit = 1;
  std::string_view digits = value;
  // value.back() relies on the value never being empty; only k takes either case, so "100m" keeps
  // its m and then fails as digits.
  switch (value.back()) {
    case 'k':
    case 'K':
      unit = 1024;
      break;
    case 'M':
      unit = 1024 * 1024;
      break;
    case 'G':
      unit = 1024 * 1024 * 1024;
      break;
    default:
      break;
  }
  if (unit > 1) digits.remove_suffix(1);
  // The bound max/unit keeps count*unit from overflowing: "64k" gives 64*1024 = 65536 bytes, while
  // a bare "k" leaves no digits and fails.
  const auto count =
      ParseNumber<std::uint64_t>(digits, 0, std::numeric_limits<std::uint64_t>::max() / unit);
  if (!count || *count * unit < kMinLogMaxSize) {
    return "bad size " + Quote(value) + " for log-max-size (bytes, or with a suffix k, M or G; " +
           "at least " + std::to_string(kMinLogMaxSize / 1024) + "k)";
  }
  settings.log_max_size = *count * unit;
  return std::nullopt;
}

std::optional<std::string> ApplyLogKeep(std::string_view value, TranSettings& settings) {
  const auto keep = ParseNumber<unsigned>(value, 1, kMaxLogKeep);
  if (!keep) {
    return "bad count " + Quote(value) + " for log-keep (1 to " + std::to_string(kMaxLogKeep) +
           " files)";
  }
  settings.log_keep = *keep;
  return std::nullopt;
}

std::optional<std::string> ApplyLogFormat(std::string_view value, TranSettings& settings) {
  // Each format's name is compared case-insensitively, so "PCAPNG" selects pcapng.
  for (const auto format : {CaptureFormat::kCandump, CaptureFormat::kPcapng, CaptureFormat::kAsc}) {
    const std::string_view name = CaptureFormatName(format);
    const bool same = value.size() == name.size() &&
                      std::equal(value.begin(), value.end(), name.begin(), [](char a, char b) {
                        return std::tolower(static_cast<unsigned char>(a)) ==
                               std::tolower(static_cast<unsigned char>(b));
                      });
    if (same) {
      settings.log_format = format;
      return std::nullopt;
    }
  }
  return "bad format " + Quote(value) + " for log-format (expected candump, pcapng or asc)";
}

std::optional<std::string> ApplyLogErrors(std::string_view value, TranSettings& settings) {
  constexpr std::string_view kYes[] = {"yes", "true", "on", "1"};
  constexpr std::string_view kNo[] = {"no", "false", "off", "0"};
  // Unlike a flag, a bare log-errors key never reaches this parser, and the words match in exact
  // case only.
  if (std::ranges::find(kYes, value) != std::end(kYes)) {
    settings.log_errors = true;
  } else if (std::ranges::find(kNo, value) != std::end(kNo)) {
    settings.log_errors = false;
  } else {
    return "bad value " + Quote(value) + " for log-errors (expected yes or no)";
  }
  return std::nullopt;
}

std::optional<std::string> ApplyGenerate(std::string_view value, TranSettings& settings) {
  // 0 is accepted; Serving starts a generator only for a rate above 0.
  const auto rate = ParseNumber<std::uint64_t>(value, 0, kMaxGenerateRate);
  if (!rate) {
    return "bad rate " + Quote(value) + " for generate (0 to " + std::to_string(kMaxGenerateRate) +
           " frames/s)";
  }
  settings.generate_rate = *rate;
  return std::nullopt;
}

std::optional<std::string> ApplyIdleExit(std::string_view value, TranSettings& settings) {
  // At most 86400 seconds, one day; 0 means never, as the option table notes.
  const auto seconds = ParseNumber<unsigned>(value, 0, 86400);
  if (!seconds) return "bad seconds " + Quote(value) + " for idle-exit";
  settings.idle_exit_seconds = *seconds;
  return std::nullopt;
}

}  // namespace tran
