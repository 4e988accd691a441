// What a hostile or slow peer can make the links hold and wait for: the bound on a frame's
// declared total, the room an idle tunnel client keeps, and the time limits. Each peer is a
// small script on 127.0.0.1.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/LargestAllocation.h"
#include "support/RawPeer.h"
#include "support/TestSupport.h"
#include "utuFrame.h"
#include "utuHttpDetailClient.h"
#include "utuLinkHTTP.h"
#include "utuLinkSock.h"

namespace ovnet {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using testing::AwaitClose;
using testing::RawPeer;
using testing::ReadHttpRequest;
using testing::tcp;
using testing::Trickle;
using testing::WriteBytes;

const char kReset[] = "Synapse TCP/IP Socket error 10054: Connection reset by peer";

// A 49-byte answer header declaring total.
std::string Header(uint32_t total, uint32_t code = 3) {
  char h[64];
  std::snprintf(h, sizeof h, "@!A %10u%10u%5u%10u%10u", total, 1u, code, 0u, 0u);
  return h;
}

std::string HttpOk(size_t contentLength) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(contentLength) + "\r\n\r\n";
}

std::string Url(int port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/t";
}

std::string Tunnel(int port, const std::string& extra = {}) {
  return "HTTPTunnelURL=" + Url(port) + ";SystemCode=1" + extra;
}

std::unique_ptr<utLinkSock> OpenSock(int port, const std::string& extra = {}) {
  auto link = std::make_unique<utLinkSock>();
  link->Open("ServerName=127.0.0.1;PortNumber=" + std::to_string(port) + extra);
  return link;
}

std::unique_ptr<utLinkHTTP> OpenTunnel(int port, const std::string& extra = {}) {
  auto link = std::make_unique<utLinkHTTP>();
  link->Open(Tunnel(port, extra));
  return link;
}

// Expect the tunnel's error answer (Code 1, MESSAGE, CODE 18) with that text.
void ExpectErrorAnswer(const mxMessage* answer, const std::string& text) {
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->Code, 1);
  EXPECT_EQ(answer->Root().Field("MESSAGE").AsText(), text);
  EXPECT_EQ(answer->Root().Field("CODE").AsInteger(), 18);
}

// A declared total past MaxFrameSize ends the receive before any body byte is awaited: the
// peers below send a few body bytes and then wait for the client to go.
TEST(LinkLimitsSock, MaxFrameSizeFromTheConnectionString) {
  struct Case {
    const char* extra;
    uint32_t total;
    std::string error;  // empty: an empty answer (a total that reads negative)
  } cases[] = {
      {"", 268435457, "Frame too large (268435457 bytes)."},
      {"", 268435456, kReset},  // within the bound: the body is awaited until the close
      {";MaxFrameSize=100", 101, "Frame too large (101 bytes)."},
      {";maxframesize=100", 100, kReset},
      {";MaxFrameSize=0", 2147483647, kReset},
      {";MaxFrameSize=abc", 268435457, "Frame too large (268435457 bytes)."},
      {";MaxFrameSize=-1", 268435457, "Frame too large (268435457 bytes)."},
      {";MaxFrameSize=100", 4294967295u, ""},
      {"", 2147483648u, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.extra) + " " + std::to_string(c.total));
    const bool tooLarge = c.error.rfind("Frame", 0) == 0;
    RawPeer peer([&](tcp::socket& socket) {
      WriteBytes(socket, Header(c.total) + "0123456789");
      if (tooLarge || c.error.empty()) AwaitClose(socket, 3s);
    });
    auto link = OpenSock(peer.Port(), c.extra);
    std::unique_ptr<mxMessage> message;
    if (c.error.empty()) {
      EXPECT_EQ(link->Receive(message), static_cast<int32_t>(c.total));
      ASSERT_NE(message, nullptr);
      EXPECT_TRUE(message->Root().IsNull());
    } else {
      EXPECT_THROW_MSG(link->Receive(message), std::runtime_error, c.error);
      EXPECT_EQ(message, nullptr);
    }
  }
}

