// Coalescing where frames enter the bus: the rules on a fake clock, then the bridge and the
// hub on one real event loop stepped by the test thread.
#include "tran/core/block_coalescer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "contract/bus_codes.h"
#include "hub/hub.h"
#include "tests/contract/test_support.h"
#include "tests/tran/test_support.h"
#include "tran/can/virtual_source.h"
#include "tran/core/bridge.h"

namespace tran {
namespace {

using namespace std::chrono_literals;
using Clock = BlockCoalescer::Clock;
using test::Rec;

frame::FrameRecord Numbered(std::uint32_t n) { return Rec(0x100 + n, false, {1}); }

struct Handed {
  Clock::time_point at;
  std::vector<frame::FrameRecord> block;
};

// A coalescer on a fake clock: frames arrive at given microseconds, Tick runs whenever the
// hold's end has come (as the bridge's timer does), and every handed block is kept with its time.
class FakeClockRun {
 public:
  explicit FakeClockRun(std::size_t max_records = 256)
      : coalescer_(2ms, max_records, [this](std::span<const frame::FrameRecord> block) {
          handed_.push_back({now_, {block.begin(), block.end()}});
        }) {}

  void AdvanceTo(Clock::time_point t) {
    while (coalescer_.HoldEnd() && *coalescer_.HoldEnd() <= t) {
      now_ = *coalescer_.HoldEnd();
      coalescer_.Tick(now_);
    }
    now_ = t;
  }
  void Arrive(std::chrono::microseconds at, std::uint32_t n, std::size_t count = 1) {
    AdvanceTo(kStart + at);
    std::vector<frame::FrameRecord> records;
    for (std::size_t i = 0; i < count; ++i)
      records.push_back(Numbered(n + static_cast<std::uint32_t>(i)));
    arrivals_.insert(arrivals_.end(), count, now_);
    coalescer_.Add(records, now_);
  }
  void Finish() { AdvanceTo(now_ + 1s); }

  const std::vector<Handed>& Blocks() const { return handed_; }
  // Per frame, in order: how long it waited between arriving and being handed over.
  std::vector<Clock::duration> Waits() const {
    std::vector<Clock::duration> waits;
    for (const auto& h : handed_) {
      for (std::size_t i = 0; i < h.block.size(); ++i)
        waits.push_back(h.at - arrivals_[waits.size()]);
    }
    return waits;
  }
  const BlockCoalescer& coalescer() const { return coalescer_; }

  static inline const Clock::time_point kStart = Clock::time_point(1h);

