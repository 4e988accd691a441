// How the simulator serves many connections: rules used a limited number of times, the
// quiet log, delays that hold only their own connection, and the open-files limit.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "Simulator.h"
#include "ovuSession.h"
#include "support/LinkHttpSupport.h"
#include "support/SimProcess.h"
#include "support/TestSupport.h"
#include "utuFrame.h"
#include "utuLinksManager.h"

namespace ovnet {
namespace {

using testing::SimProcess;
using testing::TempDir;
using testing::WaitFor;

std::unique_ptr<mxMessage> Probe() {
  return mxRequestMessage::Create(14, 0, 0);
}

std::string Address(int port) {
  return "ServerName=127.0.0.1;PortNumber=" + std::to_string(port);
}

// A plain TCP connection to a loopback port; -1 when it cannot be made.
int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Closes a set of descriptors on destruction.
struct Sockets {
  ~Sockets() {
    for (int fd : Fds) ::close(fd);
  }
  std::vector<int> Fds;
};

// How many lines of the log start with prefix.
size_t CountLines(const std::string& log, const std::string& prefix) {
  size_t count = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) count += line.rfind(prefix, 0) == 0;
  return count;
}

class SimulatorServe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterLink("tcp/ip", &utLinkSock::Create); }
};

TEST(SimulatorTimes, AppliesToTheFirstMatchesOnly) {
  Simulator sim(SimScenario::FromXML(R"(<Scenario>
      <Probe Times="2"><Answer Code="1"><MESSAGE>busy</MESSAGE></Answer></Probe>
      <Probe Times="1" Delay="50"/>
      <Service Code="25" Times="0" Drop="1"/>
    </Scenario>)"));
  std::vector<int32_t> codes;
  std::vector<int32_t> delays;
  for (int i = 0; i < 4; ++i) {
    SimReply reply = sim.Reply(*Probe());
    codes.push_back(reply.Answer->Code);
    delays.push_back(reply.DelayMs);
  }
  // Two error answers, then the slow one once, then the built-in answer for good.
  EXPECT_EQ(codes, (std::vector<int32_t>{1, 1, 0, 0}));
  EXPECT_EQ(delays, (std::vector<int32_t>{0, 0, 50, 0}));
  // Times="0" never applies.
  EXPECT_NE(sim.Reply(*mxRequestMessage::Create(25, 0, 0)).Answer, nullptr);
}

TEST(SimulatorTimes, CountedOverEveryConnection) {
  Simulator sim(SimScenario::FromXML(R"(<Scenario><Probe Times="100" Drop="1"/></Scenario>)"));
  std::atomic<int> dropped{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) dropped += sim.Reply(*Probe()).Answer == nullptr;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(dropped, 100);
}

TEST(SimulatorTimes, Errors) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(<Scenario><Probe Times="once"/></Scenario>)",
       "Scenario: attribute Times of <Probe> is not an integer: 'once'."},
      {R"(<Scenario><Service Code="1" Times="-1"/></Scenario>)",
       "Scenario: attribute Times of <Service> is negative: '-1'."},
  };
  for (const auto& [xml, message] : cases) {
    SCOPED_TRACE(xml);
    EXPECT_THROW_MSG(SimScenario::FromXML(xml), std::runtime_error, message);
  }
}

// --quiet leaves out the lines per exchange, of the TCP side and of the tunnel front, and
// keeps the connection lines.
TEST_F(SimulatorServe, QuietLeavesOutTheExchangeLines) {
  SimProcess sim({"--quiet", "--http-port", "0"});
  auto session = ovSession::Create(Address(sim.Port()), false);
  EXPECT_EQ(session->Execute(*Probe(), true)->Code, 0);
  session.reset();

  const std::string frame = WriteFrame(*Probe());
  const std::string post = "POST /tunnel HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                           std::to_string(frame.size()) + "\r\nConnection: close\r\n\r\n" + frame;
  int fd = Connect(sim.HttpPort());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, post.data(), post.size()), static_cast<ssize_t>(post.size()));
  std::string response;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) response.append(buffer, n);
  ::close(fd);
  EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;

  EXPECT_EQ(sim.Stop(), 0);
  const std::string log = sim.Log();
  EXPECT_EQ(CountLines(log, "exchange "), 0u) << log;
  EXPECT_EQ(CountLines(log, "http peer="), 0u) << log;
  EXPECT_EQ(CountLines(log, "connected peer=127.0.0.1"), 1u) << log;
  EXPECT_EQ(CountLines(log, "http closed peer=127.0.0.1 conn=1"), 1u) << log;
}

