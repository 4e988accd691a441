#include "utuDeadline.h"

#include <algorithm>

namespace ovnet {

utResponseDeadline::utResponseDeadline(int32_t timeoutMs, Clock::time_point start)
    : timeout_(timeoutMs < 0 ? -1 : timeoutMs), windowStart_(start) {}

void utResponseDeadline::StartWindow(Clock::time_point now) {
  windowStart_ = now;
  needed_ = std::min(kMinBodyRate, due_);
}

void utResponseDeadline::HeadDone(Clock::time_point now, uint64_t due) {
  due_ = due;
  StartWindow(now);
}

void utResponseDeadline::BodyArrived(uint64_t n, Clock::time_point now) {
  if (due_ != kUnknown) due_ -= std::min(n, due_);
  // A window that brought its share gives way to a new one from now.
  if (n >= needed_) {
    StartWindow(now);
  } else {
    needed_ -= n;
  }
}

int32_t utResponseDeadline::WaitMs(Clock::time_point now) const {
  if (!Limited()) return -1;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(windowStart_ + timeout_ - now);
  // A wait of less than a millisecond would read as "time is up" too early.
  if (left.count() <= 0) return windowStart_ + timeout_ > now ? 1 : 0;
  return static_cast<int32_t>(left.count());
}

}  // namespace ovnet
