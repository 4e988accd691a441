#pragma once
// Helpers for the tunnel tests: a temporary directory, a bounded wait for a condition, and
// the outside programs (tinyproxy, nginx, openssl) started with configuration files the
// tests write, on free loopback ports, stopped on destruction.

#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/SimProcess.h"

namespace ovnet::testing {

// A new directory under /tmp, removed with its content on destruction.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/ovnet-http-XXXXXX";
    if (::mkdtemp(name) == nullptr) throw std::runtime_error("cannot create a directory");
    path_ = name;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // Write a file in the directory; answers its path.
  std::string Write(const std::string& name, const std::string& content) const {
    std::string path = path_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

 private:
  std::string path_;
};

// Wait (at most 10 s) until condition holds; false when it never did.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A free loopback port (free when answered; the caller binds it soon after).
inline int FreePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// Whether something accepts connections on 127.0.0.1:port.
inline bool Accepts(int port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)}, ec);
  return !ec;
}

// The full path of a program found in PATH, /usr/sbin or /usr/bin; raises when missing, so
// that a test needing it fails.
inline std::string FindProgram(const std::string& name) {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::string all = path;
    for (size_t start = 0; start <= all.size();) {
      size_t colon = all.find(':', start);
      dirs.push_back(all.substr(start, colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  dirs.insert(dirs.end(), {"/usr/sbin", "/usr/bin", "/sbin", "/bin"});
  for (const std::string& dir : dirs) {
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error(name + " is not installed (scripts/install-deps installs it)");
}

// A program run in the foreground until destruction (SIGTERM, then wait); its output goes
// to a log file in dir.
class PeerProcess {
 public:
  // Start program with args and wait until it accepts on port; raises when it does not.
  PeerProcess(const std::string& program, const std::vector<std::string>& args, const TempDir& dir,
              int port)
      : logPath_(dir.Path() + "/" + program + ".log") {
    int log = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log < 0) throw std::runtime_error("cannot create " + logPath_);
    try {
      pid_ = detail::Spawn(FindProgram(program), args, log, log, dir.Path());
    } catch (...) {
      ::close(log);
      throw;
    }
    ::close(log);
    if (!WaitFor([&] { return Accepts(port); })) {
      Stop();
      throw std::runtime_error(program + " did not start: " + detail::ReadWholeFile(logPath_));
    }
  }
  ~PeerProcess() { Stop(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  std::string Log() const { return detail::ReadWholeFile(logPath_); }

 private:
  // A SIGTERM that lands between a peer's check of its quit flag and its next wait is lost
  // (tinyproxy has hung that way), so it is repeated, and SIGKILL ends a peer still there.
  void Stop() {
    if (pid_ <= 0) return;
    for (int tries = 0; tries < 50; ++tries) {
      ::kill(pid_, SIGTERM);
      if (WaitFor([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; },
                  std::chrono::milliseconds(100))) {
        pid_ = -1;
        return;
      }
    }
    ::kill(pid_, SIGKILL);
    detail::WaitExit(pid_);
    pid_ = -1;
  }

  std::string logPath_;
  pid_t pid_ = -1;
};

// Run a program to its end in dir; raises with its output when it fails.
inline void RunChecked(const std::string& program, const std::vector<std::string>& args,
                       const TempDir& dir) {
  ProgramResult result = RunProgram(FindProgram(program), args, dir.Path());
  if (result.ExitCode != 0)
    throw std::runtime_error(program + " failed (" + std::to_string(result.ExitCode) + ")");
}

}  // namespace ovnet::testing