TEST(LinkLimitsHttp, FrameTooLargeIsAnErrorAnswer) {
  struct Case {
    const char* extra;
    uint32_t total;
  } cases[] = {{"", 300000000}, {";MaxFrameSize=1000", 1001}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    RawPeer peer([&](tcp::socket& socket) {
      std::string pending;
      ReadHttpRequest(socket, pending);
      WriteBytes(socket, HttpOk(c.total) + Header(c.total));
      AwaitClose(socket);
    });
    // The time limit only keeps a failing run short.
    auto link = OpenTunnel(peer.Port(), std::string(";TimeOut=5000") + c.extra);
    auto request = mxRequestMessage::Create(25, 0, 0);
    std::unique_ptr<mxMessage> answer = link->Execute(*request);
    ExpectErrorAnswer(answer.get(), "Frame too large (" + std::to_string(c.total) + " bytes).");
  }
}

// A total of 2^31 or more reads negative: an empty answer, and none of the body that
// follows is kept, however much of it comes.
TEST(LinkLimitsHttp, NegativeTotalKeepsNoBody) {
  const size_t streamed = 8u << 20;
  for (uint32_t total : {4294967295u, 2147483648u}) {
    SCOPED_TRACE(total);
    RawPeer peer([&](tcp::socket& socket) {
      std::string pending;
      ReadHttpRequest(socket, pending);
      WriteBytes(socket, HttpOk(streamed) + Header(total, 7));
      const std::string filler(64 * 1024, 'x');
      for (size_t sent = kFrameHeaderSize; sent < streamed; sent += filler.size())
        WriteBytes(socket, filler.substr(0, std::min(filler.size(), streamed - sent)));
      AwaitClose(socket);
    });
    auto link = OpenTunnel(peer.Port(), ";MaxFrameSize=0;HTTPTunnelProtocolVersion=1.1");
    auto request = mxRequestMessage::Create(25, 0, 0);
    link->Send(*request);
    std::unique_ptr<mxMessage> answer;
    gLargestAllocation = 0;
    gTrackAllocations = true;
    const int32_t result = link->Receive(answer);
    gTrackAllocations = false;
    EXPECT_EQ(result, static_cast<int32_t>(total));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->Code, 7);
    EXPECT_TRUE(answer->Root().IsNull());
    EXPECT_LT(gLargestAllocation.load(), size_t{1} << 20);
  }
}

// After a large answer the idle client gives its room back.
TEST(LinkLimitsHttp, IdleClientKeepsLittleRoom) {
  auto big = mxAnswerMessage::CreateBlank();
  big->Root().AddField("DATA").SetAsText(std::string(1u << 20, 'd'));
  const std::string frame = WriteFrame(*big);
  RawPeer peer([&](tcp::socket& socket) {
    std::string pending;
    for (int i = 0; i < 2; ++i) {
      ReadHttpRequest(socket, pending);
      WriteBytes(socket, HttpOk(frame.size()) + frame);
    }
    AwaitClose(socket);
  });
  detail::utHttpClient client;
  client.Protocol = "1.1";
  for (int i = 0; i < 2; ++i) {
    client.Document = "request";
    ASSERT_TRUE(client.SendRequest("POST", Url(peer.Port()))) << client.LastError;
    ASSERT_TRUE(client.ReadResponse()) << client.LastError;
    EXPECT_EQ(client.Document, frame);
    client.Reset();
    EXPECT_LE(client.RetainedCapacity(), 64u * 1024);
  }
  // Both exchanges used the one kept-alive connection.
  EXPECT_EQ(peer.Accepted(), 1);
}

const char kTimedOut[] = "Synapse TCP/IP Socket error 10060: Connection timed out";

// An answer frame whose body is about size bytes.
std::string FrameOfSize(size_t size) {
  auto answer = mxAnswerMessage::CreateBlank();
  answer->Code = 3;
  answer->Root().AddField("DATA").SetAsText(std::string(size, 'd'));
  return WriteFrame(*answer);
}

// Write bytes in pieces of size, with a pause before each.
void InPieces(tcp::socket& socket, const std::string& bytes, size_t size,
              std::chrono::milliseconds pause) {
  for (size_t at = 0; at < bytes.size(); at += size) {
    std::this_thread::sleep_for(pause);
    WriteBytes(socket, bytes.substr(at, size));
  }
}

// A peer's answer after it has read the request, and whether the link must give up on it.
struct SlowPeerCase {
  const char* name;
  std::function<void(tcp::socket&)> script;
  bool timesOut;
};

TEST(LinkLimitsSock, TimeOutFromTheConnectionString) {
  struct Case {
    const char* extra;
    int32_t timeout;
  } cases[] = {
      {"", -1},
      {";TimeOut=abc", -1},
      {";TimeOut=-5", -1},
      {";timeout=1500", 1500},
      {";TimeOut=2147483647", 2147483647},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    RawPeer peer([](tcp::socket& socket) { AwaitClose(socket); });
    EXPECT_EQ(OpenSock(peer.Port(), c.extra)->Timeout, c.timeout);
  }
}

