#pragma once
// The time rules of a response, shared by the links and kept free of I/O: the head (the
// TCP frame header; the tunnel's interim responses, status line and headers) must be
// complete within one Timeout from the start, and after the head each Timeout window must
// bring at least min(1024, bytes still due) body bytes. A loop asks WaitMs before each wait
// and reports what arrived; a peer that stalls or trickles then ends in a time-out instead
// of holding the caller for ever.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "acuExport.h"

namespace ovnet {

class OVNET_API utResponseDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr uint64_t kMinBodyRate = 1024;  // bytes per Timeout window
  static constexpr uint64_t kUnknown = UINT64_MAX;

  // timeoutMs below 0: no limit. start: the later of the end of the request's write and
  // the start of the receive.
  utResponseDeadline(int32_t timeoutMs, Clock::time_point start);

  // The head is complete at now; due body bytes follow (kUnknown when the length is not
  // known).
  void HeadDone(Clock::time_point now, uint64_t due);
  // n body bytes arrived at now.
  void BodyArrived(uint64_t n, Clock::time_point now);
  // Milliseconds the next wait may take: -1 without limit, 0 when the time is up.
  int32_t WaitMs(Clock::time_point now) const;
  bool Limited() const { return timeout_.count() >= 0; }

 private:
  void StartWindow(Clock::time_point now);

  std::chrono::milliseconds timeout_;
  Clock::time_point windowStart_;
  uint64_t due_ = kUnknown;
  uint64_t needed_ = 0;  // body bytes the current window must still bring; 0 in the head
};

}  // namespace ovnet
