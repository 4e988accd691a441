#include "LoadDriver.h"

// Asio 1.18's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <memory>
#include <queue>
#include <set>
#include <vector>

#include "AddRequestFields.h"
#include "LoadProfile.h"
#include "LoadProgress.h"
#include "acuStrings.h"
#include "ovAsyncSession.h"
#include "utuMessages.h"
#include "utuSysUtils.h"

namespace ovnet {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using WallClock = LoadResults::WallClock;

constexpr int32_t kProbeCode = 14;
// The answers the tunnel link makes itself when the link failed carry this code.
constexpr int32_t kTunnelErrorCode = 18;
// Sessions being opened at once: listen backlogs hold a few thousand connections.
constexpr int64_t kOpensInFlight = 500;
// A call cut at -t reads as the link's own time-out, so both count as one result.
constexpr const char* kSocketTimedOut = "Synapse TCP/IP Socket error 10060: Connection timed out";
constexpr const char* kTunnelTimedOut = "Connection timed out";
constexpr auto kProgressPeriod = std::chrono::milliseconds(250);
constexpr auto kLateWarning = std::chrono::seconds(1);

struct User {
  User(asio::io_context& context, int64_t index)
      : Index(index), Timer(context), CallTimer(context) {}
  int64_t Index;  // 1-based, as reported
  std::unique_ptr<AsyncSession> Session;
  std::unique_ptr<mxRequestMessage> Request;
  int32_t UseCaseId = 0;
  asio::steady_timer Timer;
  // Bounds one call by -t; the link's TimeOut alone lets a trickled answer go on.
  // Watches the call under way; re-armed only when it wakes, not for each call, so that a
  // call costs no timer operation.
  asio::steady_timer CallTimer;
  Clock::time_point CallTimerAt = Clock::time_point::max();
  Clock::time_point CallDeadline;
  bool InCall = false;
  bool CallTimedOut = false;
  bool Done = false;
};

class LoadRun {
 public:
  LoadRun(const LoadOptions& options, std::string connectionString, const LoadCallSink& sink)
      : o_(options),
        cs_(std::move(connectionString)),
        sink_(sink),
        gate_(context_),
        progressTimer_(context_),
        signals_(context_, SIGINT, SIGTERM),
        progress_(!options.NoProgress) {
    std::string provider;
    tunnel_ =
        GetConnectionParam(cs_, "Provider", provider, false) && SameTextAscii(provider, "http");
    if (o_.UseCase) {
      if (std::optional<int32_t> number = TryStrToInt(o_.Service)) {
        serviceCode_ = *number;
      } else {
        signalName_ = o_.Service;
      }
      if (!o_.RequestFile.empty()) fileParams_.Append("XMLFile", o_.RequestFile);
      MakeRequest(0);  // the request file's errors, before anything is sent
    }
    if (o_.Rate) {
      profile_ = LoadProfile::Of(*o_.Rate, o_.Warmup, o_.Stages);
    } else if (!o_.Stages.empty()) {
      profile_ = LoadProfile::Of(static_cast<double>(o_.StartUsers), o_.Warmup, o_.Stages);
    }
  }

  LoadRunOutcome Go() {
    gate_.expires_at(Clock::time_point::max());
    users_.reserve(static_cast<size_t>(o_.Users));
    for (int64_t i = 1; i <= o_.Users; ++i) users_.push_back(std::make_unique<User>(context_, i));
    active_ = o_.Users;
    for (auto& user : users_) asio::co_spawn(context_, UserLoop(*user), asio::detached);
    signals_.async_wait([this](const boost::system::error_code& ec, int) {
      if (!ec) Interrupt();
    });
    if (progress_.Shown()) asio::co_spawn(context_, Progress(), asio::detached);
    context_.run();
    progress_.Finish();
    if (started_ && o_.Rate && deadline_ && !interrupted_) {
      // The schedule's calls no user reached before the end: dropped.
      while (std::optional<Clock::time_point> slot = ClaimSlot()) {
        if (*slot < t0_) continue;
        WarnInsufficientUsers();
        outcome_.Results.RecordDrop(Wall(*slot));
      }
    }
    if (started_) {
      // Every second up to the last call's end or the last drop has its entry.
      SampleInFlight(std::max(lastEnd_, t0_));
      auto& series = outcome_.Results.Series;
      const int64_t last = std::max(LoadUnixSecond(Wall(std::max(lastEnd_, t0_))),
                                    series.empty() ? nextSecond_ : series.rbegin()->first);
      for (; nextSecond_ <= last; ++nextSecond_) series[nextSecond_].InFlight = inFlight_;
    }
    EmitRows(true);

    outcome_.Interrupted = interrupted_;
    outcome_.WarmupCalls = warmupCalls_;
    LoadResults& r = outcome_.Results;
    if (started_) {
      r.Started = wall0_;
      const Clock::duration total = std::max(lastEnd_, t0_) - t0_;
      r.Ended = wall0_ + std::chrono::duration_cast<WallClock::duration>(total);
      r.TotalSeconds = std::chrono::duration<double>(total).count();
    } else {
      r.Started = r.Ended = WallClock::now();
    }
    return std::move(outcome_);
  }