// Connections in a long delay, more of them than the simulator has threads, do not keep
// another connection from its answer.
TEST_F(SimulatorServe, ADelayHoldsOnlyItsOwnConnection) {
  TempDir dir;
  SimProcess sim(
      {"--scenario", dir.Write("scenario.xml", R"(<Scenario><Probe Delay="600000"/></Scenario>)")});
  const size_t delayed = 4 * std::max(1u, std::thread::hardware_concurrency());
  const std::string frame = WriteFrame(*Probe());
  Sockets waiting;
  for (size_t i = 0; i < delayed; ++i) {
    int fd = Connect(sim.Port());
    ASSERT_GE(fd, 0);
    waiting.Fds.push_back(fd);
    ASSERT_EQ(::write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  }
  ASSERT_TRUE(WaitFor([&] { return CountLines(sim.Log(), "connected peer=") == delayed; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the probes are in their delay

  auto echo = std::async(std::launch::async, [port = sim.Port()] {
    auto session = ovSession::Create(Address(port), false);
    auto request = mxRequestMessage::Create(25, 0, 0);
    request->Root().AddField("NOME").SetAsText("Ana");
    return session->Execute(*request, true)->Root().FindPath("Retorno.NOME", false)->AsText();
  });
  const bool answered = echo.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the echo waited behind the delays";
  std::vector<std::string> exchanges = sim.Exchanges();
  EXPECT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(sim.Stop(), 0);
  if (answered) {
    EXPECT_EQ(echo.get(), "Ana");
  }
}

// The simulator as a child with open-files limits set before it starts: the program file
// named in $OVNET_BIN_DIR is a script that sets them, notes its process id and runs the
// real program.
class LimitedSim {
 public:
  explicit LimitedSim(const std::string& ulimit) {
    const std::string real = testing::BinDir() + "ovnetsim";
    dir_.Write("ovnetsim", "#!/bin/sh\necho $$ > " + dir_.Path() + "/pid\nulimit " + ulimit +
                               " || exit 1\nexec " + real + " \"$@\"\n");
    ::chmod((dir_.Path() + "/ovnetsim").c_str(), 0755);
    const char* before = std::getenv("OVNET_BIN_DIR");
    const std::string saved = before != nullptr ? before : "";
    ::setenv("OVNET_BIN_DIR", dir_.Path().c_str(), 1);
    try {
      sim_ = std::make_unique<SimProcess>();
    } catch (...) {
      Restore(before != nullptr, saved);
      throw;
    }
    Restore(before != nullptr, saved);
    std::ifstream(dir_.Path() + "/pid") >> pid_;
  }
  SimProcess& Sim() { return *sim_; }
  // User and system CPU time of the process so far, in clock ticks.
  long CpuTicks() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    // Fields 3 to 13 come before utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i) fields >> field;
    fields >> utime >> stime;
    return utime + stime;
  }

 private:
  static void Restore(bool had, const std::string& value) {
    if (had) {
      ::setenv("OVNET_BIN_DIR", value.c_str(), 1);
    } else {
      ::unsetenv("OVNET_BIN_DIR");
    }
  }

  TempDir dir_;
  std::unique_ptr<SimProcess> sim_;
  int pid_ = 0;
};

// A low soft limit is raised to the hard one: more connections than it allows are served.
TEST_F(SimulatorServe, OpenFilesLimitIsRaisedToTheHardMaximum) {
  LimitedSim limited("-Sn 40");
  // Without the raise the later connections would wait in the backlog for ever.
  auto probes = std::async(std::launch::async, [port = limited.Sim().Port()] {
    std::vector<std::unique_ptr<ovSession>> sessions;
    for (int i = 0; i < 100; ++i) sessions.push_back(ovSession::Create(Address(port), false));
    int answered = 0;
    for (auto& session : sessions) answered += session->Execute(*Probe(), true)->Code == 0;
    return answered;
  });
  const bool done = probes.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(done) << limited.Sim().Log();
  EXPECT_EQ(limited.Sim().Stop(), 0);
  if (done) {
    EXPECT_EQ(probes.get(), 100);
  }
  EXPECT_EQ(limited.Sim().Log().find("cannot accept"), std::string::npos);
}

// Out of descriptors, the acceptor says so once, waits instead of spinning, and takes
// connections again once others have closed.
TEST_F(SimulatorServe, OutOfDescriptorsIsReportedAndAcceptingResumes) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime checks memory through a pipe of its own; out of descriptors it
  // takes every object for a bad one and stops the program.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  LimitedSim limited("-n 32");
  SimProcess& sim = limited.Sim();
  Sockets clients;
  for (int i = 0; i < 40; ++i) {
    int fd = Connect(sim.Port());
    ASSERT_GE(fd, 0);
    clients.Fds.push_back(fd);
  }
  const std::string message = "cannot accept a connection on port " + std::to_string(sim.Port()) +
                              ": no file descriptor left (open-files limit 32); retrying every " +
                              "100 ms until connections close";
  ASSERT_TRUE(WaitFor([&] { return sim.Log().find(message) != std::string::npos; })) << sim.Log();

  // Starved for half a second: a few retries, not a busy loop.
  const long before = limited.CpuTicks();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LT(limited.CpuTicks() - before, 10);
  EXPECT_EQ(CountLines(sim.Log(), "cannot accept"), 1u);

  for (int fd : clients.Fds) ::close(fd);
  clients.Fds.clear();
  auto session = ovSession::Create(Address(sim.Port()), false);
  EXPECT_EQ(session->Execute(*Probe(), true)->Code, 0);
  EXPECT_NE(
      sim.Log().find("accepting connections on port " + std::to_string(sim.Port()) + " again"),
      std::string::npos);
  session.reset();
  EXPECT_EQ(sim.Stop(), 0);
}

// A busy port is reported in the TCP link's words, for either listener.
TEST(SimulatorStart, BusyPortIsReportedAsTheLinkDoes) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor busy(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const std::string port = std::to_string(busy.local_endpoint().port());
  const std::string error = "Synapse TCP/IP Socket error 10048: Address already in use";
  const std::pair<std::string, std::string> cases[] = {
      {"--port " + port, "ovnetsim: " + error},
      {"--port 0 --http-port " + port, "ovnetsim: http tunnel: " + error},
  };
  for (const auto& [args, line] : cases) {
    SCOPED_TRACE(args);
    testing::ProgramResult result =
        testing::RunProgram("/bin/sh", {"-c", testing::BinDir() + "ovnetsim " + args + " 2>&1"});
    EXPECT_EQ(result.ExitCode, 1);
    EXPECT_NE(result.Stdout.find(line + "\n"), std::string::npos) << result.Stdout;
  }
}

// The tunnel front ends a connection with a normal close after its last answer: a client that
// reads late still gets every byte, then the end of the stream, not a reset.
TEST(SimulatorHttpFront, ClosesConnectionsNormally) {
  TempDir dir;
  const std::string head = "HTTP/1.0 200 OK\r\n\r\n";
  SimProcess sim(
      {"--http-port", "0", "--scenario",
       dir.Write("flood.xml", R"(<Scenario><Http><Respond Code="14" Raw="HTTP/1.0 200 OK\r\n\r\n")"
                              R"( Flood="128"/></Http></Scenario>)")});
  const std::string frame = WriteFrame(*Probe());
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect(
      {boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(sim.HttpPort())});
  boost::asio::write(socket,
                     boost::asio::buffer("POST /t HTTP/1.0\r\novSystemCode: 1\r\n"
                                         "Content-Length: " +
                                         std::to_string(frame.size()) + "\r\n\r\n" + frame));
  // The front has written all it can and closed while much is still unsent.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string all;
  boost::system::error_code ec;
  boost::asio::read(socket, boost::asio::dynamic_buffer(all), ec);
  EXPECT_EQ(ec, boost::asio::error::eof) << ec.message();
  EXPECT_EQ(all.size(), head.size() + 128u * 64 * 1024);
}

}  // namespace
}  // namespace ovnet
