#pragma once
// The simulator as a child process of a test.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace ovnet::testing {

// The simulator as a child process on 127.0.0.1 and a free port; stopped (SIGTERM) on
// destruction. Its standard error goes to a temporary file that Log reads.
class SimProcess {
 public:
  // Start "ovnetsim --port 0" plus extraArgs and wait (up to 10 s) for its first line;
  // raises std::runtime_error when it does not come.
  explicit SimProcess(std::vector<std::string> extraArgs = {}) {
    char logName[] = "/tmp/ovnetsim-log-XXXXXX";
    int logFd = ::mkostemp(logName, O_CLOEXEC);
    if (logFd < 0) throw std::runtime_error("cannot create the simulator log file");
    logPath_ = logName;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("cannot create a pipe");
    std::vector<std::string> args{"--port", "0"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    try {
      pid_ = detail::Spawn(BinDir() + "ovnetsim", args, out[1], logFd);
    } catch (...) {
      ::close(out[0]);
      ::close(out[1]);
      ::close(logFd);
      throw;
    }
    ::close(out[1]);
    ::close(logFd);
    std::string line = ReadFirstLine(out[0]);
    const std::string prefix = "listening on 127.0.0.1:";
    if (line.compare(0, prefix.size(), prefix) != 0) {
      ::close(out[0]);
      Stop();
      throw std::runtime_error("ovnetsim did not start: '" + line + "' " + Log());
    }
    port_ = std::stoi(line.substr(prefix.size()));
    // With the tunnel front a second line names its port.
    for (const std::string& arg : extraArgs) {
      if (arg != "--http-port") continue;
      line = ReadFirstLine(out[0]);
      const std::string httpPrefix = "http tunnel on 127.0.0.1:";
      if (line.compare(0, httpPrefix.size(), httpPrefix) != 0) {
        ::close(out[0]);
        Stop();
        throw std::runtime_error("ovnetsim tunnel did not start: '" + line + "' " + Log());
      }
      httpPort_ = std::stoi(line.substr(httpPrefix.size()));
    }
    ::close(out[0]);
  }
  ~SimProcess() {
    Stop();
    ::unlink(logPath_.c_str());
  }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // The port it listens on.
  int Port() const { return port_; }
  // The port of the tunnel front (started with "--http-port"); 0 without it.
  int HttpPort() const { return httpPort_; }
  // Its standard error so far.
  std::string Log() const { return detail::ReadWholeFile(logPath_); }
  // The exchange lines of the log so far, in order.
  std::vector<std::string> Exchanges() const {
    std::vector<std::string> lines;
    std::istringstream in(Log());
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("exchange ", 0) == 0) lines.push_back(line);
    }
    return lines;
  }
  // SIGTERM and wait; answers the exit code (the first one again on later calls).
  int Stop() {
    if (pid_ > 0) {
      exitCode_ = detail::SignalAndWait(pid_);
      pid_ = -1;
    }
    return exitCode_;
  }

 private:
  std::string ReadFirstLine(int fd) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c = 0;
      if (::read(fd, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }

  pid_t pid_ = -1;
  int port_ = 0;
  int httpPort_ = 0;
  int exitCode_ = -1;
  std::string logPath_;
};

}  // namespace ovnet::testing
