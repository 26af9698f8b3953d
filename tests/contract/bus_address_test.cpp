/*
 * Checks how a bus is located and how its folder is made ready. DefaultBusPath reads PELMO_BUS and
 * XDG_RUNTIME_DIR. ResolveBus turns a name into a path inside the user's bus folder, or refuses it
 * with a reason, and BusDisplayName turns such a path back into the short name.
 * PrepareBusDirectory creates or vets the folder that will hold the socket. The environment tests
 * set both variables for each case and unset PELMO_BUS afterwards.
 */
#include "contract/bus_address.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/contract/test_support.h"

namespace pelmo {
namespace {

// An empty variable counts as unset for both names. A PELMO_BUS value without '/' is a name placed
// in the folder, and '..' gives an empty path instead of leaving the folder. With no runtime
// directory the folder is /tmp/pelmo-<uid>.
TEST(bus_address, prefers_pelmo_bus_then_runtime_dir_then_tmp) {
  const std::string uid = std::to_string(::getuid());
  const struct {
    const char* bus;
    const char* runtime;
    std::string expected;
  } cases[] = {
      {"/x/y/bus", "/run/user/5", "/x/y/bus"},
      {nullptr, "/run/user/5", "/run/user/5/pelmo/bus"},
      {"", "/run/user/5", "/run/user/5/pelmo/bus"},
      {nullptr, nullptr, "/tmp/pelmo-" + uid + "/bus"},
      {nullptr, "", "/tmp/pelmo-" + uid + "/bus"},
      {"can1", "/run/user/5", "/run/user/5/pelmo/can1"},
      {"vcan0", nullptr, "/tmp/pelmo-" + uid + "/vcan0"},
      {"..", "/run/user/5", ""},  // a bad name is no bus at all
  };
  // No other test of this program reads these variables.
  const auto set = [](const char* name, const char* value) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  };
  for (const auto& c : cases) {
    set("PELMO_BUS", c.bus);
    set("XDG_RUNTIME_DIR", c.runtime);
    EXPECT_EQ(DefaultBusPath(), c.expected);
  }
  ::unsetenv("PELMO_BUS");
}

// A name stands for a bus in the user's bus folder and never for anything outside it; a value
// with a '/' is a path. A bad name says why.
TEST(bus_address, resolves_bus_names_inside_the_bus_folder_and_refuses_bad_ones) {
  ::setenv("XDG_RUNTIME_DIR", "/run/user/5", 1);
  const struct {
    const char* bus;
    const char* path;  // null: refused
    const char* reason;
  } cases[] = {
      {"can1", "/run/user/5/pelmo/can1", ""},
      {"body-CAN_2.x", "/run/user/5/pelmo/body-CAN_2.x", ""},
      {"...", "/run/user/5/pelmo/...", ""},
      {"../x", "../x", ""},  // a path, as given
      {"", nullptr, "bad bus name '' (it is empty)"},
      {".", nullptr, "bad bus name '.' ('.' and '..' name no bus)"},
      {"..", nullptr, "bad bus name '..' ('.' and '..' name no bus)"},
      {"can 1", nullptr, "bad bus name 'can 1' (a bus name has only letters, digits"},
      {"bus\\x", nullptr, "bad bus name 'bus\\x' (a bus name has only"},
      {"*", nullptr, "bad bus name '*' (a bus name has only"},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto path = ResolveBus(c.bus, &error);
    // A refused name yields nullopt; comparing it as the text "refused" lets both outcomes print
    // on failure.
    EXPECT_EQ(path.value_or("refused"), c.path ? c.path : "refused") << c.bus;
    // rfind at 0 checks that the error starts with the reason, so a reason may be a prefix of a
    // longer message; an empty reason matches any error, including none.
    EXPECT_EQ(error.rfind(c.reason, 0), 0u) << error;
  }
  // One character over kMaxBusName is refused, here with a null error pointer.
  EXPECT_FALSE(ResolveBus(std::string(kMaxBusName + 1, 'b'), nullptr));
  EXPECT_EQ(BusDisplayName("/run/user/5/pelmo/can1"), "can1");
  // Only a direct child of the folder is shortened; a path one level deeper stays in full.
  EXPECT_EQ(BusDisplayName("/run/user/5/pelmo/sub/can1"), "/run/user/5/pelmo/sub/can1");
  EXPECT_EQ(BusDisplayName("/tmp/x/bus"), "/tmp/x/bus");
  // A path in the folder whose last part is no bus name is shown as the path it is.
  EXPECT_EQ(BusDisplayName("/run/user/5/pelmo/."), "/run/user/5/pelmo/.");
  EXPECT_EQ(BusDisplayName("/run/user/5/pelmo/can 1"), "/run/user/5/pelmo/can 1");
  ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(bus_address, creates_missing_directories_private_and_refuses_unsafe_ones) {
  testing::TempBus temp;
  const std::string d = temp.dir();
  std::string error;
  // Both missing levels, a and b, are created; the checks below read mode 0700 on the inner one.
  ASSERT_TRUE(PrepareBusDirectory(d + "/a/b/bus", &error)) << error;
  struct stat st;
  ASSERT_EQ(::stat((d + "/a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_EQ(::mkdir((d + "/open").c_str(), 0700), 0);
  // chmod follows mkdir because the mode given to mkdir is reduced by the umask.
  ASSERT_EQ(::chmod((d + "/open").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir((d + "/foreign").c_str(), 0700), 0);
  // Giving the folder to another uid needs privilege. Without it, the last row below uses an empty
  // path, refused as "empty".
  const bool can_chown = ::chown((d + "/foreign").c_str(), 65534, 65534) == 0;
  // A link to a real directory is still refused as "not a directory".
  ASSERT_EQ(::symlink((d + "/a").c_str(), (d + "/link").c_str()), 0);
  const struct {
    std::string path;
    const char* reason;
  } unsafe[] = {
      {d + "/open/bus", "writable"},
      {d + "/link/bus", "not a directory"},
      {std::string(200, 'p'), "too long"},
      {can_chown ? d + "/foreign/bus" : "", can_chown ? "another user" : "empty"},
  };
  for (const auto& c : unsafe) {
    EXPECT_FALSE(PrepareBusDirectory(c.path, &error)) << c.path;
    // find, not a prefix test: only the key word of each reason is checked.
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace pelmo
