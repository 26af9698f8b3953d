// The notification rules: pause, code bits, whole records only, null blocks. The lines shown for
// a block, in order, are checked through zelk_dump in tests/tools.
#include "bus/bus_notify.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bus/bus_binding.h"
#include "frame/frame_record.h"
#include "frame/memory_log_view.h"
#include "tests/bus/fake_loader.h"

namespace {

using bus_test::Fake;
using bus_test::FakeLoader;

// What the fake pmGetp hands out, and what it was asked for.
struct FakeBlocks {
  // The bytes pmGetp hands out; each case slices it from three 16-byte records, giving whole and
  // partial blocks.
  std::vector<std::uint8_t> block;
  // When set, pmGetp returns null but may still write a count, so a null block can be told apart
  // from an empty one.
  bool return_null = false;
  // When cleared, the count pointer is left untouched; the case "count left unwritten" expects
  // nothing shown.
  bool write_count = true;
  std::uint32_t reported_count = 0;  // written instead of block.size() when nonzero
  // Every handle pmGetp was asked for, in order; an empty list shows that the rules stopped before
  // any fetch.
  std::vector<std::uint32_t> fetched;
};
// fake_getp is a plain function with no context, so its script lives in this global; SetUp and
// each case reset it.
FakeBlocks g_blocks;

// The handle is recorded first, so a call that returns null still counts as a fetch.
const void* fake_getp(std::uint32_t handle, std::uint32_t* byte_count) {
  g_blocks.fetched.push_back(handle);
  if (g_blocks.write_count && byte_count != nullptr) {
    *byte_count = g_blocks.reported_count != 0 ? g_blocks.reported_count
                                               : static_cast<std::uint32_t>(g_blocks.block.size());
  }
  return g_blocks.return_null ? nullptr : g_blocks.block.data();
}

// Concatenates whole records into one block, in the order given.
std::vector<std::uint8_t> records(std::initializer_list<frame::FrameRecord> list) {
  std::vector<std::uint8_t> bytes;
  for (const frame::FrameRecord& r : list) bytes.insert(bytes.end(), r.begin(), r.end());
  return bytes;
}

// A standard-identifier record with two data bytes; only the identifier and timestamp vary.
frame::FrameRecord std_record(std::uint32_t id, std::uint16_t timestamp) {
  const std::uint8_t data[2] = {0x01, 0xA0};
  return frame::MakeRecord(id, false, data, 2, timestamp);
}

class bus_notify : public ::testing::Test {
 protected:
  void SetUp() override {
    // Raised so that each shown record reaches the view at once instead of waiting as pending
    // text.
    state_.flush_due = true;
    g_blocks = FakeBlocks{};
    Fake() = {};
    static int unused = 0;
    // Every entry point resolves to a dummy address so the load succeeds; only pmGetp is then
    // pointed at fake_getp.
    for (const std::string& name : bus_test::kEntryPoints) Fake().symbols[name] = &unused;
    Fake().symbols["pmGetp"] = reinterpret_cast<void*>(&fake_getp);
    ASSERT_TRUE(bus::LoadBusFrom("fake", FakeLoader()));
    // Pending text and the last timestamp are process-wide, so each test starts them empty and at
    // zero.
    frame::PendingText().clear();
    frame::LastTimestamp() = 0;
  }
  void TearDown() override { bus::UnloadBus(); }

  // The handle defaults to 7, the value most cases expect to see fetched.
  std::intptr_t notify(bool paused, std::uintptr_t code, std::intptr_t handle = 7) {
    return bus::OnBusNotify(paused, code, handle, state_, view_);
  }

  frame::ReceiveLogState state_;
  frame::MemoryLogView view_;
};

// Each rule on its own: what is fetched, and how many records are shown.
TEST_F(bus_notify, fetches_and_shows_only_what_the_rules_allow) {
  const std::vector<std::uint8_t> three =
      records({std_record(0x100, 1), std_record(0x101, 2), std_record(0x102, 3)});
  constexpr std::uintptr_t kOk = pelmo::kBridgeDeliveryCode;
  constexpr std::optional<std::uint32_t> kNone;  // nothing fetched
  // Each row sets one rule against an accepted delivery. Blocks of 15, 31 and 47 bytes show 0, 1
  // and 2 records, because only whole 16-byte records count. A handle of 0x7FFFFFFF00000005 is
  // fetched as 5, and -1 is fetched as 0xFFFFFFFF.
  const struct {
    const char* what;
    bool paused;
    std::uintptr_t code;
    std::intptr_t handle;
    std::size_t bytes;
    bool null_block;
    bool count_written;
    bool bound;
    std::optional<std::uint32_t> fetched;  // the handle asked for
    std::uint64_t shown;
  } cases[] = {
      {"paused", true, kOk, 7, 48, false, true, true, kNone, 0},
      {"no delivery bit", false, 0x20000412, 7, 48, false, true, true, kNone, 0},
      {"no route bit", false, 0x10000012, 7, 48, false, true, true, kNone, 0},
      {"other kind", false, 0x10000413, 7, 48, false, true, true, kNone, 0},
      {"bits above 32 ignored", false, 0xFFFFFFFF00000000u | kOk, 7, 48, false, true, true, 7, 3},
      {"handle's low 32 bits", false, kOk, static_cast<std::intptr_t>(0x7FFFFFFF00000005), 48,
       false, true, true, 5, 3},
      {"handle -1", false, kOk, -1, 48, false, true, true, 0xFFFFFFFF, 3},
      {"empty block", false, kOk, 7, 0, false, true, true, 7, 0},
      {"part-record only", false, kOk, 7, 15, false, true, true, 7, 0},
      {"one and a part", false, kOk, 7, 31, false, true, true, 7, 1},
      {"two and a part", false, kOk, 7, 47, false, true, true, 7, 2},
      {"null block, count written", false, kOk, 7, 48, true, true, true, 7, 0},
      {"count left unwritten", false, kOk, 7, 48, false, false, true, 7, 0},
      {"unbound (last: it unloads)", false, kOk, 7, 48, false, true, false, kNone, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Reset for each case, so fetched holds only this case's request.
    g_blocks = FakeBlocks{};
    g_blocks.block.assign(three.begin(), three.begin() + static_cast<std::ptrdiff_t>(c.bytes));
    g_blocks.return_null = c.null_block;
    g_blocks.write_count = c.count_written;
    // A nonzero count of 64 paired with a null pointer: the null pointer alone must decide that
    // nothing is shown.
    if (c.null_block) g_blocks.reported_count = 64;
    // Unloading here is why this row comes last; any later row would find nothing bound.
    if (!c.bound) bus::UnloadBus();
    // rx_count counts every record passed on, so zeroing it makes it this case's count of shown
    // records.
    state_.rx_count = 0;
    // OnBusNotify returns 0 in every row, fetched or not.
    EXPECT_EQ(notify(c.paused, c.code, c.handle), 0);
    EXPECT_EQ(g_blocks.fetched,
              c.fetched ? std::vector<std::uint32_t>{*c.fetched} : std::vector<std::uint32_t>{});
    EXPECT_EQ(state_.rx_count, c.shown);
  }
}

}  // namespace