 private:
  Clock::time_point now_ = kStart;
  std::vector<Handed> handed_;
  std::vector<Clock::time_point> arrivals_;
  BlockCoalescer coalescer_;
};

TEST(block_coalescer, hands_frames_over_in_order_within_the_hold) {
  const struct {
    const char* name;
    std::vector<int> arrivals_us;  // one frame each
    std::vector<std::size_t> block_sizes;
  } cases[] = {
      {"idle bus: a frame alone goes out at once", {0}, {1}},
      {"frames far apart each go out at once", {0, 5000, 10000}, {1, 1, 1}},
      // A trickle of a saturated 1 Mbit/s bus (one frame per 47 us): the first at once, then one
      // block per 2 ms hold.
      {"a trickle becomes one block per hold",
       [] {
         std::vector<int> v;
         for (int t = 0; t < 10000; t += 47) v.push_back(t);
         return v;
       }(),
       {1, 42, 43, 42, 43, 42}},
      {"a frame during each hold waits for its end", {0, 100, 2500, 7000}, {1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClockRun run;
    for (std::size_t i = 0; i < c.arrivals_us.size(); ++i) {
      run.Arrive(std::chrono::microseconds(c.arrivals_us[i]), static_cast<std::uint32_t>(i));
    }
    run.Finish();
    std::vector<std::size_t> sizes;
    std::vector<frame::FrameRecord> all;
    for (const auto& h : run.Blocks()) {
      sizes.push_back(h.block.size());
      all.insert(all.end(), h.block.begin(), h.block.end());
    }
    EXPECT_EQ(sizes, c.block_sizes);
    ASSERT_EQ(all.size(), c.arrivals_us.size());
    for (std::size_t i = 0; i < all.size(); ++i)
      EXPECT_EQ(all[i], Numbered(static_cast<std::uint32_t>(i)));
    for (const auto wait : run.Waits()) EXPECT_LE(wait, Clock::duration(2ms));
    EXPECT_FALSE(run.coalescer().HoldEnd());  // idle again once traffic stops
  }
}

TEST(block_coalescer, a_burst_becomes_full_blocks_without_waiting_for_the_hold) {
  FakeClockRun run(256);
  run.Arrive(0us, 0);        // alone, at once
  run.Arrive(10us, 1, 600);  // during the hold: two full blocks go out at once
  ASSERT_EQ(run.Blocks().size(), 3u);
  EXPECT_EQ(run.Blocks()[1].block.size(), 256u);
  EXPECT_EQ(run.Blocks()[2].block.size(), 256u);
  EXPECT_EQ(run.Blocks()[2].at, FakeClockRun::kStart + 10us);
  EXPECT_EQ(run.coalescer().Waiting(), 88u);
  run.Finish();
  ASSERT_EQ(run.Blocks().size(), 4u);
  EXPECT_EQ(run.Blocks()[3].block.size(), 88u);
  EXPECT_EQ(run.Blocks()[3].at, FakeClockRun::kStart + 2ms);
  // A batch on an idle bus larger than a block goes out at once, in blocks.
  FakeClockRun idle(256);
  idle.Arrive(0us, 0, 600);
  ASSERT_EQ(idle.Blocks().size(), 3u);
  EXPECT_EQ(idle.Blocks()[2].block.size(), 88u);
}

// The bridge and the hub on an event loop that only the test thread steps, as the companion
// runs them: what a call hands to the bus before it returns went out without any timer. Their
// holds are longer than the companion's, so that a loaded machine (a sanitizer build beside
// other tests) cannot stretch the test's own calls across a hold.
constexpr auto kTestHold = 50ms;

class coalescing_bridge : public ::testing::Test {
 protected:
  coalescing_bridge()
      : source_(MakeVirtualSource()),
        hub_(HubOptions()),
        bridge_(
            *source_,
            [this](std::uint32_t code, std::span<const std::uint8_t> block) {
              blocks_.push_back(block.size() / frame::kRecordSize);
              hub_.Deliver(code, block);
            },
            nullptr, nullptr) {
    std::string error;
    source_->Start(
        loop_, [](auto, auto, auto) {}, &error);
    hub_.SetPostObserver([this](std::uint32_t code, std::span<const std::uint8_t> block) {
      bridge_.TransmitPosted(code, block);
    });
    EXPECT_EQ(hub_.Start(loop_, &error), pelmo::HubStart::kStarted) << error;
    bridge_.CoalesceOn(loop_, kTestHold, [this] { hub_.ReadHeldClients(); });
    poster_ = std::make_unique<pelmo::testing::RawClient>(bus_.path());
  }
  ~coalescing_bridge() override {
    hub_.Stop();
    source_->Stop();
  }
  pelmo::HubOptions HubOptions() const {
    pelmo::HubOptions options;
    options.path = bus_.path();
    options.read_hold = kTestHold;
    return options;
  }

  // Steps the loop until `count` blocks went out; the time that took.
  Clock::duration StepUntilBlocks(std::size_t count) {
    const auto start = Clock::now();
    while (blocks_.size() < count && Clock::now() - start < test::kDeadline) loop_.RunOnce(100ms);
    return Clock::now() - start;
  }
  void Post(std::uint32_t n) {
    const frame::FrameRecord r = Numbered(n);
    ASSERT_TRUE(poster_->Send(pelmo::MsgType::kPost, pelmo::kMonitorPostCode, r));
  }

  pelmo::testing::TempBus bus_;
  zelk::EventLoop loop_;
  std::unique_ptr<CanSource> source_;
  pelmo::Hub hub_;
  Bridge bridge_;
  std::vector<std::size_t> blocks_;  // records per delivered block
  std::unique_ptr<pelmo::testing::RawClient> poster_;
};

TEST_F(coalescing_bridge, a_frame_on_an_idle_bus_goes_out_at_once_and_followers_within_the_hold) {
  const frame::FrameRecord first = Numbered(0);
  bridge_.Transmit(std::span(&first, 1));
  EXPECT_EQ(blocks_, std::vector<std::size_t>{1});  // before any loop step

  // Frames arriving during the hold wait, then share one block. The bound is checked with a
  // tolerance for a loaded machine: the hold is 50 ms.
  for (std::uint32_t n = 1; n <= 5; ++n) {
    const frame::FrameRecord r = Numbered(n);
    bridge_.Transmit(std::span(&r, 1));
  }
  EXPECT_EQ(blocks_.size(), 1u);
  const auto waited = StepUntilBlocks(2);
  EXPECT_EQ(blocks_, (std::vector<std::size_t>{1, 5}));
  EXPECT_LT(waited, Clock::duration(200ms));

  // The hold after that block ends with nothing waiting: the bus is idle again, and the next
  // frame goes out within its own call.
  loop_.RunOnce(100ms);
  loop_.RunOnce(100ms);
  EXPECT_EQ(blocks_.size(), 2u);
  bridge_.Transmit(std::span(&first, 1));
  EXPECT_EQ(blocks_, (std::vector<std::size_t>{1, 5, 1}));
}

TEST_F(coalescing_bridge, posts_during_a_hold_join_its_block_in_the_one_wake_up_at_its_end) {
  ASSERT_TRUE(poster_->Register(0x400));
  Post(0);
  StepUntilBlocks(1);  // accepted, then read: the post goes out at once
  ASSERT_EQ(blocks_, std::vector<std::size_t>{1});
  for (std::uint32_t n = 1; n <= 30; ++n) Post(n);
  // The poster is in its read hold: the loop sleeps until the bridge's hold ends, and that one
  // wake-up reads the posts and delivers them in one block.
  loop_.RunOnce(100ms);
  EXPECT_EQ(blocks_, (std::vector<std::size_t>{1, 30}));
  // Both holds end with nothing new; then a post wakes the loop again and goes out at once.
  for (int step = 0; step < 3; ++step) loop_.RunOnce(100ms);
  EXPECT_EQ(blocks_.size(), 2u);
  Post(99);
  loop_.RunOnce(100ms);
  EXPECT_EQ(blocks_, (std::vector<std::size_t>{1, 30, 1}));
  // The poster got every frame back as the bridge's delivery, in order.
  std::vector<std::uint32_t> echoed;
  while (auto m = poster_->Receive(0ms)) {
    for (std::size_t at = 0; at + frame::kRecordSize <= m->payload.size();
         at += frame::kRecordSize) {
      echoed.push_back(frame::DecodeRecord(m->payload.data() + at).identifier - 0x100);
    }
  }
  ASSERT_EQ(echoed.size(), 32u);
  EXPECT_EQ(echoed.front(), 0u);
  EXPECT_EQ(echoed[30], 30u);
  EXPECT_EQ(echoed.back(), 99u);
}

}  // namespace
}  // namespace tran
