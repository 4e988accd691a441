// Feeds arbitrary bytes to the TCP link's receive through a real loopback connection: frame
// headers, declared lengths and bodies as a peer would send them, read frame after frame
// until the stream fails. Every read must end in a message or a plain error.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "utuLinkSock.h"

namespace {

ovnet::utLinkSock& Server() {
  static const std::unique_ptr<ovnet::utLinkSock> server = [] {
    return ovnet::utLinkSock::CreateServer("127.0.0.1", 0);
  }();
  return *server;
}

// A client socket that aborts on close (no TIME_WAIT left behind by millions of runs).
int ConnectAborting(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  const linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  return fd;
}

}  // namespace

// Inputs stay below the socket buffers, so the whole input is written before it is read.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 32 * 1024) return 0;
  ovnet::utLinkSock& server = Server();
  const int client = ConnectAborting(server.LocalPort());
  std::unique_ptr<ovnet::utLinkBasic> connection = server.Accept();
  if (!connection) std::abort();
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::write(client, data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  ::shutdown(client, SHUT_WR);
  try {
    for (;;) {
      std::unique_ptr<ovnet::mxMessage> message;
      connection->Receive(message);
      if (!message) std::abort();
    }
  } catch (const std::runtime_error&) {
    // The end of the input, a bad magic or a bad body: each a plain error.
  }
  connection.reset();
  ::close(client);
  return 0;
}