// The TCP link against peers that stall or trickle, with TimeOut=1000: the header must be
// complete within one TimeOut, the body must bring 1,024 bytes (or what is still due) per
// TimeOut. Each peer gives up after a few seconds, so a link without limits fails the case
// instead of hanging it.
TEST(LinkLimitsSock, SlowPeers) {
  const std::string frame = FrameOfSize(2000);
  const SlowPeerCase cases[] = {
      {"accepts and never answers", [](tcp::socket& socket) { AwaitClose(socket, 4s); }, true},
      {"header a byte every 100 ms",
       [&](tcp::socket& socket) { Trickle(socket, frame.substr(0, kFrameHeaderSize), 100ms); },
       true},
      {"body a byte every 100 ms",
       [&](tcp::socket& socket) {
         WriteBytes(socket, frame.substr(0, kFrameHeaderSize));
         Trickle(socket, frame.substr(kFrameHeaderSize, 40), 100ms);
       },
       true},
      {"stalls after half the body",
       [&](tcp::socket& socket) {
         WriteBytes(socket, frame.substr(0, 1000));
         AwaitClose(socket, 4s);
       },
       true},
      // Slow, but each window brings its share: header in two pieces, the body in pieces
      // of 400 bytes every 250 ms.
      {"slow within the rules",
       [&](tcp::socket& socket) {
         WriteBytes(socket, frame.substr(0, 20));
         std::this_thread::sleep_for(250ms);
         WriteBytes(socket, frame.substr(20, kFrameHeaderSize - 20));
         InPieces(socket, frame.substr(kFrameHeaderSize), 400, 250ms);
         AwaitClose(socket, 4s);
       },
       false},
  };
  for (const SlowPeerCase& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer([&](tcp::socket& socket) {
      std::string request(WriteFrame(*mxRequestMessage::Create(14, 0, 0)).size(), '\0');
      asio::read(socket, asio::buffer(request));
      c.script(socket);
    });
    auto link = OpenSock(peer.Port(), ";TimeOut=1000");
    auto request = mxRequestMessage::Create(14, 0, 0);
    if (c.timesOut) {
      EXPECT_THROW_MSG(link->Execute(*request), std::runtime_error, kTimedOut);
    } else {
      std::unique_ptr<mxMessage> answer = link->Execute(*request);
      ASSERT_NE(answer, nullptr);
      EXPECT_EQ(WriteFrame(*answer), frame);
    }
  }
}

// CPU seconds (user and system) the calling thread has used.
double ThreadCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A limit lifted after an Open that had one leaves a socket that does not block; the wait for
// a late answer must still sleep, not spin on the reads.
TEST(LinkLimitsSock, LiftedLimitWaitsWithoutSpinning) {
  const std::string frame = FrameOfSize(200);
  RawPeer peer([&](tcp::socket& socket) {
    std::string request(WriteFrame(*mxRequestMessage::Create(14, 0, 0)).size(), '\0');
    asio::read(socket, asio::buffer(request));
    std::this_thread::sleep_for(600ms);
    WriteBytes(socket, frame);
    AwaitClose(socket, 4s);
  });
  auto link = OpenSock(peer.Port(), ";TimeOut=5000");
  link->Timeout = -1;
  auto request = mxRequestMessage::Create(14, 0, 0);
  const double before = ThreadCpuSeconds();
  std::unique_ptr<mxMessage> answer = link->Execute(*request);
  const double used = ThreadCpuSeconds() - before;
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(WriteFrame(*answer), frame);
  EXPECT_LT(used, 0.1) << "CPU seconds spent waiting 0.6 s for the answer";
}

