// The bridge on a stepped event loop, with a CAN source of the test's own: what reaches CAN from
// the bus's posts, what the bus gets back, and what the log holds.
#include "tran/core/bridge.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "contract/bus_codes.h"
#include "tests/tran/test_support.h"
#include "tran/capture/capture_convert.h"

namespace tran {
namespace {

using namespace std::chrono_literals;
using test::Rec;

// Accepts what it is given up to `room` frames and holds it as its backlog; every call is kept.
class HoldingSource final : public CanSource {
 public:
  bool Start(zelk::EventLoop&, ReceiveFn, std::string*) override { return true; }
  void Stop() override {}
  std::size_t Transmit(std::span<const frame::FrameRecord> records, std::uint64_t) override {
    const std::size_t accepted = std::min(records.size(), room);
    calls.emplace_back(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(accepted));
    backlog += accepted;
    room -= accepted;
    return accepted;
  }
  std::size_t TransmitBacklog() const override { return backlog; }
  void OnBacklogShrunk(std::function<void()> fn) override { shrunk = std::move(fn); }
  SourceCounters Counters() const override { return {}; }
  std::string LogName() const override { return "vcan0"; }

  // Frames leave the backlog for the bus.
  void Drain(std::size_t count) {
    backlog -= count;
    shrunk();
  }

  std::size_t room = 1'000'000;
  std::size_t backlog = 0;
  std::vector<std::vector<frame::FrameRecord>> calls;
  std::function<void()> shrunk;
};

std::vector<std::uint8_t> Block(const std::vector<frame::FrameRecord>& records) {
  std::vector<std::uint8_t> bytes(records.size() * frame::kRecordSize);
  if (!records.empty()) std::memcpy(bytes.data(), records.data(), bytes.size());
  return bytes;
}

class bridge : public ::testing::Test {
 protected:
  bridge()
      : bridge_(
            source_,
            [this](std::uint32_t code, std::span<const std::uint8_t> block) {
              codes_.push_back(code);
              blocks_.push_back(block.size() / frame::kRecordSize);
              stamps_.push_back(static_cast<std::uint16_t>(block[14] | block[15] << 8));
            },
            nullptr, nullptr) {
    bridge_.CoalesceOn(loop_, kDeliveryHold);
    bridge_.OnCongestion([this](bool congested) { congestion_.push_back(congested); });
  }

