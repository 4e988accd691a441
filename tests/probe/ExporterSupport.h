#pragma once
// ovnetprobe in exporter mode as a child process on a free loopback port, a small HTTP
// client for it, and promtool's check of a metrics page.

#include <crypt.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/LinkHttpSupport.h"
#include "support/SimProcess.h"

namespace ovnet::testing {

struct HttpAnswer {
  int Status = 0;
  std::string Head;
  std::string Body;
};

// Send raw bytes as one request to address and read the answer to the end of the connection.
inline HttpAnswer RawRequestTo(const std::string& address, int port, const std::string& bytes) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address(address), static_cast<uint16_t>(port)});
  boost::system::error_code ec;
  // The server may answer and stop reading before everything is sent.
  boost::asio::write(socket, boost::asio::buffer(bytes), ec);
  std::string all;
  boost::asio::read(socket, boost::asio::dynamic_buffer(all), ec);
  HttpAnswer answer;
  const size_t end = all.find("\r\n\r\n");
  answer.Head = all.substr(0, end);
  if (end != std::string::npos) answer.Body = all.substr(end + 4);
  if (all.rfind("HTTP/1.1 ", 0) == 0) answer.Status = std::stoi(all.substr(9, 3));
  return answer;
}

inline HttpAnswer RawRequest(int port, const std::string& bytes) {
  return RawRequestTo("127.0.0.1", port, bytes);
}

inline HttpAnswer Get(int port, const std::string& target, const std::string& headers = {}) {
  return RawRequest(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                              "Connection: close\r\n\r\n");
}

// promtool's findings on a metrics page; empty when it accepts it.
inline std::string PromtoolProblems(const TempDir& dir, const std::string& page) {
  const std::string path = dir.Write("page.txt", page);
  ProgramResult result =
      RunProgram("/bin/sh", {"-c", FindProgram("promtool") + " check metrics < " + path + " 2>&1"});
  return result.ExitCode == 0 ? std::string()
                              : result.Stdout + "(exit " + std::to_string(result.ExitCode) + ")";
}

// ovnetprobe --listen HOST:PORT --config FILE [more arguments], stopped with SIGTERM on
// destruction; host "" listens on every address.
class ExporterProcess {
 public:
  ExporterProcess(const TempDir& dir, const std::string& config,
                  const std::vector<std::string>& env = {}, const std::string& host = "127.0.0.1",
                  const std::vector<std::string>& more = {})
      : port_(FreePort()), logPath_(dir.Path() + "/exporter.log") {
    std::vector<std::string> args = {"--listen", host + ":" + std::to_string(port_), "--config",
                                     config};
    args.insert(args.end(), more.begin(), more.end());
    pid_ = detail::SpawnToFiles(BinDir() + "ovnetprobe", args, logPath_, logPath_, {}, env);
    // A program that ends early is reaped here, so that Stop does not signal its old pid.
    auto exited = [&] {
      const std::optional<int> code = detail::ExitedWith(pid_);
      if (code) {
        exitCode_ = *code;
        pid_ = -1;
      }
      return code.has_value();
    };
    if (!WaitFor([&] { return Accepts(port_) || exited(); }) || !Accepts(port_)) {
      Stop();
      throw std::runtime_error("ovnetprobe did not start: " + Log());
    }
  }
  ~ExporterProcess() { Stop(); }
  ExporterProcess(const ExporterProcess&) = delete;
  ExporterProcess& operator=(const ExporterProcess&) = delete;

  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  std::string Log() const { return detail::ReadWholeFile(logPath_); }
  void Signal(int signal) const { ::kill(pid_, signal); }
  // The process's peak resident memory in KiB (VmHWM).
  long PeakKiB() const {
    const std::string status = detail::ReadWholeFile("/proc/" + std::to_string(pid_) + "/status");
    const size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
  }
  // SIGTERM and wait; answers the exit code.
  int Stop() {
    if (pid_ > 0) {
      exitCode_ = detail::SignalAndWait(pid_);
      pid_ = -1;
    }
    return exitCode_;
  }

 private:
  int port_;
  std::string logPath_;
  pid_t pid_ = -1;
  int exitCode_ = -1;
};

// A bcrypt hash of password made with the system's own salt generator (link libcrypt).
inline std::string Bcrypt(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", 10, nullptr, 0, salt, sizeof salt) == nullptr)
    throw std::runtime_error("crypt_gensalt_rn failed");
  auto data = std::make_unique<crypt_data>();
  return crypt_r(password.c_str(), salt, data.get());
}

// A configuration file only its owner and group may read.
inline std::string WriteConfig(const TempDir& dir, const std::string& content,
                               const std::string& name = "ovnetprobe.ini") {
  const std::string path = dir.Write(name, content);
  ::chmod(path.c_str(), 0640);
  return path;
}

}  // namespace ovnet::testing
