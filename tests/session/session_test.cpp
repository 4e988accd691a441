/*
 * Puts the blocking and the asynchronous session through the same cases against peers that run on
 * threads of the test process, and checks both what the caller gets and what the peer received.
 * Most cases use ScriptedServer, which records each request, lets a handler make the answer and
 * counts the connections that have ended. TricklingServer, RawPeer and a hand-made acceptor take
 * its place where the bytes or the timing of a frame matter. Link names must be registered before
 * a session opens, which the fixture does in SetUp and the standalone tests that open one do
 * themselves. The frame comparison runs in child processes, because the sequence counter is shared
 * by the whole process.
 */
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "SessionDriver.h"
#include "ovuSession.h"
#include "support/ChildProcess.h"
#include "support/RawPeer.h"
#include "support/SilentLink.h"
#include "support/TestSupport.h"
#include "utuFrame.h"
#include "utuLinkSock.h"
#include "utuLinksManager.h"

namespace ovnet {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

void RegisterLinks() {
  static const bool registered = [] {
    RegisterLink("tcp/ip", &utLinkSock::Create);
    RegisterLink("silent", &testing::SilentLink::Create);
    return true;
  }();
  (void)registered;
}

// Sequence and Context are not filled in here; ScriptedServer copies them from the request. Fields
// are added in the order given, and the tests that compare error texts rely on the names being
// exactly these.
std::unique_ptr<mxMessage> Answer(int32_t code, const Fields& fields = {}) {
  auto answer = mxAnswerMessage::CreateBlank();
  answer->Code = code;
  for (const auto& [name, value] : fields) answer->Root().AddField(name).SetAsText(value);
  return answer;
}

// A request as the server received it.
struct Seen {
  // Values holds the direct children of the root in the order they arrived, as text. Nested fields
  // are not recorded.
  int32_t Code, Context, Extra;
  Fields Values;
};

// A server made of the link's own server mode. It serves one connection at a time and
// answers each request with what the handler makes of it; nullptr drops the connection.
class ScriptedServer {
 public:
  using Handler = std::function<std::unique_ptr<mxMessage>(const mxMessage&)>;

  // Port 0 lets the system pick a free port, which Connection reads back. The thread is started in
  // the body and not in the initializer list, because Serve uses members declared after thread_,
  // such as stopping_ and lock_, which must exist by then.
  explicit ScriptedServer(Handler handler)
      : handler_(std::move(handler)), server_(utLinkSock::CreateServer("127.0.0.1", 0)) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    // Set before the interrupts, so that Serve finds the flag when its blocked call returns and
    // leaves the loop instead of waiting for another client.
    stopping_ = true;
    {
      // Holding the lock keeps Serve from destroying the link between the null check and the call.
      // The first interrupt is for a thread waiting in Accept, the second for one waiting in
      // Receive.
      std::lock_guard lock(lock_);
      server_->Interrupt();
      if (current_ != nullptr) current_->Interrupt();
    }
    // Must come after the lock is released, since Serve takes the same lock on its way out, and
    // before the members it uses are destroyed.
    thread_.join();
  }

