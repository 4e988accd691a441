#pragma once
// Helpers for the tunnel tests: a temporary directory, a bounded wait for a condition, the
// outside programs (tinyproxy, nginx, openssl) started with configuration files the tests
// write, on free loopback ports, stopped on destruction, and a scripted HTTP(S) server for
// hostile-peer cases.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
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

// A loopback port that refuses connections for as long as this object lives: a socket is
// bound to it but never listens, so that no other test's server can take it meanwhile (a
// port only known to be free was now and then taken by a server of a test run beside).
class RefusingPort {
 public:
  RefusingPort() : socket_(io_) {
    socket_.open(boost::asio::ip::tcp::v4());
    socket_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  }
  int Port() const { return socket_.local_endpoint().port(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
};

// Whether something accepts connections on 127.0.0.1:port.
inline bool Accepts(int port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)}, ec);
  return !ec;
}

// A program run in the foreground until destruction (SIGTERM, then wait); its output goes
// to a log file in dir.
class PeerProcess {
 public:
  // Start program with args and wait until it accepts on port; raises when it does not.
  PeerProcess(const std::string& program, const std::vector<std::string>& args, const TempDir& dir,
              int port)
      : logPath_(dir.Path() + "/" + program + ".log") {
    pid_ = detail::SpawnToFiles(FindProgram(program), args, logPath_, logPath_, dir.Path());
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
      if (WaitFor([&] { return detail::ExitedWith(pid_).has_value(); },
                  std::chrono::milliseconds(100))) {
        pid_ = -1;
        return;
      }
    }
    detail::SignalAndWait(pid_, SIGKILL);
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

// What a scripted server writes for one request.
struct ScriptedReply {
  std::vector<std::string> Pieces;  // written one by one: over TLS each is one record
  size_t Flood = 0;                 // then that many bytes "a", in pieces of 64 KiB
  bool CloseNotify = false;         // then a TLS close alert
  bool Close = false;               // then the connection is closed
};

// A server on a free 127.0.0.1 port (plain, or TLS with the given context) that reads each
// request (head, then a Content-Length body) and writes what respond gives for it; one
// reply's pieces leave in one TCP segment (corked), so the client finds them together. A
// connection serves requests until either side closes it. Threads end on destruction.
class ScriptedHttpServer {
 public:
  // respond gets the request bytes and the 1-based number of its connection.
  using Responder = std::function<ScriptedReply(const std::string& request, int connection)>;

  explicit ScriptedHttpServer(Responder respond, SSL_CTX* tls = nullptr)
      : respond_(std::move(respond)), tls_(tls) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~ScriptedHttpServer() {
    stop_ = true;
    acceptor_.join();
    for (std::thread& t : connections_) t.join();
    ::close(listener_);
  }
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  int Port() const { return port_; }
  // Connections accepted so far.
  int Connections() const { return accepted_; }

 private:
  // Wait until fd is readable; false when the server stops first.
  bool Readable(int fd) const {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void AcceptLoop() {
    while (Readable(listener_)) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const int number = ++accepted_;
      connections_.emplace_back([this, fd, number] { Serve(fd, number); });
    }
  }

  void Serve(int fd, int number) {
    SSL* ssl = nullptr;
    if (tls_ != nullptr) {
      ssl = SSL_new(tls_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ::close(fd);
        return;
      }
    }
    auto read = [&](char* data, size_t size) -> long {
      if (!Readable(fd) && (ssl == nullptr || SSL_pending(ssl) == 0)) return 0;
      return ssl != nullptr ? SSL_read(ssl, data, static_cast<int>(size))
                            : ::recv(fd, data, size, 0);
    };
    auto write = [&](const std::string& bytes) {
      if (ssl != nullptr) return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0;
      return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
             static_cast<ssize_t>(bytes.size());
    };
    std::string pending;
    char chunk[16 * 1024];
    bool open = true;
    while (open && !stop_) {
      // One request: the head, then as many body bytes as Content-Length says.
      size_t end = pending.find("\r\n\r\n");
      size_t total = std::string::npos;
      if (end != std::string::npos) {
        std::string head = pending.substr(0, end);
        size_t at = head.find("Content-Length: ");
        total = end + 4 + (at == std::string::npos ? 0 : std::stoul(head.substr(at + 16)));
      }
      if (total != std::string::npos && pending.size() >= total) {
        ScriptedReply reply = respond_(pending.substr(0, total), number);
        pending.erase(0, total);
        int on = 1, off = 0;
        ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
        for (const std::string& piece : reply.Pieces) open = open && write(piece);
        const std::string filler(64 * 1024, 'a');
        for (size_t sent = 0; open && sent < reply.Flood; sent += filler.size())
          open = write(filler.substr(0, std::min(filler.size(), reply.Flood - sent)));
        if (ssl != nullptr && reply.CloseNotify) SSL_shutdown(ssl);
        ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
        if (reply.Close) open = false;
        continue;
      }
      long n = read(chunk, sizeof chunk);
      if (n <= 0) break;
      pending.append(chunk, static_cast<size_t>(n));
    }
    if (ssl != nullptr) SSL_free(ssl);
    ::close(fd);
  }

  Responder respond_;
  SSL_CTX* tls_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // touched by the accepting thread only, then joined
};

}  // namespace ovnet::testing
