// The hand-over of notifications from the library's thread to the main thread.
#include "tools/notify_queue.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>
#include <vector>

#include "pelmo.h"

namespace {

// poll returns 1 only when the single descriptor has an event within timeout_ms, so a timeout (0)
// and an error (-1) both read as false.
bool readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1;
}

TEST(notify_queue, passes_bus_notifications_in_order_across_threads) {
  // The bound of 1 << 16 = 65536 is above the 20000 notifications kept, so none can be dropped
  // even when the main thread falls behind the posting thread.
  tools::NotifyQueue queue(1 << 16);
  ASSERT_TRUE(queue.Ok());
  constexpr int kCount = 20000;
  std::thread io([&] {
    for (int i = 0; i < kCount; ++i) {
      tools::NotifyQueue::PostToQueue(&queue, PM_WM_BUS_NOTIFY, 0x10000412u, i);
      // A message code one above PM_WM_BUS_NOTIFY follows each real post; the checks below expect
      // it never to show up in what TakeAll returns.
      tools::NotifyQueue::PostToQueue(&queue, PM_WM_BUS_NOTIFY + 1, 0, -1);  // not ours
    }
  });
  std::vector<tools::Notification> got;
  // Each wake-up drains with TakeAll whatever has been queued so far, so one readiness can yield
  // many notifications; a 10 s wait without readiness fails with the count reached.
  while (got.size() < kCount) {
    ASSERT_TRUE(readable(queue.fd(), 10000)) << "stalled after " << got.size();
    for (const auto& n : queue.TakeAll()) got.push_back(n);
  }
  io.join();
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(got[static_cast<std::size_t>(i)].handle, i);
    ASSERT_EQ(got[static_cast<std::size_t>(i)].code, 0x10000412u);
  }
  EXPECT_TRUE(queue.TakeAll().empty());
  // Once everything is taken, the descriptor is expected to stop being readable too, so draining
  // also clears the wake-up.
  EXPECT_FALSE(readable(queue.fd(), 0));
  EXPECT_EQ(queue.Dropped(), 0u);
}

// Two windows feed the queue, tagged with their sources; the drops are counted for each.
TEST(notify_queue, drops_the_oldest_beyond_its_bound_and_counts_them_by_source) {
  // Trace: handles 0, 2, 3 and 4 go through source 0 and handle 1 through source 1; five posts
  // into a bound of 3 push out the two oldest, 0 (source 0) and 1 (source 1), which leaves 2, 3
  // and 4 and one drop for each source.
  tools::NotifyQueue queue(3, 2);
  tools::NotifySource sources[] = {{&queue, 0}, {&queue, 1}};
  for (int i = 0; i < 5; ++i) {
    tools::NotifySource::Post(&sources[i == 1 ? 1 : 0], PM_WM_BUS_NOTIFY, 0x10000412u, i);
  }
  const auto got = queue.TakeAll();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got.front().handle, 2);
  EXPECT_EQ(got.back().handle, 4);
  EXPECT_EQ(got.front().source, 0u);
  EXPECT_EQ(queue.Dropped(), 2u);
  EXPECT_EQ(queue.DroppedFrom(0), 1u);
  EXPECT_EQ(queue.DroppedFrom(1), 1u);
}

}  // namespace
