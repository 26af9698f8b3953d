// The tests' notification service as a program, for the kernel tests: owns
// org.freedesktop.Notifications on the bus at $DBUS_SESSION_BUS_ADDRESS and prints "ready", then
// one line per Notify call, "URGENCY|SUMMARY|BODY" (a newline in the body as \n), until SIGTERM.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/tran/desktop/notification_service.h"

namespace {

std::string OneLine(const std::string& text) {
  std::string out;
  for (const char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

const char* UrgencyName(int urgency) {
  return urgency == 2 ? "critical" : urgency == 1 ? "normal" : urgency == 0 ? "low" : "none";
}

}  // namespace

int main() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address) {
    std::fprintf(stderr, "notification_recorder: DBUS_SESSION_BUS_ADDRESS is not set\n");
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the service's thread starts
  const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);
  tran::test::NotificationService service(address);
  if (!service.ok()) {
    std::fprintf(stderr, "notification_recorder: cannot serve on %s\n", address);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::size_t printed = 0;
  for (;;) {
    pollfd ready{signal_fd, POLLIN, 0};
    if (::poll(&ready, 1, 20) > 0) break;
    const auto calls = service.calls();
    for (; printed < calls.size(); ++printed) {
      const auto& call = calls[printed];
      std::printf("%s|%s|%s\n", UrgencyName(call.urgency), OneLine(call.summary).c_str(),
                  OneLine(call.body).c_str());
    }
    std::fflush(stdout);
  }
  return 0;
}
