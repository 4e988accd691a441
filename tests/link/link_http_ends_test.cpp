// Every tunnel exchange ends with its answer: a 2xx answer as soon as its frame is complete,
// any other status as soon as its head is, whatever the server sends after that; and only a
// connection whose body ended cleanly is reused. Both tunnel links, the blocking one and the
// asynchronous session, face the same peers.

#include <utility>  // before Asio: its awaitable.hpp needs std::exchange

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ovAsyncSession.h"
#include "support/RawPeer.h"
#include "support/TestSupport.h"
#include "utuFrame.h"
#include "utuLinkHTTP.h"
#include "utuMessages.h"

namespace ovnet {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using testing::RawPeer;
using testing::ReadHttpRequest;
using testing::tcp;
using testing::WriteBytes;
using Clock = std::chrono::steady_clock;

enum class Kind { Blocking, Async };

std::string FrameOfSize(size_t size) {
  auto answer = mxAnswerMessage::CreateBlank();
  answer->Code = 3;
  answer->Root().AddField("DATA").SetAsText(std::string(size, 'd'));
  return WriteFrame(*answer);
}

std::string Chunk(const std::string& data) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

const char kLastChunk[] = "0\r\n\r\n";

// Each message through a link of that kind opened with connection; the answers (nullptr
// where none is expected).
std::vector<std::unique_ptr<mxMessage>> Exchange(Kind kind, const std::string& connection,
                                                 const std::vector<const mxMessage*>& messages) {
  std::vector<std::unique_ptr<mxMessage>> answers;
  if (kind == Kind::Blocking) {
    utLinkHTTP link;
    link.Open(connection);
    for (const mxMessage* m : messages) {
      if (WriteFrame(*m)[2] == 'R') {
        answers.push_back(link.Execute(*m));
      } else {
        link.Send(*m);
        answers.push_back(nullptr);
      }
    }
    return answers;
  }
  asio::io_context io;
  AsyncSession session(io.get_executor());
  std::exception_ptr failure;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await session.Open("Provider=http;" + connection);
        for (const mxMessage* m : messages) {
          if (WriteFrame(*m)[2] == 'R') {
            answers.push_back(co_await session.Execute(*m, false));
            continue;
          }
          // The session raises for a frame that brings no answer; only its time counts here.
          try {
            co_await session.Execute(*m, false);
          } catch (const std::exception&) {
          }
          answers.push_back(nullptr);
        }
      },
      [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return answers;
}

std::string Connection(int port, const std::string& timeOut) {
  return "HTTPTunnelURL=http://127.0.0.1:" + std::to_string(port) +
         "/t;SystemCode=1;HTTPTunnelProtocolVersion=1.1;TimeOut=" + timeOut;
}

class LinkHttpEnds : public ::testing::TestWithParam<Kind> {};

// A server that sends a complete answer frame and then 1 KiB every half second, enough for
// the body rate, for 8 s: the exchange is over with the frame. The answer to a frame that is
// not a request (read and dropped) is bounded the same way.
TEST_P(LinkHttpEnds, AnswerEndsWithItsFrame) {
  const std::string frame = FrameOfSize(300);
  const std::string filler(1024, 'x');
  struct Case {
    const char* name;
    std::string head;
    bool chunked;
  } cases[] = {
      {"until the close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", false},
      {"2^40 Content-Length",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1099511627776\r\n\r\n", false},
      {"chunked", "HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n",
       true},
  };
  auto request = mxRequestMessage::Create(14, 0, 0);
  auto plain = mxAnswerMessage::CreateBlank();
  for (const Case& c : cases) {
    for (const mxMessage* message : {static_cast<const mxMessage*>(request.get()),
                                     static_cast<const mxMessage*>(plain.get())}) {
      SCOPED_TRACE(std::string(c.name) + (message == plain.get() ? ", not a request" : ""));
      RawPeer peer([&](tcp::socket& socket) {
        std::string pending;
        ReadHttpRequest(socket, pending);
        WriteBytes(socket, c.head + (c.chunked ? Chunk(frame) : frame));
        for (int i = 0; i < 16; ++i) {
          std::this_thread::sleep_for(500ms);
          WriteBytes(socket, c.chunked ? Chunk(filler) : filler);
        }
      });
      const auto start = Clock::now();
      auto answers = Exchange(GetParam(), Connection(peer.Port(), "3000"), {message});
      EXPECT_LT(Clock::now() - start, 2s);
      if (message == request.get()) {
        ASSERT_NE(answers[0], nullptr);
        EXPECT_EQ(WriteFrame(*answers[0]), frame);
      }
    }
  }
}

// A status outside 2xx is answered by its reason phrase; its body is not waited for.
TEST_P(LinkHttpEnds, FailureEndsWithItsHead) {
  RawPeer peer([](tcp::socket& socket) {
    std::string pending;
    ReadHttpRequest(socket, pending);
    WriteBytes(socket, "HTTP/1.1 500 Erro+interno\r\nContent-Length: 100000\r\n\r\n");
    for (int i = 0; i < 16; ++i) {
      std::this_thread::sleep_for(500ms);
      WriteBytes(socket, std::string(1024, 'x'));
    }
  });
  auto request = mxRequestMessage::Create(14, 0, 0);
  const auto start = Clock::now();
  auto answers = Exchange(GetParam(), Connection(peer.Port(), "3000"), {request.get()});
  EXPECT_LT(Clock::now() - start, 2s);
  ASSERT_NE(answers[0], nullptr);
  EXPECT_EQ(answers[0]->Code, 1);
  EXPECT_EQ(answers[0]->Root().Field("MESSAGE").AsText(), "Erro interno");
}

// After its frame, a kept-alive answer may bring only the end of its body (the last chunk and
// an empty trailer, within one TimeOut); the connection carries the next request only then.
TEST_P(LinkHttpEnds, ConnectionReusedOnlyAfterTheBodysEnd) {
  const std::string frame = FrameOfSize(300);
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::function<void(tcp::socket&)> answer;
    int connections;
  } cases[] = {
      {"chunked, the end with the frame",
       [&](tcp::socket& s) { WriteBytes(s, chunked + Chunk(frame) + kLastChunk); }, 1},
      {"chunked, the end 200 ms later",
       [&](tcp::socket& s) {
         WriteBytes(s, chunked + Chunk(frame));
         std::this_thread::sleep_for(200ms);
         WriteBytes(s, kLastChunk);
       },
       1},
      {"chunked, the end never comes",
       [&](tcp::socket& s) { WriteBytes(s, chunked + Chunk(frame)); }, 2},
      {"chunked, more data after the frame",
       [&](tcp::socket& s) { WriteBytes(s, chunked + Chunk(frame) + Chunk("more") + kLastChunk); },
       2},
      {"Content-Length past the frame",
       [&](tcp::socket& s) {
         WriteBytes(s, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(frame.size() + 4) +
                           "\r\n\r\n" + frame);
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(
        [&](tcp::socket& socket) {
          std::string pending;
          for (int exchange = 0; exchange < 2; ++exchange) {
            ReadHttpRequest(socket, pending);
            c.answer(socket);
          }
        },
        2);
    auto request = mxRequestMessage::Create(14, 0, 0);
    const auto start = Clock::now();
    auto answers =
        Exchange(GetParam(), Connection(peer.Port(), "1000"), {request.get(), request.get()});
    // One TimeOut at most for an end that never comes, each time.
    EXPECT_LT(Clock::now() - start, 3s);
    for (const auto& answer : answers) {
      ASSERT_NE(answer, nullptr);
      EXPECT_EQ(WriteFrame(*answer), frame);
    }
    EXPECT_EQ(peer.Accepted(), c.connections);
  }
}

// Interrupt from another thread ends the wait of a client in use at once, even without a
// time limit; the link then serves the next exchange on a new connection.
TEST(LinkHttpInterrupt, EndsTheWaitOfAClientInUse) {
  const std::string frame = FrameOfSize(10);
  int connection = 0;
  RawPeer peer(
      [&](tcp::socket& socket) {
        std::string pending;
        ReadHttpRequest(socket, pending);
        if (++connection == 1) {
          testing::AwaitClose(socket, 10s);
          return;
        }
        WriteBytes(socket, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(frame.size()) +
                               "\r\n\r\n" + frame);
      },
      2);
  utLinkHTTP link;
  link.Open("HTTPTunnelURL=http://127.0.0.1:" + std::to_string(peer.Port()) + "/t;SystemCode=1");
  auto request = mxRequestMessage::Create(14, 0, 0);
  std::thread interrupter([&] {
    std::this_thread::sleep_for(300ms);
    link.Interrupt();
  });
  const auto start = Clock::now();
  std::unique_ptr<mxMessage> answer = link.Execute(*request);
  interrupter.join();
  EXPECT_LT(Clock::now() - start, 2s);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->Code, 1);
  answer = link.Execute(*request);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(WriteFrame(*answer), frame);
}

INSTANTIATE_TEST_SUITE_P(Links, LinkHttpEnds, ::testing::Values(Kind::Blocking, Kind::Async),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                           return info.param == Kind::Blocking ? "Blocking" : "Async";
                         });

}  // namespace
}  // namespace ovnet