  std::string Connection(const std::string& more = "") const {
    return "ServerName=127.0.0.1;PortNumber=" + std::to_string(server_->LocalPort()) + ";" + more;
  }
  // Returns a copy, as the server thread may append to the list while the test looks at it.
  std::vector<Seen> Requests() const {
    std::lock_guard lock(lock_);
    return requests_;
  }
  // Works on the copy from Requests and takes no lock itself: the mutex is not recursive, so
  // locking it here as well would hang.
  std::vector<int32_t> Codes() const {
    std::vector<int32_t> codes;
    for (const Seen& seen : Requests()) codes.push_back(seen.Code);
    return codes;
  }
  // Wait (up to 5 s) until that many connections have ended.
  bool AwaitEnded(int count) const {
    // 500 rounds of 10 ms make the 5 s. The result is false if the count was not reached by then,
    // so callers have to check it.
    for (int i = 0; i < 500 && ended_ < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ended_ >= count;
  }
  int Ended() const { return ended_; }

 private:
  // Runs on thread_. A connection is served until the handler returns nullptr or the link throws,
  // then it is released and counted, and the next one is accepted. A second client therefore waits
  // unanswered while the first is still connected.
  void Serve() {
    while (!stopping_) {
      std::unique_ptr<utLinkBasic> accepted = server_->Accept();
      // Accept may come back with nothing; the loop then looks at stopping_ again.
      if (!accepted) continue;
      // The cast relies on a server made by utLinkSock handing out links of that same class.
      // release() passes the ownership on, so there is no moment with two owners.
      std::unique_ptr<utLinkSock> link(static_cast<utLinkSock*>(accepted.release()));
      {
        std::lock_guard lock(lock_);
        current_ = link.get();
      }
      try {
        for (;;) {
          std::unique_ptr<mxMessage> request;
          link->Receive(request);
          // Recorded before the handler runs, so a request that ends in a dropped connection is
          // listed too. A client that has its answer can also be sure that its request is already
          // in the list, which lets tests read Requests() without waiting.
          Record(*request);
          std::unique_ptr<mxMessage> answer = handler_(*request);
          if (!answer) break;
          // Echoing these two is done here so that handlers only decide on the code and the
          // fields.
          answer->Sequence = request->Sequence;
          answer->Context = request->Context;
          link->Send(*answer);
        }
      } catch (const std::exception&) {
        // The client closed or reset the connection.
      }
      {
        // The pointer is cleared and the link destroyed under one lock, so the destructor sees
        // either a live link or nullptr. Destroying the link is also what closes the connection
        // after a handler returned nullptr.
        std::lock_guard lock(lock_);
        current_ = nullptr;
        link.reset();
      }
      // Counted only after the link is gone, so a test that has seen the count knows the
      // connection is closed on this side.
      ++ended_;
    }
  }
  // The entry is built before the lock is taken, which is then held only for the append.
  void Record(const mxMessage& request) {
    Seen seen{request.Code, request.Context, request.Extra, {}};
    for (const utField& field : request.Root().Children()) {
      seen.Values.emplace_back(field.Name(), field.AsText());
    }
    std::lock_guard lock(lock_);
    requests_.push_back(std::move(seen));
  }

  Handler handler_;
  std::unique_ptr<utLinkSock> server_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> ended_{0};
  mutable std::mutex lock_;  // guards requests_ and current_
  std::vector<Seen> requests_;
  // Not owned: it points at the link held by Serve and is null between connections.
  utLinkSock* current_ = nullptr;
};

// Answers like an application server: login 77, lookup 88, everything else Code 0.
std::unique_ptr<mxMessage> Server(const mxMessage& request) {
  // Two different numbers, so that the recorded contexts show whether a request was sent for the
  // session (77) or for the use case (88).
  if (request.Code == 5) return Answer(0, {{"UCID", "77"}});
  if (request.Code == 11) return Answer(0, {{"UCID", "88"}});
  return Answer(0, {{"Retorno", "ok"}});
}

// With this handler the server answers requests of one code with answer, others as Server.
ScriptedServer::Handler Except(int32_t code, std::function<std::unique_ptr<mxMessage>()> answer) {
  // Both values are captured by copy, as the handler outlives this call. answer is a function and
  // not a message because each matching request needs a new one: the message is given away when it
  // is returned.
  return [code, answer](const mxMessage& request) {
    return request.Code == code ? answer() : Server(request);
  };
}

// Has no closing semicolon, so it has to be the last part of a connection string.
const char kLogin[] = "SystemCode=48;UserName=ana";
const char kReset[] = "Synapse TCP/IP Socket error 10054: Connection reset by peer";
// The accented letters are single bytes, as in the message itself. A hex escape swallows every hex
// digit after it, so a text where a letter from a to f or a digit follows one would have to be
// split into two literals.
const std::string kNoUcid = "UCID n\xE3o pertence \xE0 lista de campos da mensagem.";

using testing::SessionKind;

// Each case runs against ovSession and AsyncSession.
class SessionTest : public ::testing::TestWithParam<SessionKind> {
 protected:
  void SetUp() override { RegisterLinks(); }
  std::unique_ptr<testing::SessionDriver> Make() const { return testing::MakeDriver(GetParam()); }
  // A new session opened with the connection string.
  std::unique_ptr<testing::SessionDriver> Create(const std::string& connection, bool login) const {
    // If Open throws, the exception passes through and the driver is lost. Cases that look at the
    // session after a failed Open use Make and open it themselves.
    auto session = Make();
    session->Open(connection, login);
    return session;
  }
};

INSTANTIATE_TEST_SUITE_P(Sessions, SessionTest,
                         ::testing::Values(SessionKind::Blocking, SessionKind::Async),
                         [](const auto& info) { return std::string(NameOf(info.param)); });

TEST_P(SessionTest, WholeRunInOrder) {
  ScriptedServer server(Server);
  // The lower-case systemcode shows that keys are found whatever their case.
  auto session = Create(server.Connection("systemcode=48;UserName=ana;Password=pw;AuditContext=ac;"
                                          "ClientVersion=1.0;Channel=ch"),
                        true);
  ASSERT_TRUE(session->Opened());
  EXPECT_EQ(session->Context(), 77);
  EXPECT_EQ(session->FindUseCase("12"), 88);
  auto request = mxRequestMessage::Create(25, 88, 0);
  request->Root().AddField("NOME").SetAsText("Ana");
  std::unique_ptr<mxMessage> answer = session->Execute(*request, true);
  EXPECT_EQ(answer->Root().Field("Retorno").AsText(), "ok");
  session->EndUseCase(88);
  session->Close();
  EXPECT_FALSE(session->Opened());
  EXPECT_FALSE(session->HasLink());
  // Close drops the link but not the number, so the context can still be read afterwards.
  EXPECT_EQ(session->Context(), 77);
  EXPECT_THROW_MSG(session->Execute(*request, true), std::runtime_error, "Session is not opened.");

  // (Sequence numbers are checked against the simulator: this server shares the process's
  // counter, which every received request advances.)
  std::vector<Seen> seen = server.Requests();
  // Five and not six: the Execute after Close is refused before anything is sent.
  ASSERT_EQ(seen.size(), 5u);
  const int32_t codes[] = {5, 11, 25, 4, 4};
  // The last two requests share code 4. The one with 88 comes from EndUseCase, the one with 77 is
  // the logout that Close sends.
  const int32_t contexts[] = {0, 77, 88, 88, 77};
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].Code, codes[i]);
    EXPECT_EQ(seen[i].Context, contexts[i]);
    EXPECT_EQ(seen[i].Extra, 0);
  }
  // The comparison covers the order of the fields as well as their names and values.
  EXPECT_EQ(seen[0].Values, (Fields{{"SYSTEM_CODE", "48"},
                                    {"LOGIN", "ana"},
                                    {"PASSWORD", "pw"},
                                    {"AUDIT_CONTEXT", "ac"},
                                    {"CLIENT_VERSION", "1.0"},
                                    {"CHANNEL", "ch"}}));
  // The name given to FindUseCase is sent twice, under both keys.
  EXPECT_EQ(seen[1].Values, (Fields{{"USECASEID", "12"}, {"GUIID", "12"}}));
  EXPECT_EQ(seen[2].Values, (Fields{{"NOME", "Ana"}}));
  EXPECT_TRUE(seen[3].Values.empty());
  EXPECT_TRUE(seen[4].Values.empty());
}

