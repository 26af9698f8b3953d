/*
 * Watches the folder that holds the settings file through inotify, and when an event names that
 * file it starts a settle timer whose expiry runs the callback given at construction. Arm creates
 * the descriptor and registers it with the event loop, OnEvents drains it, and the destructor
 * unregisters it before closing it.
 */
#include "tran/core/settings_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace tran {

namespace {
// A saved settings file is read once the writes around the save have settled.
constexpr std::chrono::milliseconds kSettingsSettle{150};
}  // namespace

SettingsWatch::SettingsWatch(zelk::EventLoop& loop, std::string path, std::function<void()> changed)
    : loop_(loop), path_(std::move(path)), settle_(loop, std::move(changed)) {
  Arm();
}

SettingsWatch::~SettingsWatch() {
  if (fd_ < 0) return;
  loop_.Unwatch(fd_);
  ::close(fd_);
}

void SettingsWatch::Arm() {
  // With nothing to watch, or a descriptor already open, Arm does nothing, so calling it at every
  // reload is harmless.
  if (path_.empty() || fd_ >= 0) return;
  const std::filesystem::path file(path_);
  name_ = file.filename().string();
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return;
  constexpr std::uint32_t kChanges =
      IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM;
  // This fails when the folder does not exist yet; fd_ goes back to -1 so that the next Arm tries
  // again.
  if (inotify_add_watch(fd_, file.parent_path().c_str(), kChanges) < 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  loop_.Watch(fd_, POLLIN, [this](short) { OnEvents(); });
}

void SettingsWatch::OnEvents() {
  alignas(inotify_event) char buffer[4096];
  bool ours = false;
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) break;
    // A record counts only once its whole header fits in what was read; its name takes len further
    // bytes.
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      // The name is NUL-padded within len bytes, so it compares as a C string; events for other
      // files in the folder are ignored.
      if (event.len > 0 && name_ == buffer + at + sizeof(inotify_event)) ours = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
    }
  }
  if (ours) settle_.StartIn(kSettingsSettle);
}

}  // namespace tran
