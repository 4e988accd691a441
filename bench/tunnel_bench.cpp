// Round trips per second through the HTTP tunnel against the simulator's tunnel front, run
// in this process on a loopback port: utLinkHTTP::Execute on a kept-alive connection
// (BM_LinkExecute), a plain Beast client posting the same frame bytes on one kept-alive
// connection (BM_RawBeast), and the link with a new connection per request, "1.0"
// (BM_LinkExecuteNewConnection).

#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "BenchMain.h"
#include "BenchMessages.h"
#include "HttpFront.h"
#include "utuFrame.h"
#include "utuLinkHTTP.h"

namespace {

using namespace ovnet;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

using bench::SampleRequest;

// The simulator and its tunnel front on a free loopback port, logging nowhere.
class Front {
 public:
  Front()
      : log_(std::fopen("/dev/null", "w")),
        engine_(SimScenario{}, log_),
        front_(engine_, SimHttpScenario{}, log_) {
    port_ = front_.Listen("127.0.0.1", 0);
    thread_ = std::thread([this] { front_.Run(); });
  }
  ~Front() {
    front_.Stop();
    thread_.join();
    std::fclose(log_);
  }
  int32_t Port() const { return port_; }

 private:
  std::FILE* log_;
  Simulator engine_;
  SimHttpFront front_;
  int32_t port_ = 0;
  std::thread thread_;
};

void Rate(benchmark::State& state) {
  state.counters["round_trips/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void RunLink(benchmark::State& state, const char* version) {
  Front front;
  {
    utLinkHTTP link;
    link.Open("HTTPTunnelURL=http://127.0.0.1:" + std::to_string(front.Port()) +
              "/tunnel;ServerName=app1;PortNumber=5345;HTTPTunnelProtocolVersion=" + version);
    std::unique_ptr<mxMessage> request = SampleRequest();
    for (auto _ : state) {
      std::unique_ptr<mxMessage> answer = link.Execute(*request);
      if (!answer || answer->Code != 0) state.SkipWithError("the tunnel failed");
      benchmark::DoNotOptimize(answer.get());
    }
  }
  Rate(state);
}

void BM_LinkExecute(benchmark::State& state) {
  RunLink(state, "1.1");
}
BENCHMARK(BM_LinkExecute)->UseRealTime();

void BM_RawBeast(benchmark::State& state) {
  Front front;
  {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(front.Port())));
    socket.set_option(tcp::no_delay(true));
    http::request<http::string_body> request(http::verb::post, "/tunnel", 11);
    request.set(http::field::host, "127.0.0.1:" + std::to_string(front.Port()));
    request.set(http::field::content_type, "Application/octet-stream");
    request.set("ovServer", "app1");
    request.set("ovPort", "5345");
    request.body() = WriteFrame(*SampleRequest());
    request.prepare_payload();
    boost::beast::flat_buffer buffer;
    for (auto _ : state) {
      http::write(socket, request);
      http::response<http::string_body> response;
      http::read(socket, buffer, response);
      benchmark::DoNotOptimize(response.body().data());
    }
  }
  Rate(state);
}
BENCHMARK(BM_RawBeast)->UseRealTime();

void BM_LinkExecuteNewConnection(benchmark::State& state) {
  RunLink(state, "1.0");
}
BENCHMARK(BM_LinkExecuteNewConnection)->UseRealTime();

}  // namespace

OVNET_BENCHMARK_MAIN();
