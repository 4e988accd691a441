// A probe's deadline ends its exchange on any link: probes of a tunnel that trickles a large
// answer give up at their deadline and free their threads and slots at once, so a healthy
// target is probed while the attacker goes on.

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ExporterSupport.h"
#include "support/LinkHttpSupport.h"
#include "support/RawPeer.h"
#include "support/SimProcess.h"
#include "support/TestSupport.h"

namespace ovnet {
namespace {

using namespace std::chrono_literals;
using testing::ExporterProcess;
using testing::Get;
using testing::HttpAnswer;
using testing::ReadHttpRequest;
using testing::SimProcess;
using testing::tcp;
using testing::TempDir;
using testing::WaitFor;
using testing::WriteConfig;

std::string Sample(const std::string& page, const std::string& series) {
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(series + " ", 0) == 0) return line.substr(series.size() + 1);
  }
  return "";
}

// A tunnel that answers every request with the head of a 1 MB frame and then 1 KiB every
// 0.9 s, within a TimeOut of 1000 for as long as it runs: only a deadline ends its exchanges.
class TricklingTunnel {
 public:
  TricklingTunnel() : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~TricklingTunnel() {
    stop_ = true;
    thread_.join();
    for (std::thread& t : connections_) t.join();
  }
  int Port() const { return port_; }

 private:
  bool Sleep(std::chrono::milliseconds pause) {
    const auto end = std::chrono::steady_clock::now() + pause;
    while (!stop_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    return !stop_;
  }

  void AcceptLoop() {
    while (!stop_) {
      pollfd p{acceptor_.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      auto socket = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      if (ec) continue;
      connections_.emplace_back([this, socket] { Serve(*socket); });
    }
  }

  void Serve(tcp::socket& socket) {
    try {
      std::string pending;
      ReadHttpRequest(socket, pending);
      char header[64];
      std::snprintf(header, sizeof header, "@!A %10u%10u%5u%10u%10u", 1000000u, 1u, 0u, 0u, 0u);
      testing::WriteBytes(
          socket, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(header));
      while (Sleep(900ms)) testing::WriteBytes(socket, std::string(1024, 'x'));
    } catch (const std::exception&) {
      // The client went away.
    }
  }

  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> connections_;  // touched by the accepting thread only, then joined
};

int Threads(pid_t pid) {
  const std::string status =
      testing::detail::ReadWholeFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("Threads:");
  return at == std::string::npos ? -1 : std::stoi(status.substr(at + 8));
}

TEST(ProbeDeadline, TunnelProbesEndAtTheirDeadline) {
  TempDir dir;
  SimProcess healthy({"--http-port", "0"});
  TricklingTunnel attacker;
  ExporterProcess exporter(
      dir,
      WriteConfig(dir, "[hostile]\nProvider=http\nTimeOut=1000\nHTTPTunnelURL=http://127.0.0.1:" +
                           std::to_string(attacker.Port()) + "/t\n[tcp]\nTimeOut=5000\n"));
  const int idleThreads = Threads(exporter.Pid());
  ASSERT_GT(idleThreads, 0);

  // Deadline 1.5 s: the scrape's 2 s less the exporter's margin.
  const std::string hostile = "/probe?target=127.0.0.1:5345&module=hostile";
  std::vector<std::future<HttpAnswer>> scrapes;
  for (int i = 0; i < 40; ++i) {
    scrapes.push_back(std::async(std::launch::async, [&] {
      return Get(exporter.Port(), hostile, "X-Prometheus-Scrape-Timeout-Seconds: 2\r\n");
    }));
  }
  int timedOut = 0;
  for (auto& scrape : scrapes) {
    const HttpAnswer answer = scrape.get();
    timedOut += Sample(answer.Body, "ovnet_probe_failure{kind=\"timeout\"}") == "1";
  }
  EXPECT_EQ(timedOut, 32);

  // The given-up probes end at once: their slots and threads are free while the attacker
  // still trickles.
  EXPECT_TRUE(WaitFor(
      [&] {
        return Sample(Get(exporter.Port(), "/metrics").Body, "ovnet_probe_exporter_in_flight") ==
               "0";
      },
      2s));
  const auto start = std::chrono::steady_clock::now();
  const HttpAnswer answer = Get(
      exporter.Port(), "/probe?target=127.0.0.1:" + std::to_string(healthy.Port()) + "&module=tcp",
      "X-Prometheus-Scrape-Timeout-Seconds: 3\r\n");
  EXPECT_EQ(answer.Status, 200);
  EXPECT_EQ(Sample(answer.Body, "ovnet_probe_success"), "1") << answer.Body;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  EXPECT_TRUE(WaitFor([&] { return Threads(exporter.Pid()) <= idleThreads; }, 2s))
      << Threads(exporter.Pid()) << " threads, " << idleThreads << " before";
}

}  // namespace
}  // namespace ovnet
