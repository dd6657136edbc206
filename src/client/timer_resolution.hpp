// Pacing precision for the length of a client run. Windows' default timer tick is 15.6 ms, with
// which the missed-tick rule would turn --rate 1000 into about 64 packets/s without a word; Linux
// timers are fine-grained already.
#pragma once

namespace skerrow {

// Windows: timeBeginPeriod(1) while it lives (the raised resolution applies to this process only
// on current Windows), timeEndPeriod(1) when it goes. Chosen over a high-resolution waitable timer
// because Asio's own timers then follow it, with no timer thread of ours. Elsewhere: nothing.
class TimerResolutionScope {
 public:
  TimerResolutionScope();
  ~TimerResolutionScope();
  TimerResolutionScope(const TimerResolutionScope&) = delete;
  TimerResolutionScope& operator=(const TimerResolutionScope&) = delete;

 private:
  bool raised_ = false;
};

}  // namespace skerrow
