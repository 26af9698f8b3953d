// tran_log_bench: a long capture with size rotation. zelk_tran puts RATE generated frames/s on
// its bus for SECONDS with --log FILE --log-max-size SIZE --log-keep KEEP and a zelk_dump
// watching, then gets SIGTERM. The log files, oldest first, are read back against the
// generator's sequence (a fixed seed): files that hold exactly the sequence's frames 0..N-1
// account for every frame generated, since the companion logs each batch as it generates it
// (a failed write would be reported on its stderr, shown below). zelk_dump's output is a second
// count from outside: the place of its first frame in the sequence plus its lines.
//
// Usage: tran_log_bench [SECONDS [RATE [SIZE [KEEP [FORMATS]]]]]   (default 60 s, 21300
//                                              frames/s, 1M, 100, candump)
// FORMATS is a comma-separated list of candump, pcapng and asc: one run per format, one after
// the other, and at the end the companion's CPU in each against the first's, as a ratio.
// Figures only; nothing is asserted. With SIZE * KEEP below what the run writes, the oldest
// files are dropped and the count is of what was kept.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "frame/frame_record.h"
#include "frame/send_line.h"
#include "tran/capture/capture_convert.h"
#include "tran/core/frame_generator.h"

namespace {

using Clock = std::chrono::steady_clock;

// The sequence's frames from the start, as far as needed.
class Sequence {
 public:
  const frame::FrameRecord& At(std::size_t i) {
    while (frames_.size() <= i) frames_.push_back(generator_.Next());
    return frames_[i];
  }

