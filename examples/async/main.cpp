// Holds many sessions at once on one thread: each opens its own connection, sends ten
// probes one after the other and closes; all run interleaved on one io_context.
//
//   async_example <server> <port> [sessions]       (1,000 sessions by default)
//
// Try it against the simulator: ovnetsim --port 5345 & async_example 127.0.0.1 5345

// First: it also makes Asio 1.18's coroutine headers usable (they miss an include).
#include <ovnet/ovAsyncSession.h>

#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <iostream>
#include <string>

#include <ovnet/acuText.h>
#include <ovnet/utuSysUtils.h>

namespace {

constexpr int kProbes = 10;
constexpr int32_t kProbeCode = 14;

struct Tally {
  int Answered = 0;
  int Failed = 0;
  std::string FirstError;
};

boost::asio::awaitable<void> RunSession(std::string connection, Tally& tally) {
  ovnet::AsyncSession session(co_await boost::asio::this_coro::executor);
  try {
    co_await session.Open(connection);
    for (int i = 0; i < kProbes; ++i) {
      auto probe = ovnet::mxRequestMessage::Create(kProbeCode, 0, 0);
      co_await session.Execute(*probe, true);
      ++tally.Answered;
    }
    co_await session.Close();
  } catch (const std::exception& e) {
    if (tally.Failed++ == 0) tally.FirstError = e.what();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: async_example <server> <port> [sessions]\n";
    return 2;
  }
  const int sessions = argc > 3 ? std::stoi(argv[3]) : 1000;
  // Every session holds a socket: allow as many descriptors as the system lets us.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  const std::string connection = "ServerName=" + ovnet::QuoteConnectionValue(argv[1]) +
                                 ";PortNumber=" + ovnet::QuoteConnectionValue(argv[2]) +
                                 ";TimeOut=30000";
  boost::asio::io_context io;
  Tally tally;
  for (int i = 0; i < sessions; ++i)
    boost::asio::co_spawn(io, RunSession(connection, tally), boost::asio::detached);
  const auto started = std::chrono::steady_clock::now();
  io.run();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();

  std::cout << sessions << " sessions, " << tally.Answered << " probes answered in " << ms
            << " ms\n";
  if (tally.Failed > 0) {
    std::cerr << tally.Failed
              << " sessions failed, the first with: " << ovnet::InternalToConsole(tally.FirstError)
              << '\n';
    return 1;
  }
  return 0;
}
