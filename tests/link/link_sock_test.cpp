/*
 * Runs the TCP link over real loopback connections and pins its results and exact error texts when
 * opening, sending, receiving, closing and acting as a server. In most tests a RawPeer runs a
 * short script on its socket while the test thread drives the link, so the bytes can be cut,
 * malformed or ended at a chosen point. Header builds a frame start by hand, even one no valid
 * frame has, and SampleFrame gives a whole frame through WriteFrame. What a script writes into a
 * test's variables is read only after the block holding the RawPeer has ended.
 */
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>

#include "support/LargestAllocation.h"
#include "support/RawPeer.h"
#include "support/TestSupport.h"
#include "utuFrame.h"
#include "utuLinkSock.h"

namespace ovnet {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using testing::AwaitClose;
using testing::RawPeer;
using testing::WriteBytes;

const char kInvalid[] = "TCP Stream: Mensagem Invalida.";
const char kReset[] = "Synapse TCP/IP Socket error 10054: Connection reset by peer";
const char kNotConnected[] = "Synapse TCP/IP Socket error 10057: Socket is not connected";

std::string Address(int port) {
  return "ServerName=127.0.0.1;PortNumber=" + std::to_string(port);
}

// A 49-byte header as a writer would produce it.
std::string Header(char letter, uint32_t total, uint32_t sequence, uint32_t code, uint32_t context,
                   uint32_t extra) {
  // The columns add up to 49 bytes: 4 for the mark, letter and space, then 10 + 10 + 5 + 10 + 10.
  // The widths are minimums: a code above 99999 would make the header longer, at most 54
  // characters, which still fits the buffer.
  char h[64];
  std::snprintf(h, sizeof h, "@!%c %10u%10u%5u%10u%10u", letter, total, sequence, code, context,
                extra);
  return h;
}

// An answer frame with a small tree.
std::string SampleFrame() {
  // The four header numbers all differ, so a receive that mixes up two of them fails the
  // comparisons in the tests that check them.
  auto answer = mxAnswerMessage::CreateBlank();
  answer->Sequence = 7;
  answer->Code = 3;
  answer->Context = 1234;
  answer->Extra = 5;
  answer->Root().AddField("NOME").SetAsText("Ana");
  answer->Root().AddField("IDADE").SetAsText("30");
  return WriteFrame(*answer);
}

std::unique_ptr<utLinkSock> Connect(int port) {
  // No TimeOut is given, so Timeout stays at -1 and a Receive waits for as long as the peer stays
  // silent.
  auto link = std::make_unique<utLinkSock>();
  link->Open(Address(port));
  return link;
}

// A port nothing listens on: bound once, then released.
int ClosedPort() {
  // Port 0 lets the system pick a free number. The server is destroyed on return, and nothing
  // reserves the port after that.
  auto server = utLinkSock::CreateServer("127.0.0.1", 0);
  return server->LocalPort();
}

TEST(LinkSock, FixedAnswers) {
  // The link is not opened here: these answers need no connection, and the peer address is empty
  // without one.
  auto link = utLinkSock::Create();
  EXPECT_EQ(typeid(*link), typeid(utLinkSock));
  EXPECT_EQ(link->GetProviderName(), "tcp/ip");
  EXPECT_EQ(link->GetServerTag(), 0);
  EXPECT_TRUE(link->IsReady());
  EXPECT_EQ(link->GetPeerAddress(), "");
  EXPECT_EQ(link->Timeout, -1);
}

// One exchange with a server made of the link's own server mode.
TEST(LinkSock, ExecuteAgainstServerMode) {
  auto server = utLinkSock::CreateServer(0);
  // Checked before the thread starts: a failed ASSERT returns from the test, and destroying a
  // std::thread that is still joinable ends the process.
  ASSERT_GT(server->LocalPort(), 0);
  std::thread peer([&server] {
    std::unique_ptr<utLinkBasic> connection = server->Accept();
    // Inside the lambda a failed ASSERT leaves only the peer's function; the test body goes on.
    ASSERT_NE(connection, nullptr);
    std::unique_ptr<mxMessage> request;
    connection->Receive(request);
    auto answer = mxAnswerMessage::CreateBlank();
    answer->Sequence = request->Sequence;
    answer->Code = 0;
    answer->Context = request->Context;
    answer->Root().AddField("Retorno").SetAsText(request->Root().Field("NOME").AsText() + "!");
    // Sends back the address the server side saw, so the client can check the Peer of the request
    // as well as that of the answer.
    answer->Root().AddField("PEER").SetAsText(request->Peer);
    connection->Send(*answer);
  });

  auto link = utLinkSock::Create();
  // Keys are matched ignoring case; TimeOut sets the time limit.
  link->Open("servername=127.0.0.1;timeout=10000;portnumber=" +
             std::to_string(server->LocalPort()));
  EXPECT_EQ(link->Timeout, 10000);
  EXPECT_EQ(link->GetPeerAddress(), "127.0.0.1");
  auto request = mxRequestMessage::Create(25, 1002, 0);
  request->Root().AddField("NOME").SetAsText("Ana");
  std::unique_ptr<mxMessage> answer = link->Execute(*request);
  // Joined before the ASSERT below, which may return early and must not leave the thread running.
  peer.join();

  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(typeid(*answer), typeid(mxAnswerMessage));
  EXPECT_EQ(answer->Sequence, request->Sequence);
  EXPECT_EQ(answer->Context, 1002);
  EXPECT_EQ(answer->Root().Field("Retorno").AsText(), "Ana!");
  EXPECT_EQ(answer->Root().Field("PEER").AsText(), "127.0.0.1");
  EXPECT_EQ(answer->Peer, "127.0.0.1");
}

TEST(LinkSock, SendWritesOneFrameAndAnswersItsLength) {
  // Declared outside the block because the peer's script fills it from another thread; it is
  // compared once that peer is gone.
  std::string received;
  auto request = mxRequestMessage::Create(25, 1, 2);
  request->Root().AddField("A").SetAsText("b");
  const std::string expected = WriteFrame(*request);
  {
    RawPeer peer([&](tcp::socket& socket) {
      // asio::read returns only when the buffer is full, so its size sets how many bytes the peer
      // waits for.
      received.resize(expected.size());
      asio::read(socket, asio::buffer(received));
    });
    auto link = Connect(peer.Port());
    EXPECT_EQ(link->Send(*request), static_cast<int32_t>(expected.size()));
  }
  EXPECT_EQ(received, expected);
}

TEST(LinkSock, OpenFailures) {
  const std::string refused = Address(ClosedPort());
  // A missing ServerName has its own message, while one that is present but empty ends as a host
  // that is not found. The .invalid domain is reserved and never resolves.
  struct Case {
    std::string connection;
    std::string message;
  } cases[] = {
      {"PortNumber=5345", "Server name not specified."},
      {"", "Server name not specified."},
      {refused, "Synapse TCP/IP Socket error 10061: Connection refused"},
      {"ServerName=no-such-host.invalid;PortNumber=5345",
       "Synapse TCP/IP Socket error 11001: Host not found"},
      {"ServerName=;PortNumber=5345", "Synapse TCP/IP Socket error 11001: Host not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connection);
    auto link = utLinkSock::Create();
    EXPECT_THROW_MSG(link->Open(c.connection), std::runtime_error, c.message);
  }
}

TEST(LinkSock, UseBeforeOpenOrAfterClose) {
  const std::string notSocket = "Synapse TCP/IP Socket error 10038: Socket operation on non-socket";
  auto request = mxRequestMessage::Create(1, 0, 0);
  std::unique_ptr<mxMessage> answer;
  auto fresh = utLinkSock::Create();
  EXPECT_THROW_MSG(fresh->Send(*request), std::runtime_error, notSocket);
  EXPECT_THROW_MSG(fresh->Receive(answer), std::runtime_error, notSocket);
  // Execute starts with Send, so it fails with the same error.
  EXPECT_THROW_MSG(fresh->Execute(*request), std::runtime_error, notSocket);

  RawPeer peer([](tcp::socket& socket) { AwaitClose(socket); });
  auto link = Connect(peer.Port());
  link->Close();
  // Close may be repeated: the second call raises nothing, and a later Send fails just as on a
  // link that was never opened.
  link->Close();
  EXPECT_THROW_MSG(link->Send(*request), std::runtime_error, notSocket);
}

TEST(LinkSock, ServerModeFailures) {
  auto server = utLinkSock::CreateServer("127.0.0.1", 0);
  // The first server still holds the port, so binding it again must fail.
  EXPECT_THROW_MSG(utLinkSock::CreateServer("127.0.0.1", server->LocalPort()), std::runtime_error,
                   "Synapse TCP/IP Socket error 10048: Address already in use");
  // An accept interrupted from another thread answers nothing.
  std::thread interrupter([&server] {
    // Gives the test thread time to be waiting in Accept when the interrupt comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    server->Interrupt();
  });
  EXPECT_EQ(server->Accept(), nullptr);
  interrupter.join();
}

// What a received header turns into, with the bytes that follow it on the stream.
TEST(LinkSock, ReceiveByHeader) {
  const std::string next = SampleFrame();
  // The letter picks the class of the message: A an answer, R a request, and X the plain base
  // class. Each header is followed by a valid frame, which shows where the link stopped reading.
  struct Case {
    const char* name;
    std::string header;
    const std::type_info* type;  // nullptr: the frame is rejected
  } cases[] = {
      {"answer", Header('A', 49, 9, 2, 77, 3), &typeid(mxAnswerMessage)},
      {"request", Header('R', 49, 9, 2, 77, 3), &typeid(mxRequestMessage)},
      {"other letter", Header('X', 49, 9, 2, 77, 3), &typeid(mxMessage)},
      {"total below 49", Header('A', 10, 9, 2, 77, 3), &typeid(mxAnswerMessage)},
      {"wrong magic", "#" + Header('A', 49, 9, 2, 77, 3).substr(1), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer([&](tcp::socket& socket) {
      WriteBytes(socket, c.header + next);
      AwaitClose(socket);
    });
    auto link = Connect(peer.Port());
    std::unique_ptr<mxMessage> message;
    if (c.type == nullptr) {
      EXPECT_THROW_MSG(link->Receive(message), std::runtime_error, kInvalid);
      EXPECT_EQ(message, nullptr);
      // The stream is out of step: the link closed it rather than read a stale frame.
      EXPECT_THROW_MSG(link->Receive(message), std::runtime_error, kNotConnected);
      continue;
    } else {
      int32_t total = link->Receive(message);
      ASSERT_NE(message, nullptr);
      EXPECT_EQ(typeid(*message), *c.type);
      // Receive returns the total as declared, not the count of bytes read: with a declared 10 it
      // returns 10, although it took all 49 header bytes. The total sits in the ten characters
      // after the first four.
      EXPECT_EQ(total, static_cast<int32_t>(ParseHeaderNumber(c.header.substr(4, 10))));
      EXPECT_EQ(message->Sequence, 9);
      EXPECT_EQ(message->Code, 2);
      EXPECT_EQ(message->Context, 77);
      EXPECT_EQ(message->Extra, 3);
      EXPECT_EQ(message->Peer, "127.0.0.1");
      // A total of 49 covers the header alone and 10 even less, so in both cases no body is read
      // and the tree stays empty.
      EXPECT_FALSE(message->Root().HasFields());
    }
    // Only the 49 header bytes were taken: the next frame reads whole.
    std::unique_ptr<mxMessage> following;
    EXPECT_EQ(link->Receive(following), static_cast<int32_t>(next.size()));
    ASSERT_NE(following, nullptr);
    EXPECT_EQ(following->Root().Field("NOME").AsText(), "Ana");
  }
}

TEST(LinkSock, FrameInTwoPiecesAtEveryOffset) {
  const std::string frame = SampleFrame();
  RawPeer peer([&](tcp::socket& socket) {
    // Both ends are included, where one of the two pieces is empty. The receiving loop has the
    // same bounds, so one connection carries frame.size() + 1 frames, one for each Receive.
    for (size_t cut = 0; cut <= frame.size(); ++cut) {
      WriteBytes(socket, frame.substr(0, cut));
      // Makes it likely that the link meets the first piece alone instead of joined to the second.
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      WriteBytes(socket, frame.substr(cut));
    }
    AwaitClose(socket);
  });
  auto link = Connect(peer.Port());
  for (size_t cut = 0; cut <= frame.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::unique_ptr<mxMessage> message;
    // A byte too many or too few taken here would also put the frames after it out of step.
    ASSERT_EQ(link->Receive(message), static_cast<int32_t>(frame.size()));
    EXPECT_EQ(message->Sequence, 7);
    EXPECT_EQ(message->Code, 3);
    EXPECT_EQ(message->Context, 1234);
    EXPECT_EQ(message->Extra, 5);
    EXPECT_EQ(message->Root().Field("NOME").AsText(), "Ana");
    EXPECT_EQ(message->Root().Field("IDADE").AsText(), "30");
  }
}

// The peer ends the connection while a frame is still awaited: always 10054, but an orderly
// end between two frames is told apart from a break inside one.
TEST(LinkSock, ConnectionEndsInsideAFrame) {
  const std::string frame = SampleFrame();
  struct Case {
    const char* name;
    size_t sent;
    bool reset;  // abortive close instead of an orderly one
    // The expected EndedBetweenFrames. True needs an orderly close with no byte of a new frame
    // sent: 0 bytes and a plain close give true, 0 bytes and a reset give false, and 20 of the 49
    // header bytes give false.
    bool betweenFrames;
  } cases[] = {
      {"before the header", 0, false, true},
      {"before the header, reset", 0, true, false},
      {"inside the header", 20, false, false},
      {"inside the body", frame.size() - 5, false, false},
      {"inside the body, reset", frame.size() - 5, true, false},
      {"after a whole frame", frame.size(), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer([&](tcp::socket& socket) {
      WriteBytes(socket, frame.substr(0, c.sent));
      // With linger on and a time of zero, closing the socket sends a reset instead of an orderly
      // end.
      if (c.reset) socket.set_option(asio::socket_base::linger(true, 0));
    });
    auto link = Connect(peer.Port());
    std::unique_ptr<mxMessage> message;
    // The complete frame has to be taken first; only the Receive after it meets the end of the
    // connection.
    if (c.sent == frame.size()) {
      link->Receive(message);
      EXPECT_FALSE(link->EndedBetweenFrames());
    }
    EXPECT_THROW_MSG(link->Receive(message), std::runtime_error, kReset);
    // In the whole-frame case message still held the first frame, so this also shows that a
    // failing Receive clears it.
    EXPECT_EQ(message, nullptr);
    EXPECT_EQ(link->EndedBetweenFrames(), c.betweenFrames);
  }
}

TEST(LinkSock, DeclaredBodyIsNotAllocatedBeforeItArrives) {
  RawPeer peer([](tcp::socket& socket) {
    // 2147483647 is the largest total that does not read negative as an int32_t. Only ten body
    // bytes follow it.
    WriteBytes(socket, Header('A', 2147483647u, 1, 0, 0, 0) + "0123456789");
  });
  // Only the format's own bound: the largest total it can declare.
  auto link = std::make_unique<utLinkSock>();
  link->Open(Address(peer.Port()) + ";MaxFrameSize=0");
  std::unique_ptr<mxMessage> message;
  // Cleared and switched on right before the Receive, so that earlier allocations do not count.
  // The bound of 1,048,576 bytes is about 1/2048 of the declared total, so reserving the body up
  // front would exceed it.
  gLargestAllocation = 0;
  gTrackAllocations = true;
  EXPECT_THROW_MSG(link->Receive(message), std::runtime_error, kReset);
  gTrackAllocations = false;
  EXPECT_LT(gLargestAllocation.load(), size_t{1} << 20);
}

TEST(LinkSock, CloseEndsTheConnectionForThePeer) {
  std::atomic<bool> peerSawEnd{false};
  {
    RawPeer peer([&](tcp::socket& socket) {
      AwaitClose(socket);
      // Set only after AwaitClose has returned. It is atomic because the script runs on another
      // thread.
      peerSawEnd = true;
    });
    auto link = Connect(peer.Port());
    link->Close();
  }
  EXPECT_TRUE(peerSawEnd);
}

}  // namespace
}  // namespace ovnet