TEST_P(SessionTest, LoginKeysPresentButEmptyAreSent) {
  ScriptedServer server(Server);
  // Only the presence of SystemCode and UserName is required, not a value. The other four keys are
  // missing altogether and still go out as empty fields.
  auto session = Create(server.Connection("systemcode=;username="), true);
  std::vector<Seen> seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Values, (Fields{{"SYSTEM_CODE", ""},
                                    {"LOGIN", ""},
                                    {"PASSWORD", ""},
                                    {"AUDIT_CONTEXT", ""},
                                    {"CLIENT_VERSION", ""},
                                    {"CHANNEL", ""}}));
}

// Opening fails before a session exists; a refused port shows that the login keys are
// checked before any connection is tried.
TEST_P(SessionTest, OpenFailures) {
  // The probe server is destroyed when the lambda returns, which leaves a port number on which it
  // no longer listens.
  const std::string refused = [] {
    auto probe = utLinkSock::CreateServer("127.0.0.1", 0);
    return "ServerName=127.0.0.1;PortNumber=" + std::to_string(probe->LocalPort()) + ";";
  }();
  struct Case {
    std::string connection;
    bool login;
    // The first two cases name the refused port as well: were the connection tried first, they
    // would end with error 10061 instead of the text about the missing key.
    std::string message;
  } cases[] = {
      {refused + "UserName=ana", true, "System code was not specified."},
      {refused + "SystemCode=48", true, "User name was not specified."},
      {"PortNumber=1;SystemCode=48;UserName=ana", true, "Server name not specified."},
      {refused, false, "Synapse TCP/IP Socket error 10061: Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connection);
    auto session = Make();
    EXPECT_THROW_MSG(session->Open(c.connection, c.login), std::runtime_error, c.message);
    EXPECT_FALSE(session->Opened());
    EXPECT_FALSE(session->HasLink());
  }
  auto session = Make();
  // An unknown provider name fails with a different exception type, so it stands outside the
  // table.
  EXPECT_THROW_MSG(session->Open(refused + "Provider=pigeon", false), std::out_of_range,
                   "List index out of bounds (-1)");
  EXPECT_FALSE(session->Opened());
}

// A failed login leaves the session closed and its connection gone.
TEST_P(SessionTest, LoginFailures) {
  // Each case makes the failing Open call itself, because the expected exception type differs: an
  // error answer raises with its code, a missing UCID raises a field error, and a UCID of x raises
  // a conversion error.
  struct Case {
    const char* name;
    std::function<std::unique_ptr<mxMessage>()> answer;
    std::function<void(testing::SessionDriver&, const std::string&)> check;
  } cases[] = {
      {"error answer",
       [] {
         return Answer(1, {{"MESSAGE", "Senha inv\xE1lida"}, {"CODE", "3"}});
       },
       [](testing::SessionDriver& s, const std::string& c) {
         EXPECT_UC(s.Open(c, true), "Senha inv\xE1lida", 3);
       }},
      {"no UCID", [] { return Answer(0); },
       [](testing::SessionDriver& s, const std::string& c) {
         EXPECT_THROW_MSG(s.Open(c, true), EFieldsError, kNoUcid);
       }},
      {"UCID not a number",
       [] {
         return Answer(0, {{"UCID", "x"}});
       },
       [](testing::SessionDriver& s, const std::string& c) {
         EXPECT_THROW_MSG(s.Open(c, true), std::runtime_error,
                          "UCID: 'x' is not a valid integer value");
       }},
      {"connection dropped", [] { return std::unique_ptr<mxMessage>(); },
       [](testing::SessionDriver& s, const std::string& c) {
         EXPECT_THROW_MSG(s.Open(c, true), std::runtime_error, kReset);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(Except(5, c.answer));
    auto session = Make();
    c.check(*session, server.Connection(kLogin));
    EXPECT_FALSE(session->Opened());
    EXPECT_FALSE(session->HasLink());
    // The session object is still alive here, so the connection ended because Open failed and not
    // because the session was destroyed.
    EXPECT_TRUE(server.AwaitEnded(1));
  }
}

// Failed exchanges after opening raise and leave the session open.
TEST_P(SessionTest, ExchangeFailuresKeepTheSessionOpen) {
  // Each code provokes one failure: 11 is answered without a UCID, 4 with an error that has no
  // CODE, 30 with an error that has one, and other codes drop the connection.
  ScriptedServer server([](const mxMessage& request) -> std::unique_ptr<mxMessage> {
    switch (request.Code) {
      case 11:
        return Answer(0);
      case 4:
        return Answer(2, {{"MESSAGE", "Caso de uso encerrado"}});
      case 30:
        return Answer(1, {{"MESSAGE", "Falha"}, {"CODE", "17"}});
      default:
        return nullptr;
    }
  });
  auto session = Create(server.Connection(), false);
  EXPECT_EQ(session->Context(), 0);
  auto request = mxRequestMessage::Create(30, 5, 0);

  EXPECT_UC(session->Execute(*request, true), "Falha", 17);
  // The same request with the check off returns the error answer, so its code can be read.
  std::unique_ptr<mxMessage> unchecked = session->Execute(*request, false);
  EXPECT_EQ(unchecked->Code, 1);
  EXPECT_THROW_MSG(session->FindUseCase("12"), EFieldsError, kNoUcid);
  // An error answer without CODE raises with error code 0, and without DETAIL the text is the bare
  // MESSAGE.
  EXPECT_UC(session->EndUseCase(5), "Caso de uso encerrado", 0);
  EXPECT_TRUE(session->Opened());

  // Without login Close sends nothing and keeps the link.
  session->Close();
  EXPECT_TRUE(session->Opened());
  EXPECT_TRUE(session->HasLink());

  auto dropped = mxRequestMessage::Create(31, 5, 0);
  EXPECT_THROW_MSG(session->Execute(*dropped, true), std::runtime_error, kReset);
  // Opened() still says true after the drop: a failed exchange does not change the state of the
  // session.
  EXPECT_TRUE(session->Opened());

  std::vector<Seen> seen = server.Requests();
  // The order is 30, 30, 11, 4, 31. That 31 directly follows 4 shows that the Close in between
  // sent nothing.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[2].Code, 11);
  EXPECT_EQ(seen[2].Context, 0);
  EXPECT_EQ(seen[4].Code, 31);
}

// Close releases the link even when the logout fails, then raises.
TEST_P(SessionTest, LogoutFailures) {
  // Both kinds of failure have to leave the same state, so only the raised error is checked per
  // case. Close is called inside check, and the common expectations follow in the loop.
  struct Case {
    const char* name;
    std::function<std::unique_ptr<mxMessage>()> answer;
    std::function<void(testing::SessionDriver&)> check;
  } cases[] = {
      {"error answer",
       [] {
         return Answer(1, {{"MESSAGE", "Sess\xE3o expirada"}});
       },
       [](testing::SessionDriver& s) { EXPECT_UC(s.Close(), "Sess\xE3o expirada", 0); }},
      {"connection dropped", [] { return std::unique_ptr<mxMessage>(); },
       [](testing::SessionDriver& s) { EXPECT_THROW_MSG(s.Close(), std::runtime_error, kReset); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(Except(4, c.answer));
    auto session = Create(server.Connection(kLogin), true);
    c.check(*session);
    EXPECT_FALSE(session->Opened());
    EXPECT_FALSE(session->HasLink());
    EXPECT_EQ(session->Context(), 77);
    EXPECT_TRUE(server.AwaitEnded(1));
  }
}

// Login and Logout on an open session keep its one connection: log in, out and in again.
TEST_P(SessionTest, LoginAndLogoutKeepTheConnection) {
  ScriptedServer server(Server);
  auto session = Create(server.Connection(kLogin), false);
  session->Logout();  // not logged in: nothing is sent
  session->Login();
  EXPECT_EQ(session->Context(), 77);
  EXPECT_EQ(session->FindUseCase("12"), 88);
  session->Logout();
  // Unlike Close, Logout sets the context back to 0, which is why the next login is sent with
  // context 0 again.
  EXPECT_EQ(session->Context(), 0);
  EXPECT_TRUE(session->Opened());
  EXPECT_TRUE(session->HasLink());
  session->Login();
  EXPECT_EQ(session->Context(), 77);
  // No connection has ended up to here, so the second login went over the first one.
  EXPECT_EQ(server.Ended(), 0);
  session->Close();
  EXPECT_FALSE(session->Opened());
  EXPECT_TRUE(server.AwaitEnded(1));

  std::vector<Seen> seen = server.Requests();
  ASSERT_EQ(seen.size(), 5u);
  const int32_t codes[] = {5, 11, 4, 5, 4};
  const int32_t contexts[] = {0, 77, 77, 0, 77};
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].Code, codes[i]);
    EXPECT_EQ(seen[i].Context, contexts[i]);
  }
  // The second login repeats the fields of the first, though Login is given no arguments: the
  // values come from the connection string passed to Open.
  EXPECT_EQ(seen[0].Values, seen[3].Values);
  EXPECT_EQ(seen[0].Values, (Fields{{"SYSTEM_CODE", "48"},
                                    {"LOGIN", "ana"},
                                    {"PASSWORD", ""},
                                    {"AUDIT_CONTEXT", ""},
                                    {"CLIENT_VERSION", ""},
                                    {"CHANNEL", ""}}));
}

// A failed Login releases the connection as a failed login in Open does; a refused Logout
// raises and keeps both the connection and the login.
TEST_P(SessionTest, LoginAndLogoutFailures) {
  // requests counts what the server saw over the whole case, the login in Open included. A refused
  // logout therefore gives 2 (codes 5 and 4), while a missing system code gives 0, as Login fails
  // before sending and still releases the link.
  struct Case {
    const char* name;
    std::string more;  // the connection string's keys
    bool loggedIn;     // opened with login
    ScriptedServer::Handler handler;
    std::function<void(testing::SessionDriver&)> check;
    bool keepsLink;
    int32_t context;
    size_t requests;
  } cases[] = {
      {"login without system code", "UserName=ana", false, Server,
       [](testing::SessionDriver& s) {
         EXPECT_THROW_MSG(s.Login(), std::runtime_error, "System code was not specified.");
       },
       false, 0, 0},
      {"login refused", kLogin, false,
       Except(5,
              [] {
                return Answer(1, {{"MESSAGE", "Senha inv\xE1lida"}, {"CODE", "3"}});
              }),
       [](testing::SessionDriver& s) { EXPECT_UC(s.Login(), "Senha inv\xE1lida", 3); }, false, 0,
       1},
      {"login dropped", kLogin, false, Except(5, [] { return std::unique_ptr<mxMessage>(); }),
       [](testing::SessionDriver& s) { EXPECT_THROW_MSG(s.Login(), std::runtime_error, kReset); },
       false, 0, 1},
      {"logout refused", kLogin, true,
       Except(4,
              [] {
                return Answer(1, {{"MESSAGE", "Sess\xE3o expirada"}, {"CODE", "9"}});
              }),
       [](testing::SessionDriver& s) { EXPECT_UC(s.Logout(), "Sess\xE3o expirada", 9); }, true, 77,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.handler);
    auto session = Create(server.Connection(c.more), c.loggedIn);
    c.check(*session);
    // keepsLink stands for both values: in these cases the session is open exactly when it has a
    // link.
    EXPECT_EQ(session->Opened(), c.keepsLink);
    EXPECT_EQ(session->HasLink(), c.keepsLink);
    EXPECT_EQ(session->Context(), c.context);
    EXPECT_EQ(server.Requests().size(), c.requests);
    if (c.keepsLink) {
      EXPECT_EQ(server.Ended(), 0);
    } else {
      EXPECT_TRUE(server.AwaitEnded(1));
    }
  }
  // Without a session Login raises but Logout returns quietly, so Logout can be called without
  // asking first.
  auto closed = Make();
  EXPECT_THROW_MSG(closed->Login(), std::runtime_error, "Session is not opened.");
  closed->Logout();  // nothing to log out of
  EXPECT_FALSE(closed->Opened());
}

TEST_P(SessionTest, ReopenWithoutLoginReplacesTheLink) {
  ScriptedServer server(Server);
  auto session = Create(server.Connection(), false);
  session->Open(server.Connection(), false);
  // The server serves one connection at a time: the first has to end for the second to
  // be answered.
  EXPECT_TRUE(server.AwaitEnded(1));
  auto request = mxRequestMessage::Create(25, 0, 0);
  EXPECT_EQ(session->Execute(*request, true)->Code, 0);
}

// A server that takes one request and then sends its answer one byte every delay, in a
// thread of its own; it stops when the client goes.
class TricklingServer {
 public:
  // The calls on the socket are blocking ones, so io_ is never run. The frame is more than 2000
  // bytes long; at 50 ms a byte it would take over 100 s, so in practice the loop ends when a
  // write fails because the client has gone.
  explicit TricklingServer(std::chrono::milliseconds delay)
      : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, delay] {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      char header[kFrameHeaderSize];
      boost::asio::read(socket, boost::asio::buffer(header), ec);
      auto answer = Answer(0, {{"Retorno", std::string(2000, 'x')}});
      const std::string frame = WriteFrame(*answer);
      for (size_t i = 0; i < frame.size() && !ec; ++i) {
        std::this_thread::sleep_for(delay);
        boost::asio::write(socket, boost::asio::buffer(&frame[i], 1), ec);
      }
    });
  }
  // Waits until the client has gone, so a session has to be declared after the server and thus be
  // destroyed before it. Some client must also have connected, or the thread would still be in
  // accept.
  ~TricklingServer() { thread_.join(); }

  std::string Connection(const std::string& more) const {
    return "ServerName=127.0.0.1;PortNumber=" + std::to_string(acceptor_.local_endpoint().port()) +
           ";" + more;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// An answer that trickles in ends in a time-out, however long the peer keeps sending.
TEST_P(SessionTest, TricklingAnswerTimesOut) {
  // Each pause of 50 ms is far below the TimeOut of 400 ms. A limit that started again with every
  // byte would never expire, so only one that covers the whole answer passes.
  TricklingServer server(std::chrono::milliseconds(50));
  auto session = Create(server.Connection("TimeOut=400"), false);
  auto request = mxRequestMessage::Create(25, 0, 0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW_MSG(session->Execute(*request, true), std::runtime_error,
                   "Synapse TCP/IP Socket error 10060: Connection timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

// After a frame whose end cannot be found the connection is closed, so that the next exchange
// fails instead of reading the rest as its answer; errors that leave the stream at a frame's
// start keep the connection.
TEST_P(SessionTest, FramingErrorsCloseTheConnection) {
  const std::string good = WriteFrame(*Answer(0, {{"Retorno", "ok"}}));
  // Only the first byte of the body is changed. The header still gives the right length, so the
  // session can read the frame to its end and stands at the start of the next one.
  std::string undecodable = good;
  undecodable[kFrameHeaderSize] = '\x01';
  std::string decodeError;
  // The expected text is taken from Decode itself, so the test does not depend on its wording.
  try {
    mxAnswerMessage::CreateBlank()->Decode(std::string_view(undecodable).substr(kFrameHeaderSize));
  } catch (const std::exception& e) {
    decodeError = e.what();
  }
  // An empty text would turn the case in the table below into one that expects success.
  ASSERT_FALSE(decodeError.empty());
  // Just a header whose total, ten characters from position 4, says 10, which is less than the
  // header itself. The session takes it as an answer without a body, and the stream stays in step
  // because nothing follows it.
  std::string shortTotal = good.substr(0, kFrameHeaderSize);
  shortTotal.replace(4, 10, "        10");
  struct Case {
    const char* name;
    std::string reply;  // the answer to the first request
    std::string more;   // added to the connection string
    std::string error;  // empty: the first exchange succeeds
    bool keeps;         // the connection carries the next exchange
  } cases[] = {
      {"wrong magic", "#" + good.substr(1), "", "TCP Stream: Mensagem Invalida.", false},
      {"frame too large", good, "MaxFrameSize=" + std::to_string(good.size() - 1),
       "Frame too large (" + std::to_string(good.size()) + " bytes).", false},
      {"body that does not decode", undecodable, "", decodeError, true},
      {"total below 50", shortTotal, "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Atomic because the peer's handler counts while the test thread reads.
    std::atomic<int> requests{0};
    testing::RawPeer peer([&](testing::tcp::socket& socket) {
      if (testing::ReadFrame(socket).empty()) return;
      ++requests;
      testing::WriteBytes(socket, c.reply);
      // Nothing arrives here when the session has closed the connection, so the count stays at 1
      // in those cases.
      if (testing::ReadFrame(socket).empty()) return;
      ++requests;
      testing::WriteBytes(socket, good);
      // The peer keeps its end open until the client leaves, so a failure in the test cannot come
      // from the peer closing early.
      testing::AwaitClose(socket);
    });
    auto session = Create(
        "ServerName=127.0.0.1;PortNumber=" + std::to_string(peer.Port()) + ";" + c.more, false);
    auto request = mxRequestMessage::Create(25, 0, 0);
    if (c.error.empty()) {
      EXPECT_FALSE(session->Execute(*request, false)->Root().HasFields());
    } else {
      EXPECT_THROW_MSG(session->Execute(*request, false), std::runtime_error, c.error);
    }
    if (c.keeps) {
      EXPECT_EQ(session->Execute(*request, false)->Root().Field("Retorno").AsText(), "ok");
    } else {
      // The next exchange fails at once with 10057: the session does not connect again by itself,
      // although Opened() stays true.
      EXPECT_THROW_MSG(session->Execute(*request, false), std::runtime_error,
                       "Synapse TCP/IP Socket error 10057: Socket is not connected");
    }
    EXPECT_TRUE(session->Opened());
    // Destroying the session closes its connection, which ends the wait in the peer.
    session.reset();
    EXPECT_EQ(requests, c.keeps ? 2 : 1);
  }
}

// Each wait for room to write is bounded by TimeOut, not the whole write: a peer that reads a
// large request slowly but steadily gets all of it and answers. The peer reads often, and
// TimeOut leaves room beside its pauses: a receive window closed for long makes the sender
// fall back on zero-window probes, whose growing intervals once stalled a 500 ms wait.
TEST_P(SessionTest, SlowlyReadLargeRequestIsSent) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io);
  const boost::asio::ip::tcp::endpoint local(boost::asio::ip::make_address("127.0.0.1"), 0);
  // Opened, configured, bound and set to listen in separate steps, because the buffer size has to
  // be set before listen to shape the window offered to the accepted connection.
  acceptor.open(local.protocol());
  // A small window keeps most of the request out of the peer's buffers.
  acceptor.set_option(boost::asio::socket_base::receive_buffer_size(64 * 1024));
  acceptor.bind(local);
  acceptor.listen();
  const std::string answer = WriteFrame(*Answer(0, {{"Retorno", "ok"}}));
  std::thread peer([&] {
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    acceptor.accept(socket, ec);
    char header[kFrameHeaderSize];
    boost::asio::read(socket, boost::asio::buffer(header), ec);
    // The total in the header includes the header, which has already been read, so only the rest
    // is left.
    size_t left = std::stoul(std::string(header + 4, 10)) - kFrameHeaderSize;
    std::vector<char> chunk(256 * 1024);
    while (!ec && left > 0) {
      // 16 MiB in pieces of 256 KiB make at least 64 rounds, so the pauses alone add up to 1.6 s.
      // That is more than the TimeOut of 1 s, while a single pause is only a fortieth of it.
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      const size_t n = std::min(left, chunk.size());
      boost::asio::read(socket, boost::asio::buffer(chunk.data(), n), ec);
      left -= n;
    }
    // Sent only after the whole request has been read, so an answer at the client proves that all
    // of it arrived.
    if (!ec) boost::asio::write(socket, boost::asio::buffer(answer), ec);
    testing::AwaitClose(socket);
  });
  auto session = Create("ServerName=127.0.0.1;TimeOut=1000;PortNumber=" +
                            std::to_string(acceptor.local_endpoint().port()),
                        false);
  auto request = mxRequestMessage::Create(25, 0, 0);
  request->Root().AddField("Dados").SetAsText(std::string(16 * 1024 * 1024, 'x'));
  const auto started = std::chrono::steady_clock::now();
  // An exception that left the test here would destroy the thread while it can still be joined,
  // which ends the whole program. It is reported instead, and the join below is reached.
  try {
    EXPECT_EQ(session->Execute(*request, false)->Root().Field("Retorno").AsText(), "ok");
    // The write outlasted TimeOut as a whole (64 pauses of 25 ms), else the case shows nothing.
    EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  // The session goes first: the peer waits for the connection to close, and joining before that
  // would hang.
  session.reset();
  peer.join();
}

// The frames a session sends for a login and a probe, written as hex on a line "frames ...";
// run alone in a fresh process by SessionFrames.SameBytesFromBothSessions, since the Sequence
// counter is process-wide. OVNET_TEST_SESSION picks the session; with OVNET_TEST_REFUSED_FIRST
// a first Open is refused.
TEST(SessionFrames, DISABLED_Record) {
  RegisterLinks();
  const char* kind = std::getenv("OVNET_TEST_SESSION");
  ASSERT_NE(kind, nullptr);
  std::string sent;
  {
    // The handler writes to sent, which is therefore declared outside the block. The session is
    // destroyed at the end of the block, then the peer, and only after that is sent read.
    testing::RawPeer peer([&](testing::tcp::socket& socket) {
      sent += testing::ReadFrame(socket);
      testing::WriteBytes(socket, WriteFrame(*Answer(0, {{"UCID", "77"}})));
      sent += testing::ReadFrame(socket);
      testing::WriteBytes(socket, WriteFrame(*Answer(0)));
      testing::AwaitClose(socket);
    });
    auto session = testing::MakeDriver(std::string(kind) == "async" ? SessionKind::Async
                                                                    : SessionKind::Blocking);
    if (std::getenv("OVNET_TEST_REFUSED_FIRST") != nullptr) {
      // The temporary server is gone at the end of this statement, and its port then refuses the
      // connection.
      const int closed = utLinkSock::CreateServer("127.0.0.1", 0)->LocalPort();
      // The refused Open must not use up a sequence number: the frames sent afterwards would then
      // differ from those of a run without it, and the comparison would fail.
      EXPECT_THROW(
          session->Open("ServerName=127.0.0.1;PortNumber=" + std::to_string(closed) + ";" + kLogin,
                        true),
          std::runtime_error);
    }
    session->Open("ServerName=127.0.0.1;PortNumber=" + std::to_string(peer.Port()) + ";" + kLogin,
                  true);
    auto probe = mxRequestMessage::Create(14, session->Context(), 0);
    session->Execute(*probe, true);
  }
  std::string hex;
  // Read as unsigned char, because a negative char would be widened and printed with more than two
  // digits: the byte e3 would become ffffffe3. The buffer holds two digits and the closing zero.
  for (unsigned char c : sent) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", c);
    hex += digits;
  }
  std::printf("frames %s\n", hex.c_str());
}

TEST(SessionFrames, SameBytesFromBothSessions) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
  } cases[] = {
      {"blocking", {"OVNET_TEST_SESSION=blocking"}},
      {"async", {"OVNET_TEST_SESSION=async"}},
      {"blocking after a refused connect",
       {"OVNET_TEST_SESSION=blocking", "OVNET_TEST_REFUSED_FIRST=1"}},
      {"async after a refused connect", {"OVNET_TEST_SESSION=async", "OVNET_TEST_REFUSED_FIRST=1"}},
  };
  // The first run sets the reference, and the other three must send the same bytes. This covers
  // both session kinds, each with and without a refused connection before.
  std::string first;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ProgramResult run = testing::RunTestInChild("SessionFrames.DISABLED_Record", c.env);
    ASSERT_EQ(run.ExitCode, 0) << run.Stdout;
    // The search starts at the line break, so the word is found only at the beginning of a line.
    // The pattern is 8 characters long: with a match at 100 and the next line break at 150, the
    // hex text starts at 108 and has 42 characters.
    const size_t at = run.Stdout.find("\nframes ");
    ASSERT_NE(at, std::string::npos) << run.Stdout;
    const std::string frames = run.Stdout.substr(at + 8, run.Stdout.find('\n', at + 1) - at - 8);
    ASSERT_FALSE(frames.empty());
    if (first.empty()) first = frames;
    EXPECT_EQ(frames, first);
  }
}

