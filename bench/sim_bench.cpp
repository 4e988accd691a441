// The simulator under load, as its own process: CPU time per round trip of `ovnetsim
// --quiet` while many connections send probes at once, beside a raw Asio coroutine server
// answering a fixed frame (this program started again with --raw-server); then its resident
// memory from 0 to N idle connections, and one probe on each of them at once, all of which
// must be answered.
//
//   sim_bench [--sim PATH] [--seconds S] [--load N,N,...] [--idle N]
//
// The client is one Asio thread with a coroutine per connection. CPU time of a server is
// read from /proc/PID/stat, the client's own from getrusage.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <utility>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchFrames.h"
#include "support/ChildProcess.h"
#include "utuFrame.h"

namespace {

using namespace ovnet;
namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Each connection takes a descriptor, and the usual soft limit is far below the 10,000 idle
// connections of the default run. The soft limit is raised to the hard one, which needs no
// privilege.
void RaiseOpenFilesLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// --raw-server: answer every frame with the same probe answer, on as many threads as cores.
awaitable<void> RawServe(tcp::socket socket, const std::string& answer) {
  // The coroutine owns its socket, so leaving the loop closes the connection. The answer is held
  // by reference and must outlive every such coroutine; it lives in RawServer until the io_context
  // has stopped running.
  std::string buffer;
  for (;;) {
    const bool read = co_await bench::ReadFrameAsync(socket, buffer);
    if (!read) break;
    error_code ec;
    co_await asio::async_write(socket, asio::buffer(answer),
                               asio::redirect_error(use_awaitable, ec));
    if (ec) break;
  }
}

awaitable<void> RawAccept(tcp::acceptor& acceptor, const std::string& answer) {
  for (;;) {
    error_code ec;
    // Each accepted socket gets its own strand: several threads run the io_context, and the strand
    // keeps one connection's steps from overlapping while different connections still run in
    // parallel.
    tcp::socket socket = co_await acceptor.async_accept(
        asio::any_io_executor(asio::make_strand(acceptor.get_executor())),
        asio::redirect_error(use_awaitable, ec));
    if (ec) continue;
    socket.set_option(tcp::no_delay(true), ec);
    // The executor is taken out first because the order in which call arguments are evaluated is
    // not fixed; the socket could already be moved from when asked for it.
    auto executor = socket.get_executor();
    asio::co_spawn(executor, RawServe(std::move(socket), answer), asio::detached);
  }
}

int RawServer() {
  RaiseOpenFilesLimit();
  std::unique_ptr<mxMessage> probeAnswer = mxAnswerMessage::CreateBlank();
  const std::string answer = WriteFrame(*probeAnswer);
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acceptor.set_option(asio::socket_base::linger(true, 0));
  acceptor.listen(asio::socket_base::max_listen_connections);
  // The Server constructor parses this exact line to learn the port. Standard output is a pipe
  // there and so fully buffered; without the flush the parent would wait for the line forever.
  std::printf("listening on 127.0.0.1:%d\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  asio::co_spawn(io, RawAccept(acceptor, answer), asio::detached);
  std::vector<std::thread> threads;
  // Counting starts at 1 because the main thread also runs the context: 8 cores give 7 extra
  // threads. hardware_concurrency may return 0, which max turns into 1, so no extra thread is
  // started.
  for (unsigned i = 1; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
    threads.emplace_back([&io] { io.run(); });
  io.run();
  return 0;
}

// A server as a child process, its standard error in a file; killed on destruction.
class Server {
 public:
  Server(const std::string& program, std::vector<std::string> args) {
    char logName[] = "/tmp/sim-bench-log-XXXXXX";
    // mkostemp replaces the X characters in place, so the name must be a writable array and can be
    // stored only after the call.
    int logFd = ::mkostemp(logName, O_CLOEXEC);
    logPath_ = logName;
    int out[2];
    if (logFd < 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("cannot create files");
    pid_ = testing::detail::Spawn(program, args, out[1], logFd);
    ::close(out[1]);
    ::close(logFd);
    // The parent has closed its copy of the write end by now. If the child dies before printing a
    // whole line, read returns 0 and the loop ends instead of blocking.
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    const std::string prefix = "listening on 127.0.0.1:";
    if (line.rfind(prefix, 0) != 0) throw std::runtime_error(program + " did not start: " + line);
    port_ = static_cast<uint16_t>(std::stoi(line.substr(prefix.size())));
  }
  ~Server() {
    testing::detail::SignalAndWait(pid_);
    ::unlink(logPath_.c_str());
  }
  uint16_t Port() const { return port_; }

  // User and system CPU time so far, in seconds.
  double CpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field is the command name in parentheses and may itself hold spaces or
    // parentheses, so parsing starts after the last ')'. Skipping two characters lands on field 3.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    // Fields 3 to 13 are read and dropped; 14 and 15 are user and system time in clock ticks. With
    // 100 ticks per second, 250 + 50 ticks make 3.0 s.
    for (int i = 3; i <= 13; ++i) fields >> field;
    long utime = 0, stime = 0;
    fields >> utime >> stime;
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  // Resident memory in KiB.
  long RssKiB() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);) {
      // In "VmRSS:   5120 kB" the text after the label is parsed by stol, which skips the blanks
      // and stops before the unit, giving 5120.
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }
  // How many lines of its standard error start with prefix.
  size_t LogLines(const std::string& prefix) const {
    std::ifstream in(logPath_);
    size_t count = 0;
    // The log is read from its start on each call, and each comparison adds 1 or 0 to the count.
    for (std::string line; std::getline(in, line);) count += line.rfind(prefix, 0) == 0;
    return count;
  }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string logPath_;
};

double ClientCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Connections from this process: opened in steps (the listen backlog is bounded), reset on
// close so that no port lingers in TIME_WAIT.
class Clients {
 public:
  Clients(asio::io_context& io, uint16_t port)
      : io_(io), endpoint_(asio::ip::make_address("127.0.0.1"), port) {}

  // count is the total wanted, not the number to add: Open(1) followed by Open(10001) adds 10,000.
  // From empty, Open(2500) connects 1000, 1000 and then 500.
  void Open(size_t count) {
    constexpr size_t kStep = 1000;
    while (sockets_.size() < count) {
      const size_t step = std::min(kStep, count - sockets_.size());
      size_t done = 0;
      for (size_t i = 0; i < step; ++i) {
        auto socket = std::make_unique<tcp::socket>(io_);
        tcp::socket& s = *socket;
        // The handler below keeps a reference to the socket. Holding sockets by pointer keeps that
        // reference valid when the vector grows and moves its elements.
        sockets_.push_back(std::move(socket));
        s.async_connect(endpoint_, [&s, &done](const error_code& ec) {
          if (ec) throw std::runtime_error("connect: " + ec.message());
          s.set_option(tcp::no_delay(true));
          s.set_option(asio::socket_base::linger(true, 0));
          ++done;
        });
      }
      // A run that has finished its work leaves the context stopped, and another run would return
      // at once without restart. An exception thrown in a connect handler comes out of run to the
      // caller.
      io_.restart();
      io_.run();
      if (done != step) throw std::runtime_error("connections failed");
    }
  }

  // Every connection sends probes, one after the other, until the deadline; answers the
  // round trips made.
  uint64_t Probe(Clock::time_point until, int rounds = -1) {
    // The coroutines share this counter without a lock because one thread runs them all. They
    // refer to it and to the request by reference, which holds because run returns after the last
    // loop has ended.
    uint64_t trips = 0;
    std::unique_ptr<mxMessage> probe = mxRequestMessage::Create(14, 0, 0);
    const std::string request = WriteFrame(*probe);
    for (auto& socket : sockets_) {
      asio::co_spawn(io_, Loop(*socket, request, until, rounds, trips), asio::detached);
    }
    io_.restart();
    io_.run();
    return trips;
  }

  void Close() { sockets_.clear(); }
  size_t Size() const { return sockets_.size(); }

 private:
  static awaitable<void> Loop(tcp::socket& socket, const std::string& request,
                              Clock::time_point until, int rounds, uint64_t& trips) {
    std::string buffer;
    // With rounds negative the deadline decides, and it is checked before each probe, so a round
    // trip already begun is still finished and counted. With rounds of 0 or more the clock is
    // ignored.
    for (int i = 0; rounds < 0 ? Clock::now() < until : i < rounds; ++i) {
      error_code ec;
      co_await asio::async_write(socket, asio::buffer(request),
                                 asio::redirect_error(use_awaitable, ec));
      if (ec) throw std::runtime_error("write: " + ec.message());
      const bool read = co_await bench::ReadFrameAsync(socket, buffer);
      // A throw here ends this connection's loop alone, since the coroutine is detached. It shows
      // up as missing round trips in the total.
      if (!read) throw std::runtime_error("the server ended a connection");
      ++trips;
    }
  }

  asio::io_context& io_;
  tcp::endpoint endpoint_;
  // The sockets belong to io_, so the context must outlive this object; the callers declare it
  // first.
  std::vector<std::unique_ptr<tcp::socket>> sockets_;
};

struct Options {
  std::string Sim;
  double Seconds = 3;
  std::vector<size_t> Load{64, 1000};
  size_t Idle = 10000;
};

void LoadRun(const char* name, Server& server, size_t connections, double seconds) {
  asio::io_context io;
  Clients clients(io, server.Port());
  clients.Open(connections);
  clients.Probe(Clock::now() + std::chrono::milliseconds(300));  // warm up
  // Both CPU readings are taken after connecting and warming up, so the differences below cover
  // the measured probes alone.
  const double serverBefore = server.CpuSeconds();
  const double clientBefore = ClientCpuSeconds();
  const auto start = Clock::now();
  const uint64_t trips =
      clients.Probe(start + std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6)));
  // The real elapsed time is used rather than the requested one, because the last round trips end
  // after the deadline.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double serverCpu = server.CpuSeconds() - serverBefore;
  const double clientCpu = ClientCpuSeconds() - clientBefore;
  // For example, 60,000 trips in 3 s with 0.9 s of server CPU print 20,000 round trips/s and 15.00
  // us per trip.
  std::printf("%-18s %11zu %14.0f %22.2f %22.2f\n", name, connections, double(trips) / elapsed,
              serverCpu * 1e6 / double(trips), clientCpu * 1e6 / double(trips));
  std::fflush(stdout);
}

