// What --list says about an interface: its problems with the commands that mend them, the
// networkd file, and the text and JSON of a whole listing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tran/base/json_text.h"
#include "tran/can/can_fixes.h"
#include "tran/can/can_list_format.h"

namespace tran {
namespace {

// Builds a virtual link with only name, kind, driver, up, operstate and txqueuelen set, so
// bitrate, state and restart_ms stay unset; the JSON test shows these as null.
CanInterface Vcan(std::string name, bool up) {
  CanInterface link;
  link.name = std::move(name);
  link.kind = link.driver = "vcan";
  link.up = up;
  link.operstate = up ? "unknown" : "down";
  link.txqueuelen = 1000;
  return link;
}

// Builds a physical adapter whose restart_ms starts at 0, so a bus-off adapter counts as having no
// automatic restart unless a case sets it. Passing "can" as the driver gives the driver the
// bus-off case treats as unable to restart by itself.
CanInterface Adapter(std::string name, bool up, std::optional<std::uint32_t> bitrate,
                     ControllerState state, std::string driver = "gs_usb") {
  CanInterface link;
  link.name = std::move(name);
  link.kind = "can";
  link.driver = std::move(driver);
  link.up = up;
  link.operstate = up ? "up" : "down";
  link.bitrate = bitrate;
  link.state = state;
  link.restart_ms = 0;
  link.txqueuelen = 10;
  return link;
}

// Joins each problem as "what | fix" on its own line, so one string holds a whole case and an
// empty string means FindCanProblems found nothing.
std::string Problems(const CanInterface& link) {
  std::string out;
  for (const auto& p : FindCanProblems(link)) out += p.what + " | " + p.fix + "\n";
  return out;
}

// A down adapter with no bitrate gets one combined problem whose single command sets both, not two
// problems. Its fix uses 500000 even though the bus's real rate is unknown. Names with shell
// characters reach the commands through ShellWord.
TEST(CanFixes, each_problem_has_the_command_that_mends_it) {
  using S = ControllerState;
  // Bus-off, but with restart-ms 100 set, so the table expects no problem for it.
  auto restarting = Adapter("can0", true, 500000, S::kBusOff);
  restarting.restart_ms = 100;
  const struct {
    CanInterface link;
    std::string expected;
  } cases[] = {
      {Vcan("vcan1", false), "down | sudo ip link set vcan1 up\n"},
      {Vcan("vcan0", true), ""},
      {Adapter("can0", false, std::nullopt, S::kStopped),
       "down, no bitrate set | sudo ip link set can0 up type can bitrate 500000\n"},
      {Adapter("can0", false, 250000, S::kStopped), "down | sudo ip link set can0 up\n"},
      // The kernel takes no bitrate while the interface is up.
      {Adapter("can0", true, std::nullopt, S::kActive),
       "no bitrate set | sudo ip link set can0 down && sudo ip link set can0 up type can bitrate "
       "500000\n"},
      {Adapter("can0", true, 500000, S::kPassive), ""},
      {Adapter("can0", true, 500000, S::kBusOff),
       "bus-off, and no automatic restart (restart-ms 0) | sudo ip link set can0 down; sudo ip "
       "link set can0 type can restart-ms 100; sudo ip link set can0 up\n"},
      {restarting, ""},
      // A serial-line adapter (slcan on Linux 6.1 names no driver) cannot restart by itself.
      {Adapter("can0", true, 500000, S::kBusOff, "can"),
       "bus-off; this driver does not restart by itself | sudo ip link set can0 down && sudo ip "
       "link set can0 up\n"},
      {Adapter("a;b", false, 500000, S::kStopped), "down | sudo ip link set 'a;b' up\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Problems(c.link), c.expected) << c.link.name << " " << c.link.driver;
  }
  // Only the no-bitrate case is checked for a note: it explains that 500000 in the fix must be
  // replaced by the bus's own rate.
  EXPECT_EQ(FindCanProblems(Adapter("can0", false, std::nullopt, S::kStopped))[0].note,
            "the bus's own bitrate; usual ones: 125000, 250000, 500000, 1000000");
}

// A word of plain characters is left as it is. One holding a quote is wrapped in single quotes,
// with each ' written as '\''. One holding a control byte uses the $'...' form with hex escapes,
// where the quote becomes \x27. The empty name becomes '' so it still counts as one argument.
TEST(CanFixes, a_name_is_one_shell_word_whatever_it_holds) {
  EXPECT_EQ(ShellWord("can0"), "can0");
  EXPECT_EQ(ShellWord("can-bus_1.2@x"), "can-bus_1.2@x");
  EXPECT_EQ(ShellWord("it's$(x)"), "'it'\\''s$(x)'");
  EXPECT_EQ(ShellWord("a\x1b[2Jb'"), "$'a\\x1b[2Jb\\x27'");
  EXPECT_EQ(ShellWord(""), "''");
}

// The path is 80-<name>.network. A bitrate in whole thousands or millions is shortened (500000 to
// 500K, 1000000 to 1M), while 83333 stays in digits. RestartSec is 100ms when restart_ms is 0, or
// restart_ms itself (250 gives 250ms). Driver "can" gets no RestartSec line, and a vcan link gets
// no file at all.
TEST(CanFixes, the_networkd_file_keeps_the_bitrate_and_a_restart_the_driver_can_do) {
  using S = ControllerState;
  // This adapter has no bitrate, yet the file says 500K: the same default the fix command
  // suggests.
  const auto file = NetworkdFileFor(Adapter("can0", false, std::nullopt, S::kStopped));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->path, "/etc/systemd/network/80-can0.network");
  EXPECT_EQ(file->text, "[Match]\nName=can0\n[CAN]\nBitRate=500K\nRestartSec=100ms\n");
  auto odd = Adapter("can1", true, 83333, S::kBusOff);
  odd.restart_ms = 250;
  EXPECT_EQ(NetworkdFileFor(odd)->text,
            "[Match]\nName=can1\n[CAN]\nBitRate=83333\nRestartSec=250ms\n");
  EXPECT_EQ(NetworkdFileFor(Adapter("can0", true, 1000000, S::kBusOff, "can"))->text,
            "[Match]\nName=can0\n[CAN]\nBitRate=1M\n");
  EXPECT_FALSE(NetworkdFileFor(Vcan("vcan0", false)));
  // networkd would read it as a pattern matching other interfaces too.
  EXPECT_FALSE(NetworkdFileFor(Adapter("can*", false, 500000, S::kStopped)));
}

// up is true but operstate is "down", which shows as "up, no carrier". A sample_point of 875
// prints as 87.5%, and ErrorCounters{248, 3} prints as tx 248, rx 3. can0 has a bus path in the
// map; vcan1 has none, so it shows "not served". The bus-off fix carries a second, parenthesised
// line indented to the value column.
TEST(CanList, text_shows_each_interface_with_its_problems) {
  auto adapter = Adapter("can0", true, 500000, ControllerState::kBusOff);
  adapter.operstate = "down";
  adapter.sample_point = 875;
  adapter.counters = ErrorCounters{248, 3};
  const std::vector<CanInterface> list{adapter, Vcan("vcan1", false)};
  EXPECT_EQ(FormatCanListText(list, {{"can0", "/run/user/1000/pelmo/bus"}}),
            "can0\n"
            "  driver:      gs_usb (adapter)\n"
            "  link:        up, no carrier\n"
            "  bitrate:     500000 bit/s, sample point 87.5%\n"
            "  controller:  bus-off (tx errors 248, rx errors 3), restart-ms 0\n"
            "  txqueuelen:  10\n"
            "  bus:         /run/user/1000/pelmo/bus\n"
            "  problem:     bus-off, and no automatic restart (restart-ms 0)\n"
            "  fix:         sudo ip link set can0 down; sudo ip link set can0 type can restart-ms "
            "100; sudo ip link set can0 up\n"
            "               (restarts it now; a driver that cannot restart by itself refuses "
            "restart-ms and says so)\n"
            "  at boot:     /etc/systemd/network/80-can0.network, for systemd-networkd:\n"
            "                 [Match]\n"
            "                 Name=can0\n"
            "                 [CAN]\n"
            "                 BitRate=500K\n"
            "                 RestartSec=100ms\n"
            "vcan1\n"
            "  driver:      vcan (virtual)\n"
            "  link:        down\n"
            "  txqueuelen:  1000\n"
            "  bus:         not served\n"
            "  problem:     down\n"
            "  fix:         sudo ip link set vcan1 up\n");
  // An empty list prints a single hint line instead of nothing.
  EXPECT_EQ(FormatCanListText({}, {}),
            "no CAN interface (for work without hardware: sudo ip link add dev vcan0 type vcan && "
            "sudo ip link set vcan0 up)\n");
}

// Fields without a value come out as null rather than being left out. vcan0's index was never set
// and prints as 0. physical is true for kind "can". problems and fixes are parallel arrays, and
// the networkd text keeps its newlines as \n escapes.
TEST(CanList, json_has_the_same_facts_with_null_where_unknown) {
  auto adapter = Adapter("can0", false, std::nullopt, ControllerState::kStopped);
  adapter.index = 4;
  const std::vector<CanInterface> list{adapter, Vcan("vcan0", true)};
  EXPECT_EQ(FormatCanListJson(list, {{"vcan0", "/tmp/bus"}}),
            "[{\"name\":\"can0\",\"index\":4,\"kind\":\"can\",\"driver\":\"gs_usb\","
            "\"physical\":true,\"up\":false,\"operstate\":\"down\",\"bitrate\":null,"
            "\"sample_point\":null,\"state\":\"stopped\",\"tx_errors\":null,\"rx_errors\":null,"
            "\"restart_ms\":0,\"txqueuelen\":10,\"bus\":null,"
            "\"problems\":[\"down, no bitrate set\"],"
            "\"fixes\":[\"sudo ip link set can0 up type can bitrate 500000\"],"
            "\"networkd\":{\"path\":\"/etc/systemd/network/80-can0.network\","
            "\"text\":\"[Match]\\nName=can0\\n[CAN]\\nBitRate=500K\\nRestartSec=100ms\\n\"}},"
            "{\"name\":\"vcan0\",\"index\":0,\"kind\":\"vcan\",\"driver\":\"vcan\","
            "\"physical\":false,\"up\":true,\"operstate\":\"unknown\",\"bitrate\":null,"
            "\"sample_point\":null,\"state\":null,\"tx_errors\":null,\"rx_errors\":null,"
            "\"restart_ms\":null,\"txqueuelen\":1000,\"bus\":\"/tmp/bus\",\"problems\":[],"
            "\"fixes\":[],\"networkd\":null}]\n");
}

TEST(CanList, json_strings_stay_json_whatever_bytes_a_name_holds) {
  EXPECT_EQ(JsonQuoted("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
  EXPECT_EQ(JsonQuoted("bus \xc3\xa9\xe2\x82\xac\xf0\x9f\x9a\x8c"),
            "\"bus \xc3\xa9\xe2\x82\xac\xf0\x9f\x9a\x8c\"");
  // A lone continuation byte, an overlong '/', a surrogate, a sequence cut short.
  EXPECT_EQ(JsonQuoted("\x80|\xc0\xaf|\xed\xa0\x80|\xe2\x82"),
            "\"\\ufffd|\\ufffd\\ufffd|\\ufffd\\ufffd\\ufffd|\\ufffd\\ufffd\"");
}

}  // namespace
}  // namespace tran