 private:
  tran::FrameGenerator generator_;
  std::vector<frame::FrameRecord> frames_;
};

// The frame of a zelk_dump line "N  DELTAms  ID - DD DD ..." without its stamp.
bool DumpLineFrame(const std::string& line, frame::FrameRecord& record) {
  unsigned long long n = 0;
  unsigned delta = 0;
  int end = 0;
  if (std::sscanf(line.c_str(), "%llu %ums%n", &n, &delta, &end) != 2 || end == 0) return false;
  std::string rest = line.substr(static_cast<std::size_t>(end));
  const std::size_t dash = rest.find(" -");
  if (dash == std::string::npos) return false;
  rest.erase(dash, 2);
  record = frame::EncodeSendLine(rest.substr(rest.find_first_not_of(' ')));
  return true;
}

struct Options {
  int seconds = 60;
  std::string rate = "21300";
  std::string size = "1M";
  unsigned keep = 100;
};

// What the log files hold, read back against the generator's sequence.
struct LogCheck {
  std::size_t files = 0, frames = 0, first = 0, mismatches = 0, skipped = 0, cut_files = 0;
  std::uintmax_t largest = 0;
};

LogCheck CheckLogFiles(const std::string& log, unsigned keep, Sequence& sequence) {
  // The files oldest first: FILE.KEEP .. FILE.1, FILE.
  std::vector<std::string> files;
  for (unsigned n = keep; n >= 1; --n) {
    const std::string name = log + "." + std::to_string(n);
    if (std::filesystem::exists(name)) files.push_back(name);
  }
  files.push_back(log);
  LogCheck check;
  check.files = files.size();
  for (const std::string& name : files) {
    check.largest = std::max(check.largest, std::filesystem::file_size(name));
    const tran::ReadResult read = tran::ReadCapture(bench::ReadText(name));
    check.skipped += read.summary.skipped;
    if (read.summary.truncated) ++check.cut_files;
    for (const tran::CaptureEntry& entry : read.entries) {
      const auto record = tran::RecordOfFrame(entry);
      if (!record) {
        ++check.skipped;
        continue;
      }
      if (check.frames == 0) {  // where the kept files start in the sequence
        while (sequence.At(check.first) != *record && check.first < 100'000'000) ++check.first;
      }
      if (*record != sequence.At(check.first + check.frames)) ++check.mismatches;
      ++check.frames;
    }
  }
  return check;
}

// zelk_dump's lines against the sequence: "N frames = ..., M out of place", and its end.
std::string CheckDump(const std::string& path, const LogCheck& logged, Sequence& sequence) {
  std::ifstream dumped(path);
  std::size_t lines = 0, first = 0, mismatches = 0;
  for (std::string line; std::getline(dumped, line);) {
    frame::FrameRecord record;
    if (!DumpLineFrame(line, record)) {
      ++mismatches;
      continue;
    }
    if (lines == 0) {
      while (sequence.At(first) != record && first < logged.first + logged.frames) ++first;
    }
    if (record != sequence.At(first + lines)) ++mismatches;
    ++lines;
  }
  char text[256];
  std::snprintf(text, sizeof text,
                "%zu frames = the generator's frames %zu..%zu, %zu out of place; %zu logged "
                "frames came after its last",
                lines, first, first + lines - 1, mismatches,
                logged.first + logged.frames - (first + lines));
  return text;
}

// One capture in `format`: the companion's share of a core, and its report printed.
double RunOnce(const Options& options, const std::string& format,
               const std::filesystem::path& bin) {
  char dir_template[] = "/tmp/tran_log_bench_XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  const std::string log = dir + "/bus.log";
  setenv("PELMO_BUS", (dir + "/bus").c_str(), 1);
  const int tran_err = open((dir + "/tran.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int dump_out = open((dir + "/dump.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const pid_t companion =
      bench::Spawn({(bin / "zelk_tran").string(), "--foreground", "--idle-exit", "0", "--generate",
                    options.rate, "--log", log, "--log-format", format, "--log-max-size",
                    options.size, "--log-keep", std::to_string(options.keep)},
                   -1, -1, tran_err);
  while (bench::ReadText(dir + "/tran.err").find("serving") == std::string::npos) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const pid_t dump = bench::Spawn({(bin / "zelk_dump").string()}, -1, dump_out);
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
  const double companion_cpu = bench::CpuSeconds(companion);
  const int status = bench::StopProcess(companion);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  bench::StopProcess(dump);

  Sequence sequence;
  const LogCheck c = CheckLogFiles(log, options.keep, sequence);
  const std::string dumped = CheckDump(dir + "/dump.out", c, sequence);
  std::printf(
      "tran_log_bench: --generate %s --log-format %s --log-max-size %s --log-keep %u "
      "for %.1f s\n",
      options.rate.c_str(), format.c_str(), options.size.c_str(), options.keep, elapsed);
  std::printf("companion: exit status %d, %.1f%% of a core\n", status,
              100.0 * companion_cpu / elapsed);
  std::printf(
      "log files: %zu, largest %ju bytes, %zu ending cut short, %zu lines or blocks "
      "skipped\n",
      c.files, c.largest, c.cut_files, c.skipped);
  std::printf("frames in the files: %zu = the generator's frames %zu..%zu, %zu out of place\n",
              c.frames, c.first, c.first + c.frames - 1, c.mismatches);
  std::printf("frames generated (the sequence up to the last logged): %zu; rate x time: %.0f\n",
              c.first + c.frames, std::atof(options.rate.c_str()) * elapsed);
  std::printf("zelk_dump: %s\n", dumped.c_str());
  std::printf("companion's reports:\n%s", bench::ReadText(dir + "/tran.err").c_str());
  std::filesystem::remove_all(dir);
  return companion_cpu / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (argc > 1) options.seconds = std::atoi(argv[1]);
  if (argc > 2) options.rate = argv[2];
  if (argc > 3) options.size = argv[3];
  if (argc > 4) options.keep = static_cast<unsigned>(std::atoi(argv[4]));
  std::vector<std::string> formats;
  std::istringstream names(argc > 5 ? argv[5] : "candump");
  for (std::string name; std::getline(names, name, ',');) formats.push_back(name);
  const std::filesystem::path bin = std::filesystem::canonical("/proc/self/exe").parent_path();
  std::vector<double> shares;
  for (const std::string& format : formats) shares.push_back(RunOnce(options, format, bin));
  if (formats.size() < 2) return 0;
  std::printf("companion's CPU against %s's (%.2f%% of a core):", formats[0].c_str(),
              100.0 * shares[0]);
  for (std::size_t i = 1; i < formats.size(); ++i) {
    std::printf(" %s %.2f", formats[i].c_str(), shares[0] > 0 ? shares[i] / shares[0] : 0.0);
  }
  std::printf("\n");
  return 0;
}
