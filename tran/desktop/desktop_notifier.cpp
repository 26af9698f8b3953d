#include "tran/desktop/desktop_notifier.h"

#include <systemd/sd-bus.h>

#include <chrono>

#include "tran/base/json_text.h"

namespace tran {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// D-Bus strings must be UTF-8 (sd-bus refuses others), and interface names may hold any bytes.
std::string Utf8(const std::string& text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const auto c = static_cast<unsigned char>(text[at]);
    const std::size_t length = c < 0x80 ? (c ? 1 : 0) : Utf8SequenceLength(text, at);
    if (length == 0) {
      out += '?';
      ++at;
    } else {
      out.append(text, at, length);
      at += length;
    }
  }
  return out;
}

// Notification services read the body as simple markup: <, > and & are escaped.
std::string BodyMarkup(const std::string& text) {
  std::string out;
  for (const char c : Utf8(text)) {
    if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '&') {
      out += "&amp;";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

struct DesktopNotifier::Callbacks {
  static int OnReply(sd_bus_message* reply, void* self, sd_bus_error* error);
};

DesktopNotifier::DesktopNotifier(zelk::EventLoop& loop) : loop_(loop) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return;  // no session bus: stay silent
  const int fd = sd_bus_get_fd(bus);
  if (fd < 0) {
    sd_bus_unref(bus);
    return;
  }
  bus_ = bus;
  fd_ = fd;
  loop_.Watch(fd_, 0, [this](short) { Process(); });
  Rearm();
}

DesktopNotifier::~DesktopNotifier() { Drop(); }

void DesktopNotifier::Notify(const std::string& key, const std::string& summary,
                             const std::string& body, Urgency urgency) {
  if (!bus_) return;
  sd_bus_message* call = nullptr;
  const auto shown = shown_.find(key);
  const std::uint32_t replaces = shown == shown_.end() ? 0 : shown->second;
  int r = sd_bus_message_new_method_call(bus_, &call, kService, kPath, kService, "Notify");
  if (r >= 0) {
    // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout (-1: the
    // service's default).
    r = sd_bus_message_append(call, "susssasa{sv}i", kAppName, replaces, kDesktopEntry,
                              Utf8(summary).c_str(), BodyMarkup(body).c_str(), 0, 2, "urgency", "y",
                              static_cast<int>(urgency), "desktop-entry", "s", kDesktopEntry, -1);
  }
  if (r >= 0) r = sd_bus_call_async(bus_, nullptr, call, &Callbacks::OnReply, this, 0);
  std::uint64_t cookie = 0;
  if (r >= 0 && sd_bus_message_get_cookie(call, &cookie) >= 0) pending_[cookie] = key;
  sd_bus_message_unref(call);
  if (r < 0 && r != -ENOMEM) {
    Drop();  // the connection is gone or unusable
    return;
  }
  Rearm();
}

int DesktopNotifier::Callbacks::OnReply(sd_bus_message* reply, void* self, sd_bus_error*) {
  auto& notifier = *static_cast<DesktopNotifier*>(self);
  std::uint64_t cookie = 0;
  if (sd_bus_message_get_reply_cookie(reply, &cookie) < 0) return 0;
  const auto call = notifier.pending_.find(cookie);
  if (call == notifier.pending_.end()) return 0;
  std::uint32_t id = 0;
  // An error (no notification service, a time-out) is not said: the desktop is optional.
  if (!sd_bus_message_is_method_error(reply, nullptr) && sd_bus_message_read(reply, "u", &id) > 0) {
    notifier.shown_[call->second] = id;
  }
  notifier.pending_.erase(call);
  return 0;
}

void DesktopNotifier::Process() {
  // Bounded, so that a flood from the bus cannot hold the loop; what is left makes the time-out 0.
  for (int round = 0; round < 64 && bus_; ++round) {
    const int r = sd_bus_process(bus_, nullptr);
    if (r < 0) {
      Drop();
      return;
    }
    if (r == 0) break;
  }
  if (bus_ && sd_bus_is_open(bus_) <= 0) {
    Drop();
    return;
  }
  Rearm();
}

void DesktopNotifier::Rearm() {
  if (!bus_) return;
  const int events = sd_bus_get_events(bus_);
  if (events < 0) {
    Drop();
    return;
  }
  loop_.SetEvents(fd_, static_cast<short>(events));
  std::uint64_t usec = UINT64_MAX;
  // An absolute CLOCK_MONOTONIC time, the clock of std::chrono::steady_clock on Linux.
  if (sd_bus_get_timeout(bus_, &usec) >= 0 && usec != UINT64_MAX) {
    timer_.StartAt(zelk::EventLoop::Clock::time_point{std::chrono::microseconds(usec)});
  } else {
    timer_.Stop();
  }
}

void DesktopNotifier::Drop() {
  if (!bus_) return;
  loop_.Unwatch(fd_);
  timer_.Stop();
  // Pending calls are dropped with the connection: their callbacks never run.
  sd_bus_flush_close_unref(bus_);
  bus_ = nullptr;
  fd_ = -1;
  pending_.clear();
}

}  // namespace tran
