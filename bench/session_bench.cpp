// Round trips per second of ovSession::Execute over loopback against an in-process server
// made with the TCP link's server mode, beside a plain Asio socket ping-pong of the same
// frame bytes. Nagle is off on every socket. After the runs it prints session / raw.

#include <benchmark/benchmark.h>

#include <unistd.h>
#include "BenchFrames.h"
#include "BenchMain.h"
#include "BenchMessages.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ovuSession.h"
#include "utuFrame.h"
#include "utuLinkSock.h"
#include "utuLinksManager.h"

namespace {

using namespace ovnet;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using bench::SampleRequest;

// Both echo servers below take their answer from here, so the two benchmarks carry the same
// payload back. The link server sends the message itself, the raw one its encoded frame.
std::unique_ptr<mxMessage> SampleAnswer() {
  std::unique_ptr<mxMessage> answer = mxAnswerMessage::CreateBlank();
  answer->Context = 1002;
  answer->Root().AddField("Retorno").SetAsText("ok");
  return answer;
}

// Serves one connection: every request gets the sample answer, until the client leaves.
class LinkEchoServer {
 public:
  // Port 0 lets the system pick a free port. The server is created before the thread starts, so
  // Port() can be read as soon as the constructor returns.
  LinkEchoServer() : server_(utLinkSock::CreateServer("127.0.0.1", 0)) {
    thread_ = std::thread([this] {
      std::unique_ptr<utLinkBasic> link = server_->Accept();
      if (!link) return;
      std::unique_ptr<mxMessage> answer = SampleAnswer();
      try {
        for (;;) {
          std::unique_ptr<mxMessage> request;
          link->Receive(request);
          // One answer object is reused for the whole connection. Its Sequence is set from the
          // request each time, so request 7 is answered with 7.
          answer->Sequence = request->Sequence;
          link->Send(*answer);
        }
      } catch (const std::exception&) {
        // The client closed the connection.
      }
    });
  }
  // The join waits for the loop above to end, which happens when the client's leaving makes
  // Receive or Send throw. The client must therefore be gone before this runs.
  ~LinkEchoServer() { thread_.join(); }
  int32_t Port() const { return server_->LocalPort(); }

 private:
  std::unique_ptr<utLinkSock> server_;
  std::thread thread_;
};

// The same exchange with plain sockets and frame bytes prepared in advance.
class RawEchoServer {
 public:
  // Constructing the acceptor with an endpoint also binds it and starts listening, so a client can
  // connect before the thread reaches accept; the kernel queues it. io_ is declared first because
  // the acceptor is built on it.
  RawEchoServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] {
      // Encoded once, outside the loop, so the raw rate holds no cost for building or encoding
      // messages.
      const std::string answer = WriteFrame(*SampleAnswer());
      tcp::socket socket(io_);
      acceptor_.accept(socket);
      socket.set_option(tcp::no_delay(true));
      std::string request;
      try {
        for (;;) {
          bench::ReadFrame(socket, request);
          asio::write(socket, asio::buffer(answer));
        }
      } catch (const std::exception&) {
        // The client closed the connection.
      }
    });
  }
  ~RawEchoServer() { thread_.join(); }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

void BM_SessionExecute(benchmark::State& state) {
  LinkEchoServer server;
  {
    // The inner block destroys the session before the server, whose destructor waits for the
    // client to leave. With both in one scope and the session kept open, the join would hang.
    auto session = ovSession::Create(
        "ServerName=127.0.0.1;PortNumber=" + std::to_string(server.Port()), false);
    std::unique_ptr<mxMessage> request = SampleRequest();
    for (auto _ : state) {
      std::unique_ptr<mxMessage> answer = session->Execute(*request, true);
      benchmark::DoNotOptimize(answer.get());
    }
  }
  // kIsRate divides the count by the measured time: 50,000 iterations in 2 s show as 25,000.
  state.counters["round_trips/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// This thread sleeps while the server thread works, so CPU time would miss part of each round
// trip. Wall time counts all of it.
BENCHMARK(BM_SessionExecute)->UseRealTime();

void BM_RawPingPong(benchmark::State& state) {
  RawEchoServer server;
  {
    const std::string request = WriteFrame(*SampleRequest());
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.Port()));
    socket.set_option(tcp::no_delay(true));
    std::string answer;
    for (auto _ : state) {
      asio::write(socket, asio::buffer(request));
      bench::ReadFrame(socket, answer);
      benchmark::DoNotOptimize(answer.data());
    }
  }
  state.counters["round_trips/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawPingPong)->UseRealTime();

// The console report, then the ratio of the two mean rates.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto counter = run.counters.find("round_trips/s");
      if (counter == run.counters.end()) continue;
      // function_name is the bare name without suffixes such as "/real_time", which is why
      // PrintRatio can look the entries up by function name.
      Rates& rates = rates_[run.run_name.function_name];
      if (run.run_type == Run::RT_Iteration) {
        rates.Sum += counter->second.value;
        ++rates.Count;
      } else if (run.aggregate_name == "mean") {
        rates.Mean = counter->second.value;
      }
    }
  }
  void PrintRatio() const {
    auto session = rates_.find("BM_SessionExecute");
    auto raw = rates_.find("BM_RawPingPong");
    // With a filter that runs just one of the two benchmarks there is nothing to compare, so no
    // ratio is printed.
    if (session == rates_.end() || raw == rates_.end()) return;
    const double sessionRate = session->second.Rate();
    const double rawRate = raw->second.Rate();
    std::printf("session %.0f round trips/s, raw %.0f round trips/s, session/raw = %.3f\n",
                sessionRate, rawRate, sessionRate / rawRate);
  }

 private:
  // The mean rate over the repetitions (from the mean aggregate when only that is reported).
  struct Rates {
    double Sum = 0;
    int Count = 0;
    double Mean = 0;
    // Repetitions of 10, 11 and 12 give 33 / 3 = 11. Mean is used when no single repetition was
    // reported, so a run that reports both is not counted twice.
    double Rate() const { return Count > 0 ? Sum / Count : Mean; }
  };
  std::map<std::string, Rates> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  ovnet::bench::KeepFreedMemoryInTheHeap();
  RegisterLink("tcp/ip", &utLinkSock::Create);
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows from argv, so whatever is left is a mistake and stops
  // the program before any run.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio();
  benchmark::Shutdown();
  return 0;
}
