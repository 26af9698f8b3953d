// A message said once per change of what it is about, not once per wake-up: a read error until
// the reads work again, a missing acknowledgement, a drop counter that grew.
//
//   SayOnce<int> read_error;                      // about an errno; 0: nothing wrong
//   read_error.Tell(errno, [&](int) { ReportError("read failed: ..."); });
//   read_error.Tell(0, ...);                      // works again: quiet, and the next error speaks
//
// Tell runs `say` with the state last told, when the new one differs from it.
#pragma once

#include <utility>

namespace tran {

template <typename State>
class SayOnce {
 public:
  explicit SayOnce(State quiet = State{}) : quiet_(quiet), last_(quiet) {}

  // Calls say(previous) when `now` differs from the state last told and is not the quiet one;
  // keeps `now` either way. True when it said.
  template <typename Say>
  bool Tell(const State& now, Say&& say) {
    if (now == last_) return false;
    State previous = std::exchange(last_, now);
    if (now == quiet_) return false;
    std::forward<Say>(say)(previous);
    return true;
  }
  // Back to the quiet state: the next state told is said, whatever it is.
  void Reset() { last_ = quiet_; }
  const State& Last() const { return last_; }

 private:
  State quiet_;
  State last_;
};

}  // namespace tran
