#pragma once
// A peer that accepts connections on 127.0.0.1 and runs a script on each with plain
// sockets, so that tests control every byte, every pause and every close; plus the small
// reads and writes such scripts share.

#include <poll.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace ovnet::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class RawPeer {
 public:
  // Accept up to connections connections, one after the other, each run through script.
  explicit RawPeer(std::function<void(tcp::socket&)> script, int connections = 1)
      : acceptor_(io_), connections_(connections) {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, script = std::move(script), connections] {
      for (int i = 0; i < connections; ++i) {
        tcp::socket socket(io_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        if (ec) return;
        ++accepted_;
        socket.set_option(tcp::no_delay(true), ec);
        try {
          script(socket);
        } catch (const std::exception&) {
          // The client went away first; what it saw is what the test checks.
        }
        socket.close(ec);
      }
    });
  }
  ~RawPeer() {
    // A test that made fewer connections must not leave the accept waiting: one closed
    // connection for each missing one (spare ones stay unaccepted in the backlog).
    for (int i = accepted_; i < connections_; ++i) {
      tcp::socket wake(io_);
      boost::system::error_code ec;
      wake.connect(acceptor_.local_endpoint(), ec);
    }
    thread_.join();
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  int Port() const { return port_; }
  // Connections accepted so far.
  int Accepted() const { return accepted_; }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  const int connections_;
  std::atomic<int> accepted_{0};
  int port_ = 0;
};

inline void WriteBytes(tcp::socket& socket, const std::string& bytes) {
  asio::write(socket, asio::buffer(bytes));
}

// Write bytes one at a time with a pause before each.
inline void Trickle(tcp::socket& socket, const std::string& bytes,
                    std::chrono::milliseconds pause) {
  for (char c : bytes) {
    std::this_thread::sleep_for(pause);
    asio::write(socket, asio::buffer(&c, 1));
  }
}

// Wait until the client has closed its side (the read ends).
inline void AwaitClose(tcp::socket& socket) {
  char c;
  boost::system::error_code ec;
  while (!ec) socket.read_some(asio::buffer(&c, 1), ec);
}

// The same, giving up after limit, so that a client that waits for more than it should
// fails its test instead of hanging it.
inline void AwaitClose(tcp::socket& socket, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char c;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{socket.native_handle(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    boost::system::error_code ec;
    socket.read_some(asio::buffer(&c, 1), ec);
    if (ec) return;
  }
}

// Read one frame as a writer of this system sends it (header, then the body its total
// declares); empty when the stream ends first.
inline std::string ReadFrame(tcp::socket& socket) {
  constexpr size_t kHeader = 49;
  std::string frame(kHeader, '\0');
  boost::system::error_code ec;
  asio::read(socket, asio::buffer(frame), ec);
  if (ec) return {};
  const size_t total = std::stoul(frame.substr(4, 10));
  if (total > kHeader) {
    frame.resize(total);
    asio::read(socket, asio::buffer(frame.data() + kHeader, total - kHeader), ec);
    if (ec) return {};
  }
  return frame;
}

// Read one HTTP request (head and a Content-Length body); answers its head.
inline std::string ReadHttpRequest(tcp::socket& socket, std::string& pending) {
  const size_t end = asio::read_until(socket, asio::dynamic_buffer(pending), "\r\n\r\n");
  std::string head = pending.substr(0, end);
  pending.erase(0, end);
  size_t length = 0;
  const size_t at = head.find("Content-Length: ");
  if (at != std::string::npos) length = std::stoul(head.substr(at + 16));
  if (pending.size() < length)
    asio::read(socket, asio::dynamic_buffer(pending),
               asio::transfer_exactly(length - pending.size()));
  pending.erase(0, length);
  return head;
}

}  // namespace ovnet::testing
