// ovnetload against a raw Asio server answering a fixed frame, next to a raw Asio coroutine
// client sending the same probe frames: calls per second at 1,000 users and the median
// latency at one paced user, side by side. And 10,000 users against ovnetsim --quiet: the
// client's peak RSS per user. Each benchmark is one measured run (a few seconds); the
// figures are the counters.
//
//   build/bin/load_bench            (ovnetload and ovnetsim from the same bin directory)

// Asio 1.18's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "BenchFrames.h"
#include "BenchMain.h"
#include "support/ChildProcess.h"
#include "support/SimProcess.h"
#include "utuFrame.h"
#include "utuMessages.h"

namespace ovnet::bench {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Header field: the sequence number, ten digits.
constexpr size_t kSequenceAt = 14;
constexpr size_t kFieldWidth = 10;
constexpr auto kRunTime = std::chrono::seconds(3);

// The raw server: one thread, a coroutine per connection, answering every frame with a
// fixed answer frame carrying the request's sequence number.
class RawServer {
 public:
  RawServer() : acceptor_(context_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    acceptor_.listen(4096);
    answer_ = WriteFrame(*mxAnswerMessage::Create(0, 0, 0));
    asio::co_spawn(context_, Accept(), asio::detached);
    thread_ = std::thread([this] { context_.run(); });
  }
  ~RawServer() {
    context_.stop();
    thread_.join();
  }
  int Port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket =
          co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) continue;
      asio::co_spawn(context_, Serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> Serve(tcp::socket socket) {
    socket.set_option(tcp::no_delay(true));
    std::string request;
    std::string answer = answer_;
    for (;;) {
      if (!co_await ReadFrameAsync(socket, request)) co_return;
      answer.replace(kSequenceAt, kFieldWidth, request, kSequenceAt, kFieldWidth);
      boost::system::error_code ec;
      co_await asio::async_write(socket, asio::buffer(answer),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  asio::io_context context_{1};
  tcp::acceptor acceptor_;
  std::string answer_;
  std::thread thread_;
};

// The raw client: users coroutines on one thread, each on its own connection sending the
// probe frame and reading the answer. With a rate, each user keeps a fixed schedule and
// latency is taken from the scheduled time, as ovnetload's open model does.
struct RawFigures {
  uint64_t Calls = 0;
  double Seconds = 0;
  std::vector<int64_t> LatenciesNs;
};

RawFigures RunRawClient(int port, int users, double rate) {
  asio::io_context context(1);
  RawFigures figures;
  const Clock::time_point start = Clock::now() + std::chrono::milliseconds(200 + users / 10);
  const Clock::time_point end = start + kRunTime;
  const Clock::duration interval =
      rate > 0
          ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(users / rate))
          : Clock::duration(0);
  auto user = [&](int index) -> asio::awaitable<void> {
    tcp::socket socket(context);
    boost::system::error_code ec;
    co_await socket.async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true));
    std::unique_ptr<mxMessage> probe = mxRequestMessage::Create(14, 0, 0);
    std::string answer;
    asio::steady_timer timer(context);
    Clock::time_point next = start + interval * index / users;
    if (rate <= 0) next = start;
    timer.expires_at(next);
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    for (;;) {
      Clock::time_point scheduled = next;
      if (rate > 0) {
        next += interval;
        if (scheduled > Clock::now()) {
          timer.expires_at(scheduled);
          co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
      } else {
        scheduled = Clock::now();
      }
      if (scheduled >= end) break;
      probe->Sequence = NextSequence();
      const std::string frame = WriteFrame(*probe);
      co_await asio::async_write(socket, asio::buffer(frame),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !co_await ReadFrameAsync(socket, answer)) break;
      ++figures.Calls;
      if (rate > 0) figures.LatenciesNs.push_back((Clock::now() - scheduled).count());
    }
  };
  for (int i = 0; i < users; ++i) asio::co_spawn(context, user(i), asio::detached);
  context.run();
  figures.Seconds = std::chrono::duration<double>(kRunTime).count();
  return figures;
}

// Run a program of the bin directory to its end; answers its standard output, and its
// peak RSS in KiB through maxRssKb.
std::string RunProgram(const std::string& name, const std::vector<std::string>& args,
                       long* maxRssKb = nullptr) {
  testing::ProgramResult result = testing::RunProgram(testing::BinDir() + name, args);
  if (maxRssKb != nullptr) *maxRssKb = result.PeakRssKiB;
  return result.Stdout;
}

nlohmann::json RunOvnetload(int port, std::vector<std::string> extra, long* maxRssKb = nullptr) {
  std::vector<std::string> args{
      "-H", "127.0.0.1", "-p", std::to_string(port), "--no-progress", "--format", "json"};
  args.insert(args.end(), extra.begin(), extra.end());
  return nlohmann::json::parse(RunProgram("ovnetload", args, maxRssKb), nullptr, false);
}

const std::string kRunSeconds = std::to_string(kRunTime.count()) + "s";

// The raw client runs as its own process (this program with --raw-client), as ovnetload
// does, so both pay the same wake-ups and scheduling.
nlohmann::json RunRawClientProcess(int port, int users, double rate) {
  return nlohmann::json::parse(
      RunProgram("load_bench", {"--raw-client", std::to_string(port), std::to_string(users),
                                std::to_string(rate)}),
      nullptr, false);
}

int RunRawClientMain(char** argv) {
  RawFigures f = RunRawClient(std::atoi(argv[2]), std::atoi(argv[3]), std::atof(argv[4]));
  std::sort(f.LatenciesNs.begin(), f.LatenciesNs.end());
  nlohmann::json j;
  j["calls_per_second"] = static_cast<double>(f.Calls) / f.Seconds;
  j["p50_us"] = f.LatenciesNs.empty() ? 0 : f.LatenciesNs[f.LatenciesNs.size() / 2] / 1e3;
  std::puts(j.dump().c_str());
  return 0;
}

void BM_Throughput1000Users_Raw(benchmark::State& state) {
  RawServer server;
  for (auto _ : state) {
    nlohmann::json f = RunRawClientProcess(server.Port(), 1000, 0);
    if (f.is_discarded())
      state.SkipWithError("raw client failed");
    else
      state.counters["calls_per_second"] = f["calls_per_second"].get<double>();
  }
}

void BM_Throughput1000Users_Ovnetload(benchmark::State& state) {
  RawServer server;
  for (auto _ : state) {
    nlohmann::json report = RunOvnetload(server.Port(), {"-c", "1000", "-z", kRunSeconds});
    if (report.is_discarded() || report["errors"] != 0)
      state.SkipWithError("run failed");
    else
      state.counters["calls_per_second"] = report["calls_per_second"].get<double>();
  }
}

void BM_Paced1User_Raw(benchmark::State& state) {
  RawServer server;
  for (auto _ : state) {
    nlohmann::json f = RunRawClientProcess(server.Port(), 1, 1000);
    if (f.is_discarded()) {
      state.SkipWithError("raw client failed");
      continue;
    }
    state.counters["p50_us"] = f["p50_us"].get<double>();
    state.counters["calls_per_second"] = f["calls_per_second"].get<double>();
  }
}

void BM_Paced1User_Ovnetload(benchmark::State& state) {
  RawServer server;
  for (auto _ : state) {
    nlohmann::json report =
        RunOvnetload(server.Port(), {"-c", "1", "--rate", "1000", "-z", kRunSeconds});
    if (report.is_discarded() || report["errors"] != 0) {
      state.SkipWithError("run failed");
      continue;
    }
    state.counters["p50_us"] = report["latency_seconds"]["p50"].get<double>() * 1e6;
    state.counters["calls_per_second"] = report["calls_per_second"].get<double>();
  }
}

// Peak RSS of ovnetload with 10,000 users against ovnetsim --quiet, less that of one user,
// per user.
void BM_Memory10000Users_Ovnetload(benchmark::State& state) {
  testing::SimProcess sim({"--quiet"});
  const int port = sim.Port();
  for (auto _ : state) {
    long one = 0, many = 0;
    nlohmann::json small = RunOvnetload(port, {"-c", "1", "-n", "20000"}, &one);
    nlohmann::json large = RunOvnetload(port, {"-c", "10000", "-n", "20000"}, &many);
    if (large.is_discarded() || large["errors"] != 0 || large["count"] != 20000)
      state.SkipWithError("the 10,000-user run failed");
    state.counters["rss_kib_1_user"] = static_cast<double>(one);
    state.counters["rss_kib_10000_users"] = static_cast<double>(many);
    state.counters["kib_per_user"] = static_cast<double>(many - one) / 9999.0;
    if (!large.is_discarded())
      state.counters["calls_per_second"] = large["calls_per_second"].get<double>();
  }
}

BENCHMARK(BM_Throughput1000Users_Raw)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Throughput1000Users_Ovnetload)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Paced1User_Raw)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Paced1User_Ovnetload)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Memory10000Users_Ovnetload)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int RawClientMain(char** argv) {
  return RunRawClientMain(argv);
}

}  // namespace ovnet::bench

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--raw-client")
    return ovnet::bench::RawClientMain(argv);
  ovnet::bench::KeepFreedMemoryInTheHeap();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
