#pragma once
// The run itself: virtual users as coroutines on one io_context, each with its own
// asynchronous session. All users open their sessions first (untimed), then warm up, then
// make the counted calls until -n, -z or the end of the stages is reached or SIGINT
// arrives; each call is bounded by -t.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "LoadOptions.h"
#include "LoadReport.h"

namespace ovnet {

struct LoadRunOutcome {
  LoadResults Results;
  uint64_t WarmupCalls = 0;
  // Set when not one session could be opened: the reason (the last open failure).
  std::optional<std::string> NoSession;
  bool Interrupted = false;
};

// Told of each counted call, in the order of their start times: when it started (its scheduled time
// in the open model), the user (1-based), its latency (none for a failed reopen) and its result
// text.
using LoadCallSink =
    std::function<void(LoadResults::WallClock::time_point start, int64_t user,
                       std::optional<int64_t> latencyNs, const std::string& result)>;

// Run the load with sessions opened with connectionString. The request file of use-case
// mode is read before anything is sent: its errors raise (std::runtime_error and the XML
// reader's errors). SIGINT ends the run early (Interrupted).
LoadRunOutcome RunLoad(const LoadOptions& options, const std::string& connectionString,
                       const LoadCallSink& sink);

}  // namespace ovnet
