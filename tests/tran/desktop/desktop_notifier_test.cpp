// The notifier against a private session bus: a dbus-daemon of the test's own, with a
// notification service played by a thread of the test that records each Notify call
// (notification_service.h).
//
// Threads: the notifier runs on a LoopThread (the companion's loop); the service has a thread
// of its own with its own bus connection, as a separate program would.
#include "tran/desktop/desktop_notifier.h"

#include <gtest/gtest.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "tests/tran/desktop/notification_service.h"
#include "tests/tran/test_support.h"

namespace tran {
namespace {

using test::NotificationService;
using test::WaitFor;

// Sets an environment variable for the test's time, then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::size_t OpenFds() {
  return static_cast<std::size_t>(std::distance(
      std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

// A private session bus: dbus-daemon with a configuration of its own (no service files, so
// nothing on this machine is started on the bus's behalf).
class SessionBus {
 public:
  SessionBus() {
    std::ofstream(dir_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << (dir_ / "bus") << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
        << "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
        << "<allow own=\"*\"/></policy></busconfig>\n";
    daemon_.emplace("/usr/bin/dbus-daemon",
                    std::vector<std::string>{"--config-file=" + (dir_ / "bus.conf"), "--nofork"},
                    std::vector<std::string>{}, dir_ / "daemon.err");
    up_ = WaitFor([this] { return std::filesystem::exists(dir_ / "bus"); });
  }
  bool up() const { return up_; }
  std::string address() const { return "unix:path=" + (dir_ / "bus"); }
  void Stop() {
    daemon_->Signal(SIGTERM);
    daemon_->Wait();
  }

 private:
  test::TempDir dir_;
  std::optional<test::Child> daemon_;
  bool up_ = false;
};

TEST(DesktopNotifier, one_call_per_notification_replacing_the_last_of_its_interface) {
  SessionBus bus;
  ASSERT_TRUE(bus.up());
  NotificationService service(bus.address());
  ASSERT_TRUE(service.ok());
  const ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
  test::LoopThread loop;
  auto notifier = loop.RunOnLoop([&] { return std::make_unique<DesktopNotifier>(loop.loop()); });
  const auto idle = [&] { return loop.RunOnLoop([&] { return notifier->PendingCalls() == 0; }); };

  loop.RunOnLoop([&] {
    notifier->Notify("can0", "can0 is bus-off", "frames for CAN are dropped until it recovers",
                     Urgency::kCritical);
  });
  ASSERT_TRUE(WaitFor([&] { return service.calls().size() == 1 && idle(); }));
  loop.RunOnLoop([&] {
    notifier->Notify("can0", "can0 is error-active again", "frames flow <again> & on",
                     Urgency::kNormal);
  });
  ASSERT_TRUE(WaitFor([&] { return service.calls().size() == 2 && idle(); }));
  loop.RunOnLoop([&] { notifier->Notify("can1", "can1 has gone away", "", Urgency::kCritical); });
  ASSERT_TRUE(WaitFor([&] { return service.calls().size() == 3; }));

  const auto calls = service.calls();
  const auto& first = calls[0];
  EXPECT_EQ(first.app, "zelk_tran");
  EXPECT_EQ(first.icon, "zelk_test");
  EXPECT_EQ(first.desktop_entry, "zelk_test");
  EXPECT_EQ(first.summary, "can0 is bus-off");
  EXPECT_EQ(first.body, "frames for CAN are dropped until it recovers");
  EXPECT_EQ(first.replaces, 0u);
  EXPECT_EQ(first.urgency, 2);
  EXPECT_EQ(first.expire, -1);
  // The service answered 41: the recovery replaces it; another interface's does not.
  EXPECT_EQ(calls[1].replaces, 41u);
  EXPECT_EQ(calls[1].urgency, 1);
  EXPECT_EQ(calls[1].body, "frames flow &lt;again&gt; &amp; on");
  EXPECT_EQ(calls[2].replaces, 0u);
  EXPECT_EQ(calls[2].summary, "can1 has gone away");
  loop.RunOnLoop([&] { notifier.reset(); });
}

TEST(DesktopNotifier, without_a_session_bus_it_says_nothing_and_holds_nothing) {
  test::TempDir empty;
  const std::string nobody = "unix:path=" + (empty / "nobody-listens");
  // The socket a bus that ended left behind: bound, not listening (ECONNREFUSED).
  const std::string stale_path = empty / "stale", stale = "unix:path=" + stale_path;
  const int stale_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  stale_path.copy(where.sun_path, sizeof where.sun_path - 1);
  ASSERT_EQ(::bind(stale_fd, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
  const struct {
    const char* address;
    std::string runtime_dir;
  } cases[] = {{nullptr, empty / ""},
               {nobody.c_str(), empty / ""},
               {stale.c_str(), empty / ""},
               {"not an address", ""}};
  for (const auto& c : cases) {
    const ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", c.address);
    const ScopedEnv runtime("XDG_RUNTIME_DIR",
                            c.runtime_dir.empty() ? nullptr : c.runtime_dir.c_str());
    zelk::EventLoop loop;
    testing::internal::CaptureStderr();
    const std::size_t fds = OpenFds();
    {
      DesktopNotifier notifier(loop);
      notifier.Notify("can0", "can0 is down", "", Urgency::kCritical);
      EXPECT_FALSE(notifier.Connected()) << (c.address ? c.address : "(unset)");
      EXPECT_EQ(notifier.PendingCalls(), 0u);
      // No socket kept, so nothing of the notifier can wake the loop.
      EXPECT_EQ(OpenFds(), fds);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
  ::close(stale_fd);
}

TEST(DesktopNotifier, no_service_on_the_bus_and_a_bus_that_goes_away_are_quiet) {
  SessionBus bus;
  ASSERT_TRUE(bus.up());
  const ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
  test::LoopThread loop;
  testing::internal::CaptureStderr();
  auto notifier = loop.RunOnLoop([&] { return std::make_unique<DesktopNotifier>(loop.loop()); });
  loop.RunOnLoop([&] { notifier->Notify("can0", "can0 is bus-off", "", Urgency::kCritical); });
  // The bus answers that nobody serves the name; the connection stays.
  ASSERT_TRUE(
      WaitFor([&] { return loop.RunOnLoop([&] { return notifier->PendingCalls() == 0; }); }));
  EXPECT_TRUE(loop.RunOnLoop([&] { return notifier->Connected(); }));
  bus.Stop();
  EXPECT_TRUE(WaitFor([&] { return loop.RunOnLoop([&] { return !notifier->Connected(); }); }));
  loop.RunOnLoop([&] {
    notifier->Notify("can0", "can0 is error-active again", "", Urgency::kNormal);
    notifier.reset();
  });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace tran