// A listener whose queue is full drops further connection attempts, so connecting waits.
TEST(LinkLimitsSock, ConnectWithinTimeOut) {
  asio::io_context io;
  tcp::acceptor full(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  full.listen(0);
  std::vector<std::unique_ptr<tcp::socket>> queued;
  for (int i = 0; i < 4; ++i) {
    queued.push_back(std::make_unique<tcp::socket>(io));
    queued.back()->async_connect(full.local_endpoint(), [](const boost::system::error_code&) {});
  }
  io.run_for(200ms);
  auto link = std::make_unique<utLinkSock>();
  EXPECT_THROW_MSG(link->Open("ServerName=127.0.0.1;TimeOut=500;PortNumber=" +
                              std::to_string(full.local_endpoint().port())),
                   std::runtime_error, kTimedOut);
}

// The tunnel against servers and proxies that stall or trickle, with TimeOut=1000: the
// interim responses, status line and headers must be complete within one TimeOut, the body
// must bring 1,024 bytes (or what is still due) per TimeOut.
TEST(LinkLimitsHttp, SlowServers) {
  const std::string frame = FrameOfSize(2000);
  const std::string ok = HttpOk(frame.size());
  const SlowPeerCase cases[] = {
      {"accepts and never answers", [](tcp::socket& socket) { AwaitClose(socket, 4s); }, true},
      {"status line a byte every 200 ms",
       [&](tcp::socket& socket) { Trickle(socket, ok + frame, 200ms); }, true},
      {"headers a byte every 200 ms",
       [&](tcp::socket& socket) {
         WriteBytes(socket, "HTTP/1.1 200 OK\r\n");
         Trickle(socket, ok.substr(17) + frame, 200ms);
       },
       true},
      {"an interim 100 every 200 ms",
       [&](tcp::socket& socket) {
         for (int i = 0; i < 20; ++i) {
           WriteBytes(socket, "HTTP/1.1 100 Continue\r\n\r\n");
           std::this_thread::sleep_for(200ms);
         }
         WriteBytes(socket, ok + frame);
       },
       true},
      {"body a byte every 200 ms",
       [&](tcp::socket& socket) {
         WriteBytes(socket, ok + frame.substr(0, kFrameHeaderSize));
         Trickle(socket, frame.substr(kFrameHeaderSize), 200ms);
       },
       true},
      {"chunked body a byte every 200 ms",
       [&](tcp::socket& socket) {
         WriteBytes(socket, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
         Trickle(socket, "7d0\r\n" + frame.substr(0, 2000), 200ms);
       },
       true},
      {"slow within the rules",
       [&](tcp::socket& socket) {
         WriteBytes(socket, ok.substr(0, 10));
         std::this_thread::sleep_for(250ms);
         WriteBytes(socket, ok.substr(10));
         InPieces(socket, frame, 400, 250ms);
         AwaitClose(socket, 4s);
       },
       false},
  };
  for (const SlowPeerCase& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer([&](tcp::socket& socket) {
      std::string pending;
      ReadHttpRequest(socket, pending);
      c.script(socket);
    });
    auto link = OpenTunnel(peer.Port(), ";TimeOut=1000;HTTPTunnelProtocolVersion=1.1");
    auto request = mxRequestMessage::Create(14, 0, 0);
    std::unique_ptr<mxMessage> answer = link->Execute(*request);
    if (c.timesOut) {
      ExpectErrorAnswer(answer.get(), "Connection timed out");
    } else {
      ASSERT_NE(answer, nullptr);
      EXPECT_EQ(WriteFrame(*answer), frame);
    }
  }
}

// A proxy's answer to CONNECT has its own budget of one TimeOut.
TEST(LinkLimitsHttp, SlowProxyConnectAnswer) {
  struct Case {
    const char* name;
    std::function<void(tcp::socket&)> script;
  } cases[] = {
      {"a byte every 200 ms",
       [](tcp::socket& socket) {
         Trickle(socket, "HTTP/1.1 200 Connection established\r\n\r\n", 200ms);
       }},
      {"an interim 100 every 200 ms",
       [](tcp::socket& socket) {
         for (int i = 0; i < 20; ++i) {
           WriteBytes(socket, "HTTP/1.1 100 Continue\r\n\r\n");
           std::this_thread::sleep_for(200ms);
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer proxy([&](tcp::socket& socket) {
      std::string pending;
      ReadHttpRequest(socket, pending);
      c.script(socket);
      AwaitClose(socket, 4s);
    });
    auto link = std::make_unique<utLinkHTTP>();
    link->Open(
        "HTTPTunnelURL=https://127.0.0.1:1/t;SystemCode=1;TimeOut=1000;"
        "HTTPTunnelProxyHost=127.0.0.1;HTTPTunnelProxyPort=" +
        std::to_string(proxy.Port()));
    auto request = mxRequestMessage::Create(14, 0, 0);
    EXPECT_THROW_MSG(link->Send(*request), std::runtime_error, "Connection timed out");
  }
}

}  // namespace
}  // namespace ovnet