int Main(const Options& options) {
  // Done before any child is started, because children inherit the limit.
  RaiseOpenFilesLimit();
  std::printf("%-18s %11s %14s %22s %22s\n", "server", "connections", "round trips/s",
              "server CPU us/trip", "client CPU us/trip");
  for (size_t connections : options.Load) {
    {
      // Each run gets a fresh process that ends with its block, so the two servers never compete
      // for the CPU and no run inherits the heap of an earlier one.
      Server sim(options.Sim, {"--port", "0", "--quiet"});
      LoadRun("ovnetsim --quiet", sim, connections, options.Seconds);
    }
    {
      Server raw("/proc/self/exe", {"--raw-server"});
      LoadRun("raw asio server", raw, connections, options.Seconds);
    }
  }

  Server sim(options.Sim, {"--port", "0", "--quiet"});
  asio::io_context io;
  Clients clients(io, sim.Port());
  // One connection first, so that the threads, the heap and the log are set up.
  clients.Open(1);
  clients.Probe(Clock::now(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long before = sim.RssKiB();
  clients.Open(options.Idle + 1);
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  // A connect succeeds once the kernel has queued it, possibly before the server accepts it.
  // Memory is read only after the server has logged the connections, or after 60 s with those it
  // has.
  while (sim.LogLines("connected ") < options.Idle + 1 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The first connection is already part of the memory read before, so it is left out here: 10,001
  // lines mean 10,000 added connections.
  const size_t accepted = sim.LogLines("connected ") - 1;
  const long after = sim.RssKiB();
  std::printf(
      "ovnetsim RSS: %ld KiB with 1 connection, %ld KiB with %zu more idle ones: %.1f KiB "
      "per connection\n",
      before, after, accepted, double(after - before) / double(accepted));

  const auto start = Clock::now();
  const uint64_t trips = clients.Probe(Clock::now(), 1);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf(
      "one probe on each of %zu connections at once: %llu answered in %.2f s; RSS then "
      "%ld KiB\n",
      clients.Size(), static_cast<unsigned long long>(trips), elapsed, sim.RssKiB());
  // With rounds set to 1 each connection can add one trip, so the totals match only if all were
  // answered, the first connection included.
  return trips == clients.Size() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Options options;
  options.Sim = testing::BinDir() + "ovnetsim";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Tested before the check for a value because this option takes none. The remaining arguments
    // are then ignored.
    if (arg == "--raw-server") return RawServer();
    if (i + 1 >= argc) {
      std::fprintf(stderr, "usage: sim_bench [--sim PATH] [--seconds S] [--load N,N] [--idle N]\n");
      return 2;
    }
    std::string value = argv[++i];
    if (arg == "--sim") {
      options.Sim = value;
    } else if (arg == "--seconds") {
      options.Seconds = std::stod(value);
    } else if (arg == "--idle") {
      options.Idle = std::stoul(value);
    } else if (arg == "--load") {
      // The given list replaces the default loads: "64,500" runs 64 and then 500 connections.
      options.Load.clear();
      std::istringstream list(value);
      for (std::string item; std::getline(list, item, ',');)
        options.Load.push_back(std::stoul(item));
    } else {
      std::fprintf(stderr, "sim_bench: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  try {
    return Main(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sim_bench: %s\n", e.what());
    return 1;
  }
}
