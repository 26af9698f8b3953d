// Vector's ASC text log, as CANoe and CANalyzer, python-can's ASCWriter and can-utils' log2asc
// write it. What the encoder writes:
//
//   date Tue Nov 14 10:13:20.123 pm 2023             the start, local time, to the millisecond
//   base hex  timestamps absolute
//   internal events logged                           ("no internal events logged": no Status)
//   // measurement start: 1700000000.123000 s since 1970-01-01 UTC
//   Begin Triggerblock Tue Nov 14 10:13:20.123 pm 2023
//      0.000000 Start of measurement
//   // channel 1: can0                               before the channel's first line in the file
//      0.000100 1  123             Rx   d 2 11 22   seconds since the start, channel, identifier
//      0.250000 1  ABCDx           Tx   d 0         (x: extended), Rx or Tx, d, length, bytes
//      0.260000 1  123             Rx   r 2         remote frame asking for two bytes
//      0.300000 1  ErrorFrame SocketCAN = 20000004#0004000000000000
//      0.300000 CAN 1 Status:chip status warning level - can0 is error-warning
//      1.000000 CAN 1 Status:can0 is down
//   End TriggerBlock
//
// python-can and asc2log read the frame and ErrorFrame lines and skip the others; the comment
// with the start in seconds keeps the times exact where the reader's time zone is not the
// writer's. An unknown direction is written as Rx; the error frame's "SocketCAN =" part holds
// the kernel's error frame (readers that skip it see an error frame of no detail).
//
// The reader takes, besides these lines: "base dec", "timestamps relative" (each time counts
// from the line before), dates in 24 hours or with am/pm, with or without milliseconds and
// with German month names, "Begin Triggerblock" without a date, channels without a comment
// (channel 1 is can0, as asc2log names them), a remote frame without its length, attributes
// after a frame's bytes ("Length = 230000 BitCount = 119"), Statistic lines. What it skips and
// counts: CANFD lines, symbolic names in place of identifiers, TxRq, anything else it does not
// know.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tran/candump/append_log.h"
#include "tran/capture/capture_entry.h"
#include "tran/capture/capture_text.h"

namespace tran {

// "Tue Nov 14 10:13:20.123 pm 2023": the local time, to the millisecond (truncated).
std::string AscDate(FrameTime time);
// The dates above, also "Nov 14 22:13:20 2023", "Di Okt 10 09:00:00.000 2023".
std::optional<FrameTime> ParseAscDate(std::string_view text);

// The lines of one entry, its time counted from the file's start.
void AppendAscFrame(std::string& out, FrameTime since_start, unsigned channel,
                    const CaptureEntry& frame);
void AppendAscEvent(std::string& out, FrameTime since_start, unsigned channel,
                    const CaptureEntry& event);

// Entries into the ASC files of one log. Channels are numbered over the encoder's life, so a
// rotated file's channel 2 is the first file's channel 2 too; each file names the interface of
// a channel before its first line there.
class AscEncoder {
 public:
  explicit AscEncoder(bool events_logged = true) : events_(events_logged) {}
  // A new file: the header comes before its first entry, whose millisecond starts its times.
  void StartFile();
  // A file that holds an ASC capture starting at `start`: a trigger block of its own follows,
  // its times counted from that start, after a '\n' where the file's last line lacks one.
  void StartAppending(FrameTime start, bool needs_newline);
  // One unit per line: the header (or a block's beginning) and each channel's name are units
  // of no frame. Events are left out when the header says none are logged.
  void Encode(std::span<const CaptureEntry> entries, EncodedBatch& batch);
  // Only `bytes` of the last batch reached the file.
  void Kept(std::size_t bytes);
  // "End TriggerBlock\n" once the file's block began, else ""; the block is closed after it.
  std::string Trailer();

 private:
  void BeginBlock(FrameTime first, EncodedBatch& batch);
  unsigned Channel(const std::string& iface, EncodedBatch& batch);

  bool events_;
  std::vector<std::string> channels_;  // channel n + 1's interface
  std::vector<bool> named_;            // in the current file
  std::optional<FrameTime>
      start_;  // the current file's; unknown in a new file until its first entry
  bool appending_ = false;
  bool needs_newline_ = false;
  bool block_open_ = false;
  // What the last batch changed, to undo for the part that did not reach the file.
  std::optional<std::size_t> block_began_;                           // the end of the block's start
  std::vector<std::pair<std::size_t, std::size_t>> named_in_batch_;  // (end, channel index)
};

// Reads ASC lines one at a time (each without its '\n').
class AscParser {
 public:
  ParsedLine Parse(std::string_view line, CaptureEntry& entry);
  // The start the file's times count from: the exact comment, else the date, else the first
  // Begin Triggerblock's date; nullopt while none was read.
  std::optional<FrameTime> Start() const;
  bool SawBase() const { return saw_base_; }
  bool Relative() const { return relative_; }

 private:
  ParsedLine ParseHeader(std::string_view line);
  void ParseComment(std::string_view comment);
  ParsedLine ParseTimed(FrameTime offset, std::string_view rest, CaptureEntry& entry);
  ParsedLine ParseFrame(std::string_view id, std::string_view rest, CaptureEntry& entry);
  ParsedLine ParseStatus(FrameTime time, std::string_view channel, std::string_view rest,
                         CaptureEntry& entry);
  void ParseErrorFrame(std::string_view rest, CaptureEntry& entry);
  std::optional<std::uint32_t> Number(std::string_view token, std::uint32_t max) const;
  std::optional<FrameTime> TimeOf(FrameTime offset);
  std::string IfaceOf(unsigned channel) const;

  bool hex_ = true;
  bool relative_ = false;
  bool saw_base_ = false;
  std::optional<FrameTime> exact_start_;
  std::optional<FrameTime> date_;
  std::optional<FrameTime> block_date_;
  FrameTime last_ = 0;  // the last line's time, for relative times
  bool timed_ = false;
  std::vector<std::pair<unsigned, std::string>> names_;  // channel, interface
};

}  // namespace tran
