// Watches the settings file's folder (inotify) for the file being written, replaced or removed,
// and calls back once the writes around a save have settled. A folder that does not exist yet
// is looked for again at each Arm() (the companion arms it at every reload).
//
// Threads: the event loop thread only.
#pragma once

#include <functional>
#include <string>

#include "loop/event_loop.h"
#include "loop/timer.h"

namespace tran {

class SettingsWatch {
 public:
  // path empty: nothing is watched.
  SettingsWatch(zelk::EventLoop& loop, std::string path, std::function<void()> changed);
  ~SettingsWatch();
  SettingsWatch(const SettingsWatch&) = delete;
  SettingsWatch& operator=(const SettingsWatch&) = delete;

  void Arm();

 private:
  void OnEvents();

  zelk::EventLoop& loop_;
  std::string path_;
  std::string name_;
  int fd_ = -1;
  zelk::Timer settle_;
};

}  // namespace tran
