// zelk_tran: hosts the pelmo bus and bridges it to a CAN bus (see --help).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tran/capture/capture_convert.h"
#include "tran/core/companion.h"
#include "tran/core/daemon.h"
#include "tran/core/settings.h"
#include "tran/core/settings_file.h"
#include "tran/core/source_choice.h"
#include "tran/core/status_query.h"

namespace {

constexpr int kUsageError = 2;
// A configuration file larger than this is not a configuration file.
constexpr std::uintmax_t kMaxSettingsFileBytes = 64 * 1024;

int UsageError(const std::string& message) {
  std::fprintf(stderr, "zelk_tran: %s\nTry 'zelk_tran --help'.\n", message.c_str());
  return kUsageError;
}

// Relative to the folder the companion was started in, also once it works from "/".
std::string Absolute(const std::string& path) {
  static const std::filesystem::path start = [] {
    std::error_code ignored;
    return std::filesystem::current_path(ignored);
  }();
  if (path.empty() || path.front() == '/') return path;
  return (start / path).lexically_normal().string();
}

// The settings file's text; empty when there is none. False, with the reason, when it cannot
// be read.
bool ReadSettingsFile(const std::string& file, std::string& text, std::string* error) {
  std::error_code ec;
  if (file.empty() || !std::filesystem::is_regular_file(file, ec)) return true;
  if (std::filesystem::file_size(file, ec) > kMaxSettingsFileBytes) {
    *error = file + ": too large for a settings file";
    return false;
  }
  std::ifstream in(file, std::ios::binary);
  std::ostringstream read;
  read << in.rdbuf();
  if (!in) {
    *error = file + ": cannot read";
    return false;
  }
  text = read.str();
  return true;
}

// The settings of the bus served: its lines of the settings file (when there is one) with the
// command line over them, and what the command line asks for. The error names the file and
// line, or the bad option or bus name (status: kUsageError all).
std::optional<tran::TranSettings> ReadSettings(const std::string& file,
                                               const std::vector<std::string_view>& args,
                                               tran::Invocation* invocation, std::string* error) {
  std::string text;
  if (!ReadSettingsFile(file, text, error)) return std::nullopt;
  const std::optional<tran::ServedBus> bus =
      tran::ChooseServedBus(args, text, std::getenv("PELMO_BUS"), error);
  if (!bus) return std::nullopt;
  tran::TranSettings settings;
  if (auto bad = tran::ParseSettingsText(text, settings, bus->section)) {
    *error = file + ": " + *bad;
    return std::nullopt;
  }
  if (auto bad = tran::ParseArguments(args, settings, *invocation)) {
    *error = *bad;
    return std::nullopt;
  }
  settings.bus_path = bus->path;
  tran::ChooseUnnamedSource(settings, bus->section);
  return settings;
}

void MakePathsAbsolute(tran::TranSettings& settings) {
  settings.bus_path = Absolute(settings.bus_path);
  settings.log_path = Absolute(settings.log_path);
  settings.replay_path = Absolute(settings.replay_path);
}

// Serves the bus until stopped; a reload reads the file and the same command line again.
int Serve(tran::TranSettings settings, const std::string& file,
          const std::vector<std::string_view>& args) {
  const bool detach = !settings.foreground;
  // The background process works from "/": resolve relative paths first, now and on reloads.
  if (detach) MakePathsAbsolute(settings);
  tran::SettingsFile reload;
  reload.path = file;
  reload.reread = [file, args, detach](std::string* why) {
    tran::Invocation ignored;
    auto again = ReadSettings(file, args, &ignored, why);
    if (again && detach) MakePathsAbsolute(*again);
    return again;
  };
  if (detach) tran::DetachIntoBackground();
  return tran::RunCompanion(settings, detach, tran::ReportStartStatus, reload);
}

// --convert IN OUT: what was converted (0), or why nothing was (1), on stderr.
int Convert(const std::vector<std::string>& operands) {
  const std::string& in = operands.at(0);
  const std::string& out = operands.at(1);
  const tran::ConvertResult result = tran::ConvertCapture(in, out);
  std::fprintf(stderr, "zelk_tran: %s\n", tran::DescribeConversion(result, in, out).c_str());
  return result.error ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Absolute("");  // remembers the folder started in
  const std::string file =
      tran::SettingsFilePath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  tran::Invocation invocation;
  std::string error;
  std::optional<tran::TranSettings> settings = ReadSettings(file, args, &invocation, &error);
  if (!settings) return UsageError(error);
  switch (invocation.action) {
    case tran::Action::kHelp:
      std::fputs(tran::UsageText().c_str(), stdout);
      return 0;
    case tran::Action::kVersion:
      std::printf("%s\n", tran::kVersionText);
      return 0;
    case tran::Action::kStatus:
      if (invocation.all) return tran::QueryAllStatus(invocation.json);
      return tran::QueryStatus(settings->bus_path, invocation.json);
    case tran::Action::kList:
      return tran::ListInterfaces(invocation.json);
    case tran::Action::kStop:
      if (invocation.all) return tran::StopAllCompanions();
      return tran::StopCompanion(settings->bus_path, false);
    case tran::Action::kRestart:
      if (tran::StopCompanion(settings->bus_path, true) != 0) return 1;
      break;
    case tran::Action::kConvert:
      return Convert(invocation.operands);
    case tran::Action::kServe:
      break;
  }
  return Serve(*settings, file, args);
}
