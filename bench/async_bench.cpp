// AsyncSession under load beside raw Asio, on one client thread each: probes at 1, 64 and
// 1,000 concurrent connections against a raw Asio coroutine server answering a fixed frame
// (in this process, on a thread of its own), once through AsyncSession and once through a
// raw Asio coroutine client that writes the same request frame and reads the answer frame.
// Reported per run: round trips per second (items_per_second) and the client thread's CPU
// time per round trip from getrusage (cpu_us_per_trip). IdleSessionRss opens 10,000 TCP
// sessions to an ovnetsim process and reports the client's RSS growth per session.
//
//   async_bench [--benchmark_filter=...]

#include <sys/resource.h>

// Asio 1.18's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchFrames.h"
#include "BenchMain.h"
#include "ovAsyncSession.h"
#include "support/SimProcess.h"
#include "utuFrame.h"

namespace {

using namespace ovnet;
namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;
using tcp = asio::ip::tcp;

constexpr int32_t kProbeCode = 14;
// Round trips per benchmark iteration, spread over the connections.
constexpr int kTripsPerIteration = 1000;

void RaiseOpenFilesLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// CPU seconds (user and system) of the calling thread.
double ThreadCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

long RssKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A raw Asio server on its own thread: every request frame gets the same answer frame.
class RawServer {
 public:
  RawServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    std::unique_ptr<mxMessage> answer = mxAnswerMessage::CreateBlank();
    answer_ = WriteFrame(*answer);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RawServer() {
    io_.stop();
    thread_.join();
  }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }

 private:
  awaitable<void> Accept() {
    for (;;) {
      error_code ec;
      tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(use_awaitable, ec));
      if (ec) continue;
      socket.set_option(tcp::no_delay(true), ec);
      asio::co_spawn(io_, Serve(std::move(socket)), asio::detached);
    }
  }
  awaitable<void> Serve(tcp::socket socket) {
    std::string buffer;
    while (co_await bench::ReadFrameAsync(socket, buffer)) {
      error_code ec;
      co_await asio::async_write(socket, asio::buffer(answer_),
                                 asio::redirect_error(use_awaitable, ec));
      if (ec) break;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::string answer_;
  std::thread thread_;
};

RawServer& Server() {
  static RawServer server;
  return server;
}

// Runs the iterations: each spawns every connection's share of round trips and runs the
// client context to the end; reports round trips per second and CPU per round trip.
template <class Spawn>
void Measure(benchmark::State& state, asio::io_context& io, int connections, Spawn spawn) {
  const int rounds = std::max(1, kTripsPerIteration / connections);
  int64_t trips = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double before = ThreadCpuSeconds();
    for (int i = 0; i < connections; ++i) spawn(i, rounds);
    io.restart();
    io.run();
    cpu += ThreadCpuSeconds() - before;
    trips += int64_t{rounds} * connections;
  }
  state.SetItemsProcessed(trips);
  state.counters["cpu_us_per_trip"] = cpu * 1e6 / double(trips);
}

void RawClient(benchmark::State& state) {
  RaiseOpenFilesLimit();
  const int connections = static_cast<int>(state.range(0));
  asio::io_context io;
  const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), Server().Port());
  std::vector<std::unique_ptr<tcp::socket>> sockets;
  for (int i = 0; i < connections; ++i) {
    sockets.push_back(std::make_unique<tcp::socket>(io));
    sockets.back()->connect(server);
    sockets.back()->set_option(tcp::no_delay(true));
  }
  std::unique_ptr<mxMessage> probe = mxRequestMessage::Create(kProbeCode, 0, 0);
  const std::string request = WriteFrame(*probe);
  Measure(state, io, connections, [&](int i, int rounds) {
    asio::co_spawn(
        io,
        [&socket = *sockets[i], &request, rounds]() -> awaitable<void> {
          std::string buffer;
          for (int r = 0; r < rounds; ++r) {
            co_await asio::async_write(socket, asio::buffer(request), use_awaitable);
            if (!co_await bench::ReadFrameAsync(socket, buffer))
              throw std::runtime_error("connection ended");
          }
        },
        asio::detached);
  });
}

void Session(benchmark::State& state) {
  RaiseOpenFilesLimit();
  const int connections = static_cast<int>(state.range(0));
  asio::io_context io;
  const std::string connection =
      "ServerName=127.0.0.1;PortNumber=" + std::to_string(Server().Port());
  std::vector<std::unique_ptr<AsyncSession>> sessions;
  for (int i = 0; i < connections; ++i) {
    sessions.push_back(std::make_unique<AsyncSession>(io.get_executor()));
    asio::co_spawn(io, sessions.back()->Open(connection), asio::detached);
  }
  io.run();
  Measure(state, io, connections, [&](int i, int rounds) {
    asio::co_spawn(
        io,
        [&session = *sessions[i], rounds]() -> awaitable<void> {
          std::unique_ptr<mxMessage> probe = mxRequestMessage::Create(kProbeCode, 0, 0);
          for (int r = 0; r < rounds; ++r) co_await session.Execute(*probe, true);
        },
        asio::detached);
  });
}

// RSS growth of this process from 0 to 10,000 idle TCP sessions with ovnetsim.
void IdleSessionRss(benchmark::State& state) {
  RaiseOpenFilesLimit();
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    testing::SimProcess sim({"--quiet"});
    const std::string connection = "ServerName=127.0.0.1;PortNumber=" + std::to_string(sim.Port());
    asio::io_context io;
    std::vector<std::unique_ptr<AsyncSession>> sessions;
    // One session first, so that the context, the heap and the first frames are set up.
    sessions.push_back(std::make_unique<AsyncSession>(io.get_executor()));
    asio::co_spawn(io, sessions.back()->Open(connection), asio::detached);
    io.run();
    const long before = RssKiB();
    // Opened in steps: the listen backlog is bounded.
    for (int opened = 0; opened < count; opened += 1000) {
      for (int i = opened; i < std::min(count, opened + 1000); ++i) {
        sessions.push_back(std::make_unique<AsyncSession>(io.get_executor()));
        asio::co_spawn(io, sessions.back()->Open(connection), asio::detached);
      }
      io.restart();
      io.run();
    }
    const long after = RssKiB();
    int opened = 0;
    for (auto& s : sessions) opened += s->Opened();
    if (opened != count + 1) state.SkipWithError("not every session opened");
    state.counters["rss_kib_per_session"] = double(after - before) / double(count);
  }
}

BENCHMARK(RawClient)->Arg(1)->Arg(64)->Arg(1000)->UseRealTime();
BENCHMARK(Session)->Arg(1)->Arg(64)->Arg(1000)->UseRealTime();
BENCHMARK(IdleSessionRss)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

OVNET_BENCHMARK_MAIN();
