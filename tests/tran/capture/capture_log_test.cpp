// Capture log files: rotation into files each complete on its own, appending, reopening, and
// a full disk, in pcapng and ASC (the candump log's own tests cover the rest).
#include "tran/capture/capture_log.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "tests/tran/capture/capture_examples.h"
#include "tests/tran/test_support.h"
#include "tran/capture/capture_convert.h"

namespace tran {
namespace {

using test::HeldBy;
using test::Show;
// Exercises CaptureLog in pcapng and ASC, each test running over both formats. A log is opened on
// a path with CaptureLogOptions, fed batches through Write, perhaps reopened, then closed or
// destroyed, and Write fills a LogReport with any error or notice. The files are then read back
// with ReadCapture and compared with what the format holds of the written entries (HeldBy).
// Rotation, appending, leaving events out, reopening after a rename and a full disk each get one
// test.
constexpr CaptureFormat kFileFormats[] = {CaptureFormat::kPcapng, CaptureFormat::kAsc};
// Whole seconds; each batch adds n * 1000 µs to it.
constexpr FrameTime kT = 1700000000'000000;

// Fields other than format and rotation keep their defaults, under which events are logged, as the
// events test shows by turning them off.
CaptureLogOptions Options(CaptureFormat format, LogRotation rotation = {}) {
  CaptureLogOptions options;
  options.format = format;
  options.rotation = rotation;
  return options;
}

// Batch n: frames on can<n> and can<n + 1> (a new interface in each), with an event.
std::vector<CaptureEntry> Batch(std::uint32_t n, std::size_t frames) {
  // Frames fall at kT + n * 1000 + i µs and the event at + 999, so while a batch has under 999
  // frames it comes after the batch before, with its event last. Identifiers are 0x100 + i, and
  // the first two data bytes carry n. For example, Batch(3, 2) gives frames at kT + 3000 on can3
  // and kT + 3001 on can4, then the event at kT + 3999 on can3.
  std::vector<CaptureEntry> batch;
  const std::uint8_t data[] = {std::uint8_t(n), std::uint8_t(n >> 8), 1, 2, 3, 4, 5, 6};
  for (std::size_t i = 0; i < frames; ++i) {
    const std::string iface = "can" + std::to_string(n + i % 2);
    batch.push_back(MakeFrameEntry(kT + n * 1000 + static_cast<FrameTime>(i), iface,
                                   static_cast<canid_t>(0x100 + i), data, Direction::kReceived));
  }
  batch.push_back(MakeEventEntry(kT + n * 1000 + 999, "can" + std::to_string(n), "can is down"));
  return batch;
}

// A file as our reader and the format's rules see it: whole, complete at both ends.
std::vector<CaptureEntry> ReadWhole(CaptureFormat format, const std::string& path) {
  // Fails the test if the file is not detected as the given format, has any skipped part, or is
  // cut short. An ASC file must also open with its "date" header and end with the trigger block's
  // closing line.
  const std::string bytes = test::ReadFile(path);
  const ReadResult read = ReadCapture(bytes);
  EXPECT_EQ(read.summary.format, format) << path;
  EXPECT_EQ(read.summary.skipped, 0u) << path << ": " << DescribeFirstSkipped(read.summary);
  EXPECT_FALSE(read.summary.truncated) << path;
  if (format == CaptureFormat::kAsc) {
    EXPECT_TRUE(bytes.starts_with("date ")) << path;
    EXPECT_TRUE(bytes.ends_with("\nEnd TriggerBlock\n")) << path;
  }
  return read.entries;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // Overlapping matches count too, since each search restarts one byte after the last match; no
  // match gives zero.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// Forty batches of 1 to 7 frames plus an event are written under a rotation of {2048, 20}. The log
// is destroyed at the end of the inner block, finishing its last file, before anything is read.
TEST(capture_log, rotates_into_files_each_complete_on_its_own) {
  for (const CaptureFormat format : kFileFormats) {
    SCOPED_TRACE(CaptureFormatName(format));
    test::TempDir dir;
    const std::string path = dir / "bus.cap";
    std::vector<CaptureEntry> written;
    {
      CaptureLog log;
      std::string error;
      ASSERT_TRUE(log.Open(path, Options(format, {2048, 20}), &error)) << error;
      for (std::uint32_t n = 0; n < 40; ++n) {
        const auto batch = Batch(n, 1 + n % 7);
        LogReport report;
        ASSERT_TRUE(log.Write(batch, &report));
        // A write that rotates must report neither an error nor a notice.
        EXPECT_EQ(report.error + report.notice, "");
        written.insert(written.end(), batch.begin(), batch.end());
      }
    }
    std::vector<CaptureEntry> read;
    std::size_t files = 0;
    // Files are read from the highest suffix down to the bare path, skipping missing ones, and
    // their concatenation must give the written entries in order; more than three files shows that
    // rotation happened.
    for (int n = 20; n >= 0; --n) {
      const std::string name = n == 0 ? path : path + "." + std::to_string(n);
      if (!std::filesystem::exists(name)) continue;
      ++files;
      const auto entries = ReadWhole(format, name);
      read.insert(read.end(), entries.begin(), entries.end());
    }
    EXPECT_GT(files, 3u);
    EXPECT_EQ(Show(read), Show(HeldBy(format, written)));
  }
}

// A file that holds a capture already: a new pcapng section, or an ASC trigger block whose
// times count from the file's start. A file of anything else is not appended to.
TEST(capture_log, appends_a_section_or_trigger_block_to_an_existing_capture) {
  // Each pass opens the same path afresh, writes one batch and destroys the log, so the second
  // Open finds a capture and appends. Batch 70 comes 70 ms after batch 0, so the appended entries
  // are the later ones.
  for (const CaptureFormat format : kFileFormats) {
    SCOPED_TRACE(CaptureFormatName(format));
    test::TempDir dir;
    const std::string path = dir / "bus.cap";
    const auto first = Batch(0, 3);
    const auto second = Batch(70, 2);
    for (const auto* batch : {&first, &second}) {
      CaptureLog log;
      std::string error;
      ASSERT_TRUE(log.Open(path, Options(format), &error)) << error;
      LogReport report;
      ASSERT_TRUE(log.Write(*batch, &report));
    }
    std::vector<CaptureEntry> both = HeldBy(format, first);
    for (const auto& entry : HeldBy(format, second)) both.push_back(entry);
    EXPECT_EQ(Show(ReadWhole(format, path)), Show(both));
    const std::string text = test::ReadFile(path);
    // The section header block type 0x0A0D0D0A has the same bytes in either byte order, so
    // counting those four bytes counts pcapng sections; for ASC the trigger blocks are counted.
    EXPECT_EQ(
        Count(text, format == CaptureFormat::kAsc ? "Begin Triggerblock" : "\x0A\x0D\x0D\x0A"), 2u);
    if (format == CaptureFormat::kAsc) {
      // The first "date" sits at the very start of the file with no newline before it, so any
      // match here would be a second header.
      EXPECT_EQ(Count(text, "\ndate "), 0u);
    }

    // A file of candump text is neither format, so opening it to append fails with a message
    // naming the path and the reason.
    const std::string other = dir / "other.cap";
    std::ofstream(other) << "(1700000000.000100) can0 123#1122\n";
    CaptureLog log;
    std::string error;
    EXPECT_FALSE(log.Open(other, Options(format), &error));
    EXPECT_EQ(error, "cannot append to " + other + ": " +
                         (format == CaptureFormat::kAsc ? "it holds no ASC header"
                                                        : "it is not a pcapng file"));
  }
}

// With events off only the two frames reach the file; batch[2] is the event.
TEST(capture_log, leaves_bus_events_out_when_told_to) {
  for (const CaptureFormat format : kFileFormats) {
    SCOPED_TRACE(CaptureFormatName(format));
    test::TempDir dir;
    const std::string path = dir / "bus.cap";
    const auto batch = Batch(0, 2);
    {
      CaptureLog log;
      CaptureLogOptions options = Options(format);
      options.events = false;
      std::string error;
      ASSERT_TRUE(log.Open(path, options, &error)) << error;
      LogReport report;
      ASSERT_TRUE(log.Write(batch, &report));
    }
    EXPECT_EQ(Show(ReadWhole(format, path)), Show(HeldBy(format, {batch[0], batch[1]})));
    if (format == CaptureFormat::kAsc) {
      // The ASC header must then say, exactly once, that no internal events are logged.
      EXPECT_EQ(Count(test::ReadFile(path), "\nno internal events logged\n"), 1u);
    }
  }
}

// logrotate renames the file and sends SIGHUP: the renamed file ends complete, the new one
// starts complete; a SIGHUP with no rename goes on in the same file.
TEST(capture_log, reopens_into_a_new_complete_file_after_a_rename) {
  // A Reopen with the file still at its path goes on in it. After the rename the open log still
  // writes batch c into the renamed file, and the next Reopen starts a new file at the path, which
  // gets only d.
  for (const CaptureFormat format : kFileFormats) {
    SCOPED_TRACE(CaptureFormatName(format));
    test::TempDir dir;
    const std::string path = dir / "bus.cap";
    CaptureLog log;
    std::string error;
    ASSERT_TRUE(log.Open(path, Options(format), &error)) << error;
    LogReport report;
    const auto a = Batch(0, 2), b = Batch(10, 2), c = Batch(20, 2), d = Batch(30, 2);
    ASSERT_TRUE(log.Write(a, &report));
    ASSERT_TRUE(log.Reopen(&error)) << error;  // no rename: the same file goes on
    ASSERT_TRUE(log.Write(b, &report));
    std::filesystem::rename(path, path + ".1");
    ASSERT_TRUE(log.Write(c, &report));
    ASSERT_TRUE(log.Reopen(&error)) << error;
    ASSERT_TRUE(log.Write(d, &report));
    log.Close();
    std::vector<CaptureEntry> old_file;
    for (const auto* batch : {&a, &b, &c}) {
      for (const auto& entry : HeldBy(format, *batch)) old_file.push_back(entry);
    }
    EXPECT_EQ(Show(ReadWhole(format, path + ".1")), Show(old_file));
    EXPECT_EQ(Show(ReadWhole(format, path)), Show(HeldBy(format, d)));
    // A single section or trigger block in the renamed file shows that the first Reopen started
    // none.
    EXPECT_EQ(Count(test::ReadFile(path + ".1"),
                    format == CaptureFormat::kAsc ? "Begin Triggerblock" : "\x0A\x0D\x0D\x0A"),
              1u);
  }
}

// On a small tmpfs: fill it, see a file that reads whole with every interface named, free
// space, see the log go on.
TEST(capture_log, keeps_whole_blocks_on_a_full_disk_and_goes_on_when_space_returns) {
  // The 40 KiB filler leaves little room in the small tmpfs, so batches of nine frames must fail
  // to be written within 1000 batches. Without root the test is skipped, not failed.
  for (const CaptureFormat format : kFileFormats) {
    SCOPED_TRACE(CaptureFormatName(format));
    test::TempDir dir;
    const std::string small = dir / "small";
    const test::SmallTmpfs tmpfs(small);
    if (!tmpfs.Mounted())
      GTEST_SKIP() << "cannot mount a small tmpfs (needs root): " << tmpfs.Why();
    const std::string filler = small + "/filler";
    std::ofstream(filler) << std::string(40 * 1024, 'x');
    const std::string path = small + "/bus.cap";
    CaptureLog log;
    std::string error;
    ASSERT_TRUE(log.Open(path, Options(format), &error)) << error;
    std::vector<CaptureEntry> written;
    std::uint32_t n = 0;
    LogReport report;
    // Every batch goes into written whether or not its Write succeeds, so written is everything
    // offered to the log.
    const auto write = [&](std::uint32_t number) {
      const auto batch = Batch(number, 9);
      written.insert(written.end(), batch.begin(), batch.end());
      return log.Write(batch, &report);
    };
    while (n < 1000 && write(n)) ++n;
    ASSERT_LT(n, 1000u) << "the disk never filled";
    // The first failed write reports the system's error text.
    EXPECT_EQ(report.error, "log write failed: No space left on device");
    const ReadResult full = ReadCapture(test::ReadFile(path));
    // The file left by the full disk must read with nothing skipped and nothing cut short, so only
    // whole blocks reached it; the sum of the count and the bool is zero only when both are.
    EXPECT_EQ(full.summary.skipped + full.summary.truncated, 0u);
    report = {};
    // Later failed writes add no new error to the cleared report.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(write(++n));
    EXPECT_EQ(report.error, "");
    std::filesystem::remove(filler);
    // Once the filler is gone the next write succeeds, and its notice gives the count of frames
    // lost in the meantime.
    EXPECT_TRUE(write(++n));
    EXPECT_EQ(report.notice,
              "log resumed; " + std::to_string(log.FramesLost()) + " frames not logged");
    log.Close();
    // Every frame read back is one written, with its interface, in order.
    const auto read = ReadWhole(format, path);
    const auto held = HeldBy(format, written);
    std::size_t next = 0;
    // Each read entry is searched for at or after the last match in held, so the file must be an
    // in-order subsequence of what was written, interfaces included, since Show covers them.
    for (const auto& entry : read) {
      while (next < held.size() && Show(held[next]) != Show(entry)) ++next;
      ASSERT_LT(next, held.size()) << "not written, or out of order: " << Show(entry);
    }
    // The last batch, written after space returned, must end the file.
    EXPECT_EQ(Show(read.back()), Show(held.back()));
    const auto frames = [](const std::vector<CaptureEntry>& entries) {
      return std::count_if(entries.begin(), entries.end(),
                           [](const CaptureEntry& e) { return e.IsFrame(); });
    };
    // Frames written but not read must equal FramesLost, so only IsFrame entries are counted and
    // lost events are left out. count_if gives a signed count, hence the cast.
    EXPECT_EQ(frames(held) - frames(read), static_cast<long>(log.FramesLost()));
  }
}

}  // namespace
}  // namespace tran