TEST_P(SessionTest, DestructionSendsNoLogout) {
  ScriptedServer server(Server);
  Create(server.Connection(kLogin), true).reset();
  // Waiting for the end of the connection first makes the list complete: a logout sent by the
  // destructor would have been recorded by then.
  EXPECT_TRUE(server.AwaitEnded(1));
  EXPECT_EQ(server.Codes(), std::vector<int32_t>{5});
}

// A registered link of the blocking session's own that answers nothing.
TEST(SessionBlocking, LinkWithoutAnswer) {
  RegisterLinks();
  const char noAnswer[] = "No answer received from the server.";
  // The link was registered as silent, so the provider name is matched without regard to case.
  // Without login nothing is exchanged, and opening succeeds even though the link never answers.
  auto session = ovSession::Create("provider=SILENT", false);
  auto request = mxRequestMessage::Create(25, 0, 0);
  // A missing answer raises even with the check off, because there is no message to return.
  EXPECT_THROW_MSG(session->Execute(*request, false), std::runtime_error, noAnswer);
  EXPECT_THROW_MSG(session->FindUseCase("12"), std::runtime_error, noAnswer);
  ovSession login;
  EXPECT_THROW_MSG(login.Open(std::string("provider=silent;") + kLogin, true), std::runtime_error,
                   noAnswer);
  // The login inside Open got no answer, so the session stays closed.
  EXPECT_FALSE(login.Opened());
}

