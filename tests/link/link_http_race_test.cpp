// The tunnel link built with its test-only hook: a test destroys the link on another
// thread at the moment a client is handed back to the pool.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/LinkHttpSupport.h"
#include "support/TestSupport.h"
#include "utuFrame.h"
#include "utuLinkHTTP.h"

namespace ovnet::detail {
extern std::function<void()> gHandBackHook;
}

namespace ovnet {
namespace {

using testing::ScriptedHttpServer;
using testing::ScriptedReply;

TEST(LinkHttpRace, DestroyWhileAClientIsHandedBack) {
  // Answers every request with an empty answer frame.
  auto answer = mxAnswerMessage::Create(0, 0, 0);
  const std::string frame = WriteFrame(*answer);
  ScriptedHttpServer server([&](const std::string&, int) {
    return ScriptedReply{{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(frame.size()) +
                          "\r\n\r\n" + frame}};
  });
  const testing::RefusingPort refusing;
  const int closed = refusing.Port();
  struct Case {
    const char* name;
    int port;
  } cases[] = {
      {"a failed send discards its client", closed},
      {"a finished exchange returns its client", server.Port()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto link = std::make_unique<utLinkHTTP>();
    link->Open("HTTPTunnelURL=http://127.0.0.1:" + std::to_string(c.port) +
               "/t;SystemCode=1;HTTPTunnelProtocolVersion=1.1");
    utLinkHTTP* raw = link.get();
    std::atomic<bool> armed{true};
    std::atomic<bool> destroyed{false};
    bool destroyedInGap = false;
    std::thread destroyer;
    detail::gHandBackHook = [&] {
      if (!armed.exchange(false)) return;
      destroyer = std::thread([&] {
        link.reset();
        destroyed = true;
      });
      // The destructor gets every chance to finish while the client is being handed back.
      destroyedInGap =
          testing::WaitFor([&] { return destroyed.load(); }, std::chrono::milliseconds(300));
    };
    auto request = mxRequestMessage::Create(25, 0, 0);
    try {
      raw->Execute(*request);
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(destroyer.joinable());
    destroyer.join();
    detail::gHandBackHook = nullptr;
    EXPECT_FALSE(destroyedInGap);
    EXPECT_TRUE(destroyed);
  }
}

}  // namespace
}  // namespace ovnet
