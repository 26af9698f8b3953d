// A notification service of the tests' own: org.freedesktop.Notifications on a private bus,
// answering each Notify with the next id (41, 42, ...) and recording it.
//
// Threads: the service has a thread of its own with its own bus connection, as a separate
// program would; calls() may be read from any thread.
#pragma once

#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tran::test {

struct Call {
  std::string app, icon, summary, body, desktop_entry;
  std::uint32_t replaces = 0;
  int urgency = -1;
  std::int32_t expire = 0;
};

// Reads the hints a{sv} of a Notify call: urgency and desktop-entry.
inline void ReadHints(sd_bus_message* m, Call& call) {
  sd_bus_message_enter_container(m, 'a', "{sv}");
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    sd_bus_message_read(m, "s", &key);
    const std::string name = key ? key : "";
    std::uint8_t urgency = 0;
    const char* entry = nullptr;
    if (name == "urgency" && sd_bus_message_read(m, "v", "y", &urgency) > 0) {
      call.urgency = urgency;
    } else if (name == "desktop-entry" && sd_bus_message_read(m, "v", "s", &entry) > 0) {
      call.desktop_entry = entry;
    } else {
      sd_bus_message_skip(m, "v");
    }
    sd_bus_message_exit_container(m);
  }
  sd_bus_message_exit_container(m);
}

// org.freedesktop.Notifications on the bus at `address`.
class NotificationService {
 public:
  explicit NotificationService(const std::string& address) {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    ok_ = sd_bus_start(bus_) >= 0 &&
          sd_bus_request_name(bus_, "org.freedesktop.Notifications", 0) >= 0 &&
          sd_bus_add_object(bus_, nullptr, "/org/freedesktop/Notifications", &OnCall, this) >= 0;
    thread_ = std::thread([this] {
      while (!stop_) {
        const int r = sd_bus_process(bus_, nullptr);
        if (r < 0) break;
        if (r == 0) sd_bus_wait(bus_, 20'000);
      }
    });
  }
  ~NotificationService() {
    stop_ = true;
    thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  bool ok() const { return ok_; }
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  static int OnCall(sd_bus_message* m, void* self, sd_bus_error*) {
    if (!sd_bus_message_is_method_call(m, "org.freedesktop.Notifications", "Notify")) return 0;
    auto& service = *static_cast<NotificationService*>(self);
    Call call;
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    sd_bus_message_read(m, "susss", &app, &call.replaces, &icon, &summary, &body);
    call.app = app ? app : "";
    call.icon = icon ? icon : "";
    call.summary = summary ? summary : "";
    call.body = body ? body : "";
    sd_bus_message_skip(m, "as");
    ReadHints(m, call);
    sd_bus_message_read(m, "i", &call.expire);
    std::uint32_t id;
    {
      std::lock_guard lock(service.mutex_);
      service.calls_.push_back(call);
      id = 40 + static_cast<std::uint32_t>(service.calls_.size());
    }
    return sd_bus_reply_method_return(m, "u", id);
  }

  sd_bus* bus_ = nullptr;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace tran::test