  zelk::EventLoop loop_;
  HoldingSource source_;
  Bridge bridge_;
  std::vector<std::uint32_t> codes_;
  std::vector<std::size_t> blocks_;    // records per delivered block
  std::vector<std::uint16_t> stamps_;  // the millisecond stamp of each block's first record
  std::vector<bool> congestion_;
};

// The posts of one loop round reach CAN in one transmit at the round's end, frame blocks only,
// whole records only; the bus gets them back as the bridge's delivery.
TEST_F(bridge, transmits_the_frame_posts_of_one_round_together_at_its_end) {
  const auto a = Rec(0x100, false, {1});
  const auto b = Rec(0x101, false, {2});
  const auto c = Rec(0x1ABCDE, true, {3, 4});
  std::vector<std::uint8_t> with_tail = Block({c});
  with_tail.resize(with_tail.size() + 5);
  bridge_.TransmitPosted(pelmo::kMonitorPostCode, Block({a, b}));
  bridge_.TransmitPosted(pelmo::kBridgeDeliveryCode, Block({a}));  // not for CAN
  bridge_.TransmitPosted(pelmo::PostCode(0x13), Block({a}));       // not frames
  bridge_.TransmitPosted(pelmo::kMonitorPostCode, with_tail);      // the tail is ignored
  bridge_.TransmitPosted(pelmo::kMonitorPostCode, std::vector<std::uint8_t>(15));
  EXPECT_TRUE(source_.calls.empty());
  loop_.RunOnce(0ms);
  ASSERT_EQ(source_.calls.size(), 1u);
  EXPECT_EQ(source_.calls[0], (std::vector<frame::FrameRecord>{a, b, c}));
  EXPECT_EQ(bridge_.FramesSent(), 3u);
  // An idle bus gets them at once, as one delivery.
  EXPECT_EQ(blocks_, std::vector<std::size_t>{3});
  EXPECT_EQ(codes_, std::vector<std::uint32_t>{pelmo::kBridgeDeliveryCode});
}

// Received frames go out in blocks of at most kMaxBlockRecords: at once on an idle bus or when a
// block is full, the rest as the hold ends; each record stamped with its own time in ms.
TEST_F(bridge, delivers_received_frames_in_whole_blocks_stamped_with_their_times) {
  const std::vector<frame::FrameRecord> one{Rec(0x7FF, false, {})};
  bridge_.Received(one, std::vector<FrameTime>{1'000'123'456}, {"can0"});
  std::vector<frame::FrameRecord> many(kMaxBlockRecords + 4, Rec(0x123, false, {9}));
  bridge_.Received(many, std::vector<FrameTime>(many.size(), 70'000), {"can0"});
  EXPECT_EQ(blocks_, (std::vector<std::size_t>{1, kMaxBlockRecords}));
  while (blocks_.size() < 3) loop_.RunOnce(100ms);
  EXPECT_EQ(blocks_, (std::vector<std::size_t>{1, kMaxBlockRecords, 4}));
  // 1000123 ms modulo 65536, then 70 ms.
  EXPECT_EQ(stamps_, (std::vector<std::uint16_t>{17083, 70, 70}));
  EXPECT_EQ(bridge_.FramesReceived(), 1 + many.size());
  EXPECT_EQ(bridge_.FramesDistributed(), 1 + many.size());
}

// A long backlog at the source says "congested" once, and once it has gone down to the low mark
// "no longer"; a source that takes nothing more leaves the rest untransmitted.
TEST_F(bridge, says_congested_at_the_high_mark_and_free_again_at_the_low_mark) {
  std::vector<frame::FrameRecord> burst(kTransmitHighWater + 10, Rec(0x10, false, {}));
  source_.room = kTransmitHighWater + 5;
  EXPECT_EQ(bridge_.Transmit(burst), kTransmitHighWater + 5);
  EXPECT_EQ(congestion_, std::vector<bool>{true});
  EXPECT_TRUE(bridge_.Congested());
  source_.Drain(kTransmitHighWater + 5 - kTransmitLowWater - 1);
  EXPECT_EQ(congestion_, std::vector<bool>{true});
  source_.Drain(1);
  EXPECT_EQ(congestion_, (std::vector<bool>{true, false}));
  EXPECT_FALSE(bridge_.Congested());
}

// The log holds each frame with its interface and direction (received; sent for what the source
// accepted), and the entries the source's events make in order with the frames: an error
// frame and the state it tells in one batch, so that pcapng says the state as the frame's
// comment.
TEST_F(bridge, logs_each_frame_with_its_direction_and_events_in_order) {
  test::TempDir dir;
  CaptureLog log;
  CaptureLogOptions options;
  options.format = CaptureFormat::kPcapng;
  std::string error;
  ASSERT_TRUE(log.Open(dir / "bus.pcapng", options, &error)) << error;
  Bridge logging(
      source_, [](std::uint32_t, std::span<const std::uint8_t>) {}, nullptr, &log);
  logging.CoalesceOn(loop_, kDeliveryHold);
  const std::uint8_t passive[] = {0, CAN_ERR_CRTL_TX_PASSIVE, 0, 0, 0, 0, 128, 0};
  const std::vector<CaptureEntry> expected = {
      MakeFrameEntry(1'000, "can0", 0x123, std::vector<std::uint8_t>{1}, Direction::kReceived),
      MakeFrameEntry(2'000, "can0", CAN_ERR_FLAG | CAN_ERR_CRTL, passive, Direction::kReceived),
      MakeEventEntry(2'000, "can0", "can0 is error-passive", ControllerState::kPassive),
      MakeFrameEntry(3'000, "can0", 0x1ABCDE | CAN_EFF_FLAG, std::vector<std::uint8_t>{2, 3},
                     Direction::kReceived),
      MakeFrameEntry(0, "vcan0", 0x7FF, {}, Direction::kSent)};
  const auto receive = [&](const CaptureEntry& entry) {
    logging.Received(std::vector{*RecordOfFrame(entry)}, std::vector{entry.time}, {"can0"});
  };
  receive(expected[0]);
  logging.LogEntry(expected[1]);
  logging.LogEntry(expected[2]);
  receive(expected[3]);
  EXPECT_EQ(logging.Transmit(std::vector{*RecordOfFrame(expected[4])}), 1u);
  logging.Flush();
  log.Close();
  const std::string bytes = test::ReadFile(dir / "bus.pcapng");
  ReadResult read = ReadCapture(bytes);
  ASSERT_EQ(read.entries.size(), expected.size());
  read.entries.back().time = 0;  // an echo's time is when it was accepted
  EXPECT_EQ(read.entries, expected);
  EXPECT_EQ(bytes.find("MESSAGE="), std::string::npos) << "the state is not the frame's comment";
}

}  // namespace
}  // namespace tran
