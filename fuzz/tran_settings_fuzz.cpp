// Fuzzes the settings file parser, for the default bus and for a bus with a section. Invariants:
// an accepted file yields consistent settings (a source or a replay with its fields, a rate and
// a speed in range), an error always names a line, and the bus the file names is never outside
// the bus folder unless it is a path.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "contract/bus_address.h"
#include "tran/core/settings.h"
#include "tran/core/settings_file.h"

namespace {

void CheckBus(std::string_view text, std::string_view bus);

void CheckChosenBus(std::string_view text) {
  std::string error;
  const auto chosen = tran::ChooseServedBus({}, text, nullptr, &error);
  if (!chosen) {
    if (!error.starts_with("line ")) std::abort();
    return;
  }
  // A name is one entry of the bus folder, never "." or "..".
  const std::string name = pelmo::BusDisplayName(chosen->path);
  const bool named = name != chosen->path;
  if (named && (name == "." || name == ".." || name.find('/') != std::string::npos ||
                chosen->path != pelmo::BusFolder() + "/" + name)) {
    std::abort();
  }
  if (chosen->section.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckBus(text, "bus");
  CheckBus(text, "can1");
  CheckChosenBus(text);
  return 0;
}

namespace {

void CheckBus(std::string_view text, std::string_view bus) {
  tran::TranSettings settings;
  const auto error = tran::ParseSettingsText(text, settings, bus);
  if (error) {
    if (!error->starts_with("line ")) std::abort();
    return;
  }
  if (settings.generate_rate > tran::kMaxGenerateRate) std::abort();
  switch (settings.source) {
    case tran::SourceKind::kSocketcan:
      if (settings.iface.empty() || settings.iface.size() > 15) std::abort();
      break;
    case tran::SourceKind::kSocketcand:
      if (settings.remote_host.empty() || settings.remote_port == 0 ||
          settings.remote_channel.empty()) {
        std::abort();
      }
      break;
    case tran::SourceKind::kReplay:
      if (settings.replay_path.empty()) std::abort();
      break;
    case tran::SourceKind::kVirtual:
      break;
  }
  if (settings.replay_speed < 0 || settings.replay_speed > tran::kMaxReplaySpeed) std::abort();
  if (settings.listen && settings.listen_address.empty()) std::abort();
  // What the file accepted, the command line accepts too, to the same effect.
  tran::TranSettings again;
  tran::Invocation ignored;
  const std::string source = tran::DescribeSource(settings);
  const bool replay = settings.source == tran::SourceKind::kReplay;
  const std::string_view args[] = {replay ? "--replay" : "--source",
                                   replay ? std::string_view(settings.replay_path) : source};
  if (tran::ParseArguments(args, again, ignored) || tran::DescribeSource(again) != source)
    std::abort();
}

}  // namespace
