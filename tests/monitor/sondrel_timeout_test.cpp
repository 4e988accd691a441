// End to end: the real Sondrel in terminal mode with /timeout:2000 against a TCP server that
// accepts and never answers, and against a tunnel that sends its answer a byte a second.
// Either way the probe must end and its failure be recorded within 10 seconds.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "apps/ProgramCopy.h"
#include "support/RawPeer.h"

namespace ovnet::testing {
namespace {

using namespace std::chrono_literals;

// Sondrel in terminal mode (no display), started from its copy's directory with its
// output in files there and a settings store of its own (empty).
class TerminalSondrel {
 public:
  TerminalSondrel(const ProgramCopy& copy, const std::vector<std::string>& args) : copy_(copy) {
    const std::vector<std::string> env{"QT_QPA_PLATFORM=",
                                       "DISPLAY=",
                                       "WAYLAND_DISPLAY=",
                                       "LC_ALL=C",
                                       "XDG_CONFIG_HOME=" + copy.PathOf("config"),
                                       "XDG_CONFIG_DIRS=" + copy.PathOf("config-dirs")};
    pid_ = detail::SpawnToFiles(copy.PathOf("Sondrel"), args, copy.PathOf("stdout.txt"),
                                copy.PathOf("stderr.txt"), copy.Dir().string(), env);
  }
  ~TerminalSondrel() { detail::SignalAndWait(pid_); }
  TerminalSondrel(const TerminalSondrel&) = delete;
  TerminalSondrel& operator=(const TerminalSondrel&) = delete;

  std::string Errors() const { return detail::ReadWholeFile(copy_.PathOf("stderr.txt")); }

 private:
  const ProgramCopy& copy_;
  pid_t pid_ = -1;
};

// Whether condition holds within limit (polled).
bool Within(std::chrono::milliseconds limit, const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

TEST(SondrelTimeout, FailureRecordedWithinTenSeconds) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // besides server, port and timeout
    std::function<void(tcp::socket&)> server;
    std::string failure;
  } cases[] = {
      {"TCP server that accepts and never answers",
       {"/provider:tcp/ip"},
       [](tcp::socket& socket) { AwaitClose(socket, 20s); },
       "(Synapse TCP/IP Socket error 10060: Connection timed out)."},
      {"tunnel that answers a byte a second",
       {"/provider:http"},
       [](tcp::socket& socket) {
         std::string pending;
         ReadHttpRequest(socket, pending);
         Trickle(socket, "HTTP/1.1 200 OK\r\nContent-Length: 49\r\n\r\n", 1s);
       },
       " (Connection timed out)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every probe may connect anew.
    RawPeer server(c.server, 8);
    const std::string address = "127.0.0.1:" + std::to_string(server.Port());
    std::vector<std::string> args{"/server:127.0.0.1", "/port:" + std::to_string(server.Port()),
                                  "/timeout:2000", "/httptunnelurl:http://" + address + "/t"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProgramCopy copy("Sondrel");
    const auto start = std::chrono::steady_clock::now();
    TerminalSondrel sondrel(copy, args);
    EXPECT_TRUE(Within(10s, [&] { return sondrel.Errors().find(c.failure) != std::string::npos; }))
        << "after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
               .count()
        << " ms: " << sondrel.Errors();
  }
}

}  // namespace
}  // namespace ovnet::testing
