// What the exporter adds to a probe: the wall time of a /probe scrape less the
// ovnet_probe_duration_seconds it reports, against ovnetsim on loopback, over one kept-alive
// connection as Prometheus scrapes. Reported as counters: the median and 90th percentile of
// that overhead and the median probe itself, in milliseconds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "BenchMain.h"
#include "Exporter.h"
#include "Probe.h"
#include "support/SimProcess.h"

namespace {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;

// Takes its own copy, so sorting leaves the caller's samples in order. The rank is truncated, not
// interpolated: with 200 values, p = 0.9 gives 0.9 * 199 = 179.1, hence index 179. The input must
// not be empty, since size() - 1 would wrap around.
double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

void BM_ProbeScrapeOverhead(benchmark::State& state) {
  // The static initializer runs the start-up once per process, however often the benchmark
  // function is entered.
  static const bool started = (ovnet::ProbeStartUp(), true);
  (void)started;
  ovnet::testing::SimProcess sim({"--quiet"});
  ovnet::ProbeModule module{"tcp", {}};
  module.Settings.Set("TimeOut", "5000");
  ovnet::Exporter exporter("", {module});
  // Port 0 lets the system pick a free port; it is known here, before the server thread starts.
  const uint16_t port = exporter.Listen("127.0.0.1:0");
  std::thread server([&exporter] { exporter.Run(); });

  boost::asio::io_context io;
  tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  // Version 11 is HTTP/1.1, where connections persist by default, so one socket serves every
  // iteration.
  http::request<http::empty_body> request{
      http::verb::get, "/probe?target=127.0.0.1:" + std::to_string(sim.Port()) + "&module=tcp", 11};
  request.set(http::field::host, "127.0.0.1");
  boost::beast::flat_buffer buffer;
  std::vector<double> overheads, probes;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    http::write(socket, request);
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string& body = response.body();
    // The leading newline ties the match to a line start, passing over comment lines that mention
    // the metric; the trailing space rules out longer names.
    const std::string name = "\novnet_probe_duration_seconds ";
    const size_t at = body.find(name);
    if (response.result() != http::status::ok || at == std::string::npos ||
        body.find("\novnet_probe_success 1\n") == std::string::npos) {
      state.SkipWithError("the probe failed");
      break;
    }
    // Both times are in seconds: a wall time of 0.0031 and a probe of 0.0025 leave 0.0006,
    // reported as 0.6 ms.
    const double probe = std::stod(body.substr(at + name.size()));
    overheads.push_back(wall - probe);
    probes.push_back(probe);
  }
  // Reached after a failed scrape too, because the loop breaks rather than returns; destroying a
  // joinable thread would terminate the process.
  exporter.Stop();
  server.join();
  if (overheads.empty()) return;
  state.counters["overhead_median_ms"] = Percentile(overheads, 0.5) * 1000;
  state.counters["overhead_p90_ms"] = Percentile(overheads, 0.9) * 1000;
  state.counters["probe_median_ms"] = Percentile(probes, 0.5) * 1000;
}
BENCHMARK(BM_ProbeScrapeOverhead)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

OVNET_BENCHMARK_MAIN()