 private:
  std::unique_ptr<mxRequestMessage> MakeRequest(int32_t useCaseId) {
    if (!o_.UseCase) return mxRequestMessage::Create(kProbeCode, 0, 0);
    auto request = mxRequestMessage::Create(serviceCode_, useCaseId, 0);
    AddRequestFields(fileParams_, {}, false, request->Root());
    request->SetSignalName(signalName_);
    return request;
  }

  asio::awaitable<void> Sleep(User& user, Clock::time_point until) {
    boost::system::error_code ec;
    user.Timer.expires_at(until);
    co_await user.Timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  // Open the user's session (log in and open the use case in use-case mode); answers the
  // failure text, or nullopt when opened.
  // Wait until fewer than kOpensInFlight sessions are being opened; the turn is then the
  // user's until OpenUser ends.
  asio::awaitable<void> AwaitOpenTurn(User& user) {
    if (opening_ < kOpensInFlight) {
      ++opening_;
      co_return;
    }
    openQueue_.push_back(&user);
    co_await Sleep(user, Clock::time_point::max());  // woken by the turn handed over
  }

  // Hand the turn to the next user waiting, or give it back.
  void EndOpenTurn() {
    if (openQueue_.empty()) {
      --opening_;
      return;
    }
    User* next = openQueue_.front();
    openQueue_.pop_front();
    next->Timer.cancel();
  }

  asio::awaitable<std::optional<std::string>> OpenUser(User& user) {
    co_await AwaitOpenTurn(user);
    if (interrupted_) co_return std::string("Operation canceled");
    std::optional<std::string> error;
    bool loggedIn = false;
    user.Session = std::make_unique<AsyncSession>(context_.get_executor());
    try {
      co_await user.Session->Open(cs_, o_.UseCase.has_value());
      loggedIn = o_.UseCase.has_value();
      if (o_.UseCase)
        user.UseCaseId = co_await user.Session->FindUseCase(std::to_string(*o_.UseCase));
      user.Request = MakeRequest(user.UseCaseId);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (error && loggedIn && !interrupted_) {
      // A refused lookup: log out before giving the session up.
      try {
        co_await user.Session->Close();
      } catch (const std::exception&) {
      }
    }
    if (error) {
      user.Session.reset();
      lastOpenError_ = *error;
    } else {
      ++sessionsOpened_;
    }
    EndOpenTurn();
    co_return error;
  }

  // Every user has tried its first open: the warm-up (or the counted calls) begin.
  void Begin() {
    started_ = true;
    w0_ = Clock::now();
    t0_ = w0_ + std::chrono::duration_cast<Clock::duration>(o_.Warmup);
    wall0_ = WallClock::now() + std::chrono::duration_cast<WallClock::duration>(t0_ - w0_);
    if (o_.Duration) deadline_ = t0_ + std::chrono::duration_cast<Clock::duration>(*o_.Duration);
    for (const LoadStage& stage : o_.Stages) {
      if (!deadline_) deadline_ = t0_;
      *deadline_ += std::chrono::duration_cast<Clock::duration>(stage.Duration);
    }
    nextSecond_ = LoadUnixSecond(wall0_);
    if (sessionsOpened_ == 0) {
      outcome_.NoSession = lastOpenError_;
      stopping_ = true;
    }
    gate_.cancel();
  }

  WallClock::time_point Wall(Clock::time_point t) const {
    return wall0_ + std::chrono::duration_cast<WallClock::duration>(t - t0_);
  }

  // A counted call is on its way: its row, when it comes, is not earlier than claimed.
  void Claim(Clock::time_point claimed) {
    if (sink_) pending_.insert(claimed);
  }
  void Unclaim(Clock::time_point claimed) {
    if (sink_) pending_.erase(pending_.find(claimed));
  }

  void Record(User& user, Clock::time_point claimed, Clock::time_point start, Clock::time_point end,
              std::optional<Clock::duration> latency, const std::string& result) {
    std::optional<int64_t> ns;
    if (latency) ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*latency).count();
    outcome_.Results.Record(Wall(end), ns, result);
    if (!sink_) return;
    Unclaim(claimed);
    rows_.push(Row{start, user.Index, ns, result});
    EmitRows(false);
  }

  void Drop(Clock::time_point scheduled) {
    WarnInsufficientUsers();
    Unclaim(scheduled);
    outcome_.Results.RecordDrop(Wall(scheduled));
    EmitRows(false);
  }

  // Hand the sink the rows no call still under way can precede, in time order.
  void EmitRows(bool all) {
    while (!rows_.empty() && (all || pending_.empty() || rows_.top().At <= *pending_.begin())) {
      const Row& row = rows_.top();
      sink_(Wall(row.At), row.User, row.Ns, row.Result);
      rows_.pop();
    }
  }

  // The calls in flight as each second of the series ended; called before their number
  // changes.
  void SampleInFlight(Clock::time_point now) {
    if (now < t0_) return;
    for (const int64_t second = LoadUnixSecond(Wall(now)); nextSecond_ < second; ++nextSecond_)
      outcome_.Results.Series[nextSecond_].InFlight = inFlight_;
  }

  // The open model's next call: its scheduled time; nullopt when the schedule, -n or the
  // duration is through.
  std::optional<Clock::time_point> ClaimSlot() {
    std::optional<double> at = profile_->TimeOfCall(nextSlot_);
    if (!at) return std::nullopt;
    const Clock::time_point slot =
        w0_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*at));
    if (deadline_ && slot >= *deadline_) return std::nullopt;
    const bool counted = slot >= t0_;
    if (counted && o_.Calls && claimed_ >= *o_.Calls) return std::nullopt;
    ++nextSlot_;
    if (counted) ++claimed_;
    return slot;
  }