TEST(SessionCheckAnswer, ServerStatuses) {
  struct Line {
    const char* parent;  // nullptr: a child of the root
    const char* name;
    const char* value;  // nullptr: a null value
  };
  // Statuses 0 and 3 pass whatever the fields say, 1 raises MESSAGE alone, and 2 adds a line for
  // each MESSAGE under DETAIL. With a, b under OTHER, x under message and c, the text is Falha
  // followed by the lines for a and c: the name has to match exactly, case included. A null detail
  // still gets its line, left blank after the arrow, and without DETAIL status 2 adds no line
  // break either.
  struct Case {
    const char* name;
    int32_t code;
    std::vector<Line> fields;
    const char* message;  // nullptr: passes
    int32_t errorCode;
  } cases[] = {
      {"success with error fields",
       0,
       {{nullptr, "MESSAGE", "Falha"}, {nullptr, "CODE", "17"}},
       nullptr,
       0},
      {"other status", 3, {{nullptr, "MESSAGE", "Falha"}}, nullptr, 0},
      {"error with code", 1, {{nullptr, "MESSAGE", "Falha"}, {nullptr, "CODE", "17"}}, "Falha", 17},
      {"error without code", 1, {{nullptr, "MESSAGE", "Falha"}}, "Falha", 0},
      {"error ignores details",
       1,
       {{nullptr, "MESSAGE", "Falha"}, {nullptr, "DETAIL", ""}, {"DETAIL", "MESSAGE", "a"}},
       "Falha",
       0},
      {"details",
       2,
       {{nullptr, "MESSAGE", "Falha"},
        {nullptr, "CODE", "9"},
        {nullptr, "DETAIL", ""},
        {"DETAIL", "MESSAGE", "a"},
        {"DETAIL", "OTHER", "b"},
        {"DETAIL", "message", "x"},
        {"DETAIL", "MESSAGE", "c"}},
       "Falha\r\n=> a\r\n=> c\r\n",
       9},
      {"null detail line",
       2,
       {{nullptr, "MESSAGE", "Falha"}, {nullptr, "DETAIL", ""}, {"DETAIL", "MESSAGE", nullptr}},
       "Falha\r\n=> \r\n",
       0},
      {"status 2 without details", 2, {{nullptr, "MESSAGE", "Falha"}}, "Falha", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = Answer(c.code);
    for (const Line& line : c.fields) {
      // The parent is looked up by name, so its own line has to come before those of its children
      // in the table.
      utField& parent = line.parent ? answer->Root().Field(line.parent) : answer->Root();
      utField& field = parent.AddField(line.name);
      // For a null value the field is added but never given a text, which is not the same as an
      // empty one.
      if (line.value != nullptr) field.SetAsText(line.value);
    }
    if (c.message == nullptr) {
      EXPECT_NO_THROW(ovSession::CheckAnswer(*answer));
    } else {
      EXPECT_UC(ovSession::CheckAnswer(*answer), c.message, c.errorCode);
    }
  }
}

TEST(SessionCheckAnswer, MalformedErrorAnswers) {
  auto noMessage = Answer(2);
  // The MESSAGE inside DETAIL does not stand in for the missing one at the root, so the check
  // raises a field error in place of the server's error.
  noMessage->Root().AddField("DETAIL").AddField("MESSAGE").SetAsText("a");
  EXPECT_THROW_MSG(ovSession::CheckAnswer(*noMessage), EFieldsError,
                   "MESSAGE n\xE3o pertence \xE0 lista de campos da mensagem.");
  EXPECT_THROW_MSG(ovSession::CheckAnswer(*Answer(1)), EFieldsError,
                   "MESSAGE n\xE3o pertence \xE0 lista de campos da mensagem.");
  // CODE may be missing, which counts as 0, but if present it must be a number as a whole: 17a is
  // not cut down to 17. The conversion error then takes the place of Falha.
  EXPECT_THROW_MSG(ovSession::CheckAnswer(*Answer(1, {{"MESSAGE", "Falha"}, {"CODE", "17a"}})),
                   std::runtime_error, "CODE: '17a' is not a valid integer value");
}

TEST_P(SessionTest, ExchangesNeedAnOpenSession) {
  auto session = Make();
  auto request = mxRequestMessage::Create(25, 0, 0);
  EXPECT_THROW_MSG(session->Execute(*request, true), std::runtime_error, "Session is not opened.");
  EXPECT_THROW_MSG(session->FindUseCase("12"), std::runtime_error, "Session is not opened.");
  EXPECT_THROW_MSG(session->EndUseCase(1), std::runtime_error, "Session is not opened.");
  // Close on a session that was never opened does nothing, so cleanup code can call it without
  // asking Opened() first.
  EXPECT_NO_THROW(session->Close());
}

}  // namespace
}  // namespace ovnet
