// A capture written to a file as it happens, in one of the three formats, with the candump
// log's guarantees (append_log.h): every batch of entries goes out in one write() of whole
// blocks or lines, a batch the disk takes in part is cut back to its last whole frame, so a
// full disk or a kill -9 leaves every file readable up to its last whole frame; rotation by
// size gives files each complete on its own; Reopen() opens the path anew (for logrotate).
//
//   pcapng   a file, or what is appended to a file holding a capture already, starts a section
//            with its header, and each interface's description comes in the section before its
//            first frame there.
//   ASC      a new file starts with its header; a file holding an ASC capture already gets a
//            trigger block of its own, its times counted from the file's start. A file gets its
//            End TriggerBlock when it is closed, rotated or left by a Reopen.
//   candump  AppendCandumpEntry's lines; a file is appended to as it is. No bus events.
//
// Use, on one thread:
//   CaptureLog log;
//   CaptureLogOptions options;
//   options.format = CaptureFormatForPath("bus.pcapng");
//   options.rotation = {100 << 20, 10};
//   if (!log.Open("bus.pcapng", options, &error)) ...;
//   log.Write(entries, &report);   // each batch; report.error / report.notice once per run
//   log.Reopen(&error);            // at SIGHUP, after logrotate renamed the file
//   log.Close();                   // or the destructor: ASC's End TriggerBlock
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "tran/candump/append_log.h"
#include "tran/capture/capture_entry.h"

namespace tran {

struct CaptureLogOptions {
  CaptureFormat format = CaptureFormat::kCandump;
  LogRotation rotation;
  // Bus events written (pcapng, ASC); false: left out, and an ASC header says "no internal
  // events logged".
  bool events = true;
};

class CaptureLog {
 public:
  CaptureLog();
  ~CaptureLog();
  CaptureLog(const CaptureLog&) = delete;
  CaptureLog& operator=(const CaptureLog&) = delete;

  // Fails when the path cannot be opened, or holds something the format cannot append to
  // (a pcapng file that is not one or does not end in a whole block, an ASC file without its
  // header or with relative times).
  bool Open(const std::string& path, const CaptureLogOptions& options, std::string* error);
  bool IsOpen() const;
  // Opens the path anew and writes there from the next batch on: after logrotate renamed the
  // file, what was written stays there and the next batches start a new file (its header
  // first; the file left gets its trailer). When the path cannot be opened, the file open so
  // far stays in use and false is returned.
  bool Reopen(std::string* error);
  // The batch, in order; false when not all of it reached the file (see AppendLog::Write).
  bool Write(std::span<const CaptureEntry> entries, LogReport* report);
  void Close();
  // Frames not logged (a full disk), error frames included.
  std::uint64_t FramesLost() const;

 private:
  class Layout;
  std::unique_ptr<Layout> layout_;
  std::unique_ptr<AppendLog> log_;
};

}  // namespace tran