  // Closed model with stages: wait until the ramp holds this user; false when it never
  // will again before the end.
  asio::awaitable<bool> AwaitTurnOnRamp(User& user) {
    const double level = static_cast<double>(user.Index) - 0.5;
    const double now = std::chrono::duration<double>(Clock::now() - w0_).count();
    std::optional<double> from = profile_->FirstAtLeast(level, now);
    if (!from) co_return false;
    const Clock::time_point at =
        w0_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*from));
    if (deadline_ && at >= *deadline_) co_return false;
    if (at > Clock::now()) co_await Sleep(user, at);
    co_return !stopping_;
  }

  void WarnIfLate(Clock::time_point scheduled, Clock::time_point now) {
    if (now - scheduled >= kLateWarning) WarnInsufficientUsers();
  }

  // Said once, as soon as calls fall a second behind or the first is dropped.
  void WarnInsufficientUsers() {
    if (warnedLate_) return;
    warnedLate_ = true;
    progress_.Finish();
    const std::string line = "ovnetload: insufficient users: calls start behind their schedule; " +
                             std::to_string(o_.Users) +
                             " users (-c) cannot carry the rate; calls not started by the end "
                             "are dropped\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }

  asio::awaitable<void> UserLoop(User& user) {
    asio::co_spawn(context_, WatchCalls(user), asio::detached);
    try {
      co_await Calls(user);
    } catch (const std::exception&) {
      // Nothing a user does raises past Calls; a failure here only ends this user.
    }
    user.Done = true;
    user.CallTimer.cancel();
    user.Session.reset();
    if (--active_ == 0) {
      progressTimer_.cancel();
      boost::system::error_code ignored;
      signals_.cancel(ignored);
    }
  }

  asio::awaitable<void> Calls(User& user) {
    if (!stopping_) co_await OpenUser(user);
    if (++initialOpens_ == o_.Users && !started_) {
      Begin();
    } else if (!started_) {
      boost::system::error_code ec;
      co_await gate_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!started_) co_return;  // interrupted while opening

    while (!stopping_) {
      Clock::time_point scheduled;
      bool counted = false;
      if (o_.Rate) {
        std::optional<Clock::time_point> slot = ClaimSlot();
        if (!slot) break;
        scheduled = *slot;
        counted = scheduled >= t0_;
        if (counted) Claim(scheduled);
        if (scheduled > Clock::now()) co_await Sleep(user, scheduled);
        if (stopping_) {
          if (counted) Unclaim(scheduled);
          break;
        }
        const Clock::time_point now = Clock::now();
        if (deadline_ && now >= *deadline_) {
          if (counted) Drop(scheduled);
          break;
        }
        WarnIfLate(scheduled, now);
      } else {
        if (profile_ && !co_await AwaitTurnOnRamp(user)) break;
        scheduled = Clock::now();
        if (deadline_ && scheduled >= *deadline_) break;
        counted = scheduled >= t0_;
        if (counted) {
          if (o_.Calls && claimed_ >= *o_.Calls) break;
          ++claimed_;
          Claim(scheduled);
        }
      }

      if (!user.Session) {
        std::optional<std::string> failed = co_await OpenUser(user);
        if (interrupted_) {
          if (counted) Unclaim(scheduled);
          break;
        }
        if (failed) {
          if (counted)
            Record(user, scheduled, scheduled, Clock::now(), std::nullopt, kLoadResultOpen);
          continue;
        }
        // No call starts after the end, also after a slow reopen.
        if (deadline_ && Clock::now() >= *deadline_) {
          if (counted && o_.Rate) {
            Drop(scheduled);
          } else if (counted) {
            Unclaim(scheduled);
          }
          break;
        }
      }
      user.Request->Sequence = NextSequence();
      const Clock::time_point sent = Clock::now();
      const Clock::time_point start = o_.Rate ? scheduled : sent;
      std::string result = kLoadResultOk;
      bool linkFailed = false;
      SampleInFlight(sent);
      ++inFlight_;
      StartCallLimit(user, sent);
      try {
        co_await user.Session->Execute(*user.Request, true);
      } catch (const ucException& e) {
        linkFailed = tunnel_ && e.ErrorCode == kTunnelErrorCode;
        result =
            linkFailed ? LoadFailureResult(e.what()) : LoadServerErrorResult(e.ErrorCode, e.what());
      } catch (const std::exception& e) {
        linkFailed = true;
        result = LoadFailureResult(e.what());
      }
      user.InCall = false;
      if (user.CallTimedOut) {
        linkFailed = true;
        result = tunnel_ ? kTunnelTimedOut : kSocketTimedOut;
      }
      const Clock::time_point end = Clock::now();
      SampleInFlight(end);
      --inFlight_;
      if (interrupted_) {  // ended by the interrupt: not a result of the server
        if (counted) Unclaim(scheduled);
        break;
      }
      // The next call gets a new session (untimed).
      if (linkFailed) user.Session.reset();
      if (!counted) {
        ++warmupCalls_;
        continue;
      }
      lastEnd_ = std::max(lastEnd_, end);
      Record(user, scheduled, start, end, end - start, result);
    }

    if (user.Session && !interrupted_) {
      try {
        if (o_.UseCase) co_await user.Session->EndUseCase(user.UseCaseId);
        co_await user.Session->Close();
      } catch (const std::exception&) {
        // The counted calls are over; ending the session is courtesy.
      }
    }
  }

  // Cut the user's call when -t runs out: the session is closed and reopened for the next.
  void StartCallLimit(User& user, Clock::time_point sent) {
    user.InCall = true;
    user.CallTimedOut = false;
    user.CallDeadline = sent + std::chrono::duration_cast<Clock::duration>(o_.Timeout);
    // The watch sleeps past this call's limit (idle, or cut the last call): wake it.
    if (user.CallTimerAt > user.CallDeadline) user.CallTimer.cancel();
  }

  asio::awaitable<void> WatchCalls(User& user) {
    while (!user.Done) {
      const bool watching = user.InCall && !user.CallTimedOut;
      user.CallTimerAt = watching ? user.CallDeadline : Clock::time_point::max();
      user.CallTimer.expires_at(user.CallTimerAt);
      boost::system::error_code ec;
      co_await user.CallTimer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (user.Done || interrupted_) break;
      if (user.InCall && !user.CallTimedOut && Clock::now() >= user.CallDeadline && user.Session) {
        user.CallTimedOut = true;
        user.Session->Cancel();
      }
    }
  }

  void Interrupt() {
    interrupted_ = stopping_ = true;
    for (auto& user : users_) {
      user->Timer.cancel();
      if (user->Session) user->Session->Cancel();
    }
    gate_.cancel();
  }

  asio::awaitable<void> Progress() {
    while (active_ > 0) {
      const Clock::time_point now = Clock::now();
      LoadProgressState state;
      if (started_ && now >= t0_) {
        const double elapsed = std::chrono::duration<double>(now - t0_).count();
        state.ElapsedSeconds = elapsed;
        state.Calls = outcome_.Results.Count;
        state.Errors = outcome_.Results.Errors();
        const double rate = elapsed > 0 ? static_cast<double>(state.Calls) / elapsed : 0;
        if (o_.Calls) {
          state.Done = static_cast<double>(claimed_) / static_cast<double>(*o_.Calls);
          if (rate > 0) state.RemainingSeconds = static_cast<double>(*o_.Calls - claimed_) / rate;
        }
        if (deadline_) {
          const double total = std::chrono::duration<double>(*deadline_ - t0_).count();
          if (elapsed / total >= state.Done) {
            state.Done = elapsed / total;
            state.RemainingSeconds = std::max(0.0, total - elapsed);
          }
        }
      } else {
        state.WarmingUp = started_;
      }
      progress_.Draw(state);
      boost::system::error_code ec;
      progressTimer_.expires_after(kProgressPeriod);
      co_await progressTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  const LoadOptions& o_;
  const std::string cs_;
  const LoadCallSink& sink_;
  bool tunnel_ = false;
  int32_t serviceCode_ = 0;
  std::string signalName_;
  ParameterList fileParams_;
  std::optional<LoadProfile> profile_;
  uint64_t nextSlot_ = 0;
  int64_t inFlight_ = 0;
  int64_t nextSecond_ = 0;
  bool warnedLate_ = false;
  struct Row {
    Clock::time_point At;
    int64_t User;
    std::optional<int64_t> Ns;
    std::string Result;
  };
  struct Later {
    bool operator()(const Row& a, const Row& b) const { return a.At > b.At; }
  };
  std::multiset<Clock::time_point> pending_;
  std::priority_queue<Row, std::vector<Row>, Later> rows_;

  asio::io_context context_{1};
  asio::steady_timer gate_;
  asio::steady_timer progressTimer_;
  asio::signal_set signals_;
  LoadProgress progress_;
  std::vector<std::unique_ptr<User>> users_;
  std::deque<User*> openQueue_;

  int64_t active_ = 0;
  int64_t opening_ = 0;
  int64_t initialOpens_ = 0;
  uint64_t sessionsOpened_ = 0;
  std::string lastOpenError_;
  bool started_ = false;
  bool stopping_ = false;
  bool interrupted_ = false;
  Clock::time_point w0_;
  Clock::time_point t0_;
  Clock::time_point lastEnd_;
  WallClock::time_point wall0_;
  std::optional<Clock::time_point> deadline_;
  int64_t claimed_ = 0;
  uint64_t warmupCalls_ = 0;
  LoadRunOutcome outcome_;
};

}  // namespace

LoadRunOutcome RunLoad(const LoadOptions& options, const std::string& connectionString,
                       const LoadCallSink& sink) {
  LoadRun run(options, connectionString, sink);
  return run.Go();
}

}  // namespace ovnet
