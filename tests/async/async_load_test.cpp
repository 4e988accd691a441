// Many asynchronous sessions on one thread against one simulator process: 10,000 over TCP
// and 1,000 through the tunnel front, all open at once, each answered. The simulator runs
// as its own process, since both ends in one process would need 20,000 descriptors.

#include <sys/resource.h>

// Asio 1.18's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ovAsyncSession.h"
#include "support/SimProcess.h"
#include "support/TestSupport.h"

namespace ovnet {
namespace {

namespace asio = boost::asio;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Connections are opened this many at a time: the listen backlog holds 4,096.
constexpr int kStep = 1000;
constexpr auto kLimit = std::chrono::seconds(120);

// Raise the open-files limit to its hard maximum; answers the limit now in force.
rlim_t RaiseFileLimit() {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  getrlimit(RLIMIT_NOFILE, &files);
  return files.rlim_cur;
}

struct Counts {
  int Opened = 0;
  int Answered = 0;
  int Closed = 0;
  int Failed = 0;
  std::string FirstError;

  void Fail(const std::exception& e) {
    if (Failed++ == 0) FirstError = e.what();
  }
};

// Open count sessions in steps, then send one probe on each with all of them open, then
// close them; every step bounded by kLimit.
void HoldSessions(int count, const std::string& connection) {
  asio::io_context io;
  std::vector<std::unique_ptr<AsyncSession>> sessions;
  Counts counts;
  auto runUntil = [&](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    io.restart();
    while (!done() && counts.Failed == 0 && std::chrono::steady_clock::now() < deadline)
      io.run_for(std::chrono::milliseconds(50));
    ASSERT_EQ(counts.Failed, 0) << counts.FirstError;
    ASSERT_TRUE(done()) << "not done within the time limit";
  };

  for (int first = 0; first < count; first += kStep) {
    const int last = std::min(count, first + kStep);
    for (int i = first; i < last; ++i) {
      sessions.push_back(std::make_unique<AsyncSession>(io.get_executor()));
      asio::co_spawn(
          io,
          [&counts, &session = *sessions.back(), connection]() -> asio::awaitable<void> {
            try {
              co_await session.Open(connection);
              ++counts.Opened;
            } catch (const std::exception& e) {
              counts.Fail(e);
            }
          },
          asio::detached);
    }
    runUntil([&] { return counts.Opened == last; });
    if (::testing::Test::HasFatalFailure()) return;
  }

  for (auto& s : sessions) {
    asio::co_spawn(
        io,
        [&counts, &session = *s]() -> asio::awaitable<void> {
          try {
            auto probe = mxRequestMessage::Create(14, 0, 0);
            std::unique_ptr<mxMessage> answer = co_await session.Execute(*probe, true);
            if (answer->Code == 0) ++counts.Answered;
            co_await session.Close();
            ++counts.Closed;
          } catch (const std::exception& e) {
            counts.Fail(e);
          }
        },
        asio::detached);
  }
  runUntil([&] { return counts.Closed == count; });
  EXPECT_EQ(counts.Answered, count);
}

class AsyncLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kSanitized) GTEST_SKIP() << "load tests run in the default build only";
    const rlim_t limit = RaiseFileLimit();
    if (limit < 10100) GTEST_SKIP() << "the open-files limit is " << limit;
  }
};

TEST_F(AsyncLoad, TenThousandTcpSessions) {
  testing::SimProcess sim({"--quiet"});
  HoldSessions(10000,
               "ServerName=127.0.0.1;PortNumber=" + std::to_string(sim.Port()) + ";TimeOut=60000");
  EXPECT_EQ(sim.Stop(), 0);
}

TEST_F(AsyncLoad, ThousandTunnelSessions) {
  testing::SimProcess sim({"--quiet", "--http-port", "0"});
  // A session's tunnel connection is made by its first request: each keeps its own.
  HoldSessions(1000,
               "Provider=http;HTTPTunnelURL=http://127.0.0.1:" + std::to_string(sim.HttpPort()) +
                   "/tunnel;ServerName=app1;PortNumber=5345;HTTPTunnelProtocolVersion=1.1;"
                   "TimeOut=60000");
  EXPECT_EQ(sim.Stop(), 0);
}

}  // namespace
}  // namespace ovnet
