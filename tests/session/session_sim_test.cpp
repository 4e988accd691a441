// Both sessions against the simulator as its own process, over the TCP frames, through the
// tunnel front and through nginx terminating TLS before the front: the same exchanges in
// the simulator's log, the same answers and the same failure texts.

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "SessionDriver.h"
#include "support/LinkHttpSupport.h"
#include "support/SimProcess.h"
#include "support/TestSupport.h"
#include "support/TlsFront.h"
#include "utuLinkHTTP.h"
#include "utuLinkSock.h"
#include "utuLinksManager.h"

namespace ovnet {
namespace {

using testing::SessionKind;

// Tcp talks to the simulator's own port. The other three make SetUp start it with an HTTP port as
// well, Tls and TlsProxy add nginx in front of that, and TlsProxy adds a tinyproxy that the
// session reaches first.
enum class Transport { Tcp, Tunnel, Tls, TlsProxy };

// The result goes into the generated test names, where GoogleTest accepts only letters and digits,
// so a new transport needs a name without spaces or dashes. Without a case of its own it would
// also be called TlsProxy, and the duplicate name would be refused.
const char* NameOf(Transport t) {
  switch (t) {
    case Transport::Tcp:
      return "Tcp";
    case Transport::Tunnel:
      return "Tunnel";
    case Transport::Tls:
      return "Tls";
    default:
      return "TlsProxy";
  }
}

// Use case 12: service 25 echoes a name, 26 fails with details, 28 drops the connection
// and 29 answers after 3 s. The tunnel front sets a cookie with every answer and refuses a
// request on a kept-alive connection that does not send it back.
const char kScenario[] = R"(<Scenario>
  <Http Cookie="sid"/>
  <Service UseCase="12" Code="25"><Answer Code="0"><Retorno><NOME>Ana</NOME></Retorno></Answer></Service>
  <Service Code="26"><Answer Code="2"><MESSAGE>Falha</MESSAGE><CODE>17</CODE><DETAIL><MESSAGE>a</MESSAGE></DETAIL></Answer></Service>
  <Service Code="28" Drop="1"/>
  <Service Code="29" Delay="3000"><Answer Code="0"/></Service>
</Scenario>)";

using Param = std::tuple<SessionKind, Transport>;

// SetUp starts the processes that the transport needs, each new one built on the port of the one
// before, Connection turns their ports into a connection string, and Exchanges reads back what the
// simulator logged. A test therefore differs between transports only in the texts of its failures.
class SessionSimTest : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    // SetUp runs for each test but the link registry belongs to the process, so the static
    // initializer makes the two registrations happen once.
    static const bool registered = [] {
      RegisterLink("tcp/ip", &utLinkSock::Create);
      RegisterLink("http", &utLinkHTTP::Create);
      return true;
    }();
    (void)registered;
    const std::string scenario = dir_.Write("scenario.xml", kScenario);
    std::vector<std::string> args{"--scenario", scenario};
    // Port 0 leaves the choice to the system; the number in use is read back with HttpPort().
    if (transport() != Transport::Tcp) args.insert(args.end(), {"--http-port", "0"});
    sim_ = std::make_unique<testing::SimProcess>(args);
    // The order matters: nginx needs the certificates on disk and the HTTP port of a simulator
    // that is already running. SSL_CERT_FILE is the variable OpenSSL reads for its default
    // authorities, so the session accepts the certificate made for this test only if it is set
    // before the session connects.
    if (transport() == Transport::Tls || transport() == Transport::TlsProxy) {
      testing::MakeCertificates(dir_);
      nginx_ = std::make_unique<testing::NginxTlsFront>(dir_, sim_->HttpPort());
      ::setenv("SSL_CERT_FILE", (dir_.Path() + "/ca.crt").c_str(), 1);
    }
    // The user and password have to match the HTTPTunnelProxyUser and HTTPTunnelProxyPass keys
    // that Connection writes for this transport.
    if (transport() == Transport::TlsProxy) {
      tinyproxy_ = std::make_unique<testing::TinyProxy>(dir_, "proxyuser", "s3cret");
    }
  }
  // The environment outlives the fixture, so a variable left set would carry this test's
  // certificate path into the next one. Unsetting it does no harm for the transports that never
  // set it.
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  Transport transport() const { return std::get<1>(GetParam()); }
  std::unique_ptr<testing::SessionDriver> Make() const {
    return testing::MakeDriver(std::get<0>(GetParam()));
  }

  // The connection string reaching the simulator (with port, the first hop goes to that
  // port instead, where nothing listens), logging in as ana, plus more.
  std::string Connection(const std::string& more = "", int port = 0) const {
    switch (transport()) {
      case Transport::Tcp:
        return "ServerName=127.0.0.1;PortNumber=" + std::to_string(port ? port : sim_->Port()) +
               ";SystemCode=48;UserName=ana;" + more;
      case Transport::Tunnel:
        return "Provider=http;HTTPTunnelURL=http://127.0.0.1:" +
               std::to_string(port ? port : sim_->HttpPort()) +
               "/tunnel;HTTPTunnelProtocolVersion=1.1;SystemCode=48;UserName=ana;" + more;
      case Transport::Tls:
        return "Provider=http;HTTPTunnelURL=https://localhost:" +
               std::to_string(port ? port : nginx_->Port()) +
               "/tunnel;HTTPTunnelProtocolVersion=1.1;SystemCode=48;UserName=ana;" + more;
      // Here the first hop is the proxy, so a given port replaces the proxy's while the URL still
      // names nginx. In the other branches it replaces the port of the server itself. As more
      // comes last in each string, it needs no closing semicolon.
      default:
        return "Provider=http;HTTPTunnelURL=https://localhost:" + std::to_string(nginx_->Port()) +
               "/tunnel;HTTPTunnelProtocolVersion=1.1;SystemCode=48;UserName=ana;"
               "HTTPTunnelProxyHost=127.0.0.1;HTTPTunnelProxyPort=" +
               std::to_string(port ? port : tinyproxy_->Port()) +
               ";HTTPTunnelProxyUser=proxyuser;HTTPTunnelProxyPass=s3cret;" + more;
    }
  }

  // The simulator's exchange lines with each sequence number shown relative to the first.
  std::vector<std::string> Exchanges() const {
    // The counter's starting value depends on what ran before in this process, so only the
    // distances are comparable: seq=41, seq=42 and seq=45 become seq=+0, seq=+1 and seq=+4. Lines
    // without a sequence number stay as they are.
    std::vector<std::string> lines = sim_->Exchanges();
    const std::regex seq(" seq=([0-9]+) ");
    long first = -1;
    for (std::string& line : lines) {
      std::smatch m;
      if (!std::regex_search(line, m, seq)) continue;
      long n = std::stol(m[1]);
      if (first < 0) first = n;
      // The pattern takes the blanks around the number with it, so both are put back. The match
      // points into line, which is why the new text is built completely before the assignment and
      // m is not used after it.
      line = m.prefix().str() + " seq=+" + std::to_string(n - first) + " " + m.suffix().str();
    }
    return lines;
  }

  // Members are destroyed in reverse order, so the proxy, nginx and the simulator go before the
  // directory that holds their files. Keep dir_ first.
  testing::TempDir dir_;
  std::unique_ptr<testing::SimProcess> sim_;
  std::unique_ptr<testing::NginxTlsFront> nginx_;
  std::unique_ptr<testing::TinyProxy> tinyproxy_;
};

std::unique_ptr<mxMessage> Request(int32_t code, int32_t context) {
  return mxRequestMessage::Create(code, context, 0);
}

TEST_P(SessionSimTest, WholeRunAsTheSimulatorLogsIt) {
  auto session = Make();
  session->Open(Connection(), true);
  const int32_t useCase = session->FindUseCase("12");
  auto request = Request(25, useCase);
  request->Root().AddField("NOME").SetAsText("Ana");
  std::unique_ptr<mxMessage> answer = session->Execute(*request, true);
  EXPECT_EQ(answer->Sequence, request->Sequence);
  EXPECT_EQ(answer->Root().Field("Retorno").Field("NOME").AsText(), "Ana");
  session->EndUseCase(useCase);
  session->Close();

  // Context() still gives the login's value after Close, which lets the expected lines be built at
  // the end.
  const std::string ctx = std::to_string(session->Context());
  const std::string uc = std::to_string(useCase);
  auto line = [](int n, const char* code, const std::string& context) {
    return "exchange peer=127.0.0.1 type=R seq=+" + std::to_string(n) + " code=" + code +
           " context=" + context + " extra=0 signal= -> code=0";
  };
  // Code 4 ends the use case and also logs out; only the context tells the two apart. Login goes
  // with context 0, because the session has none yet.
  EXPECT_EQ(Exchanges(),
            (std::vector<std::string>{line(0, "5", "0"), line(1, "11", ctx), line(2, "25", uc),
                                      line(3, "4", uc), line(4, "4", ctx)}));
}

TEST_P(SessionSimTest, ErrorAnswer) {
  auto session = Make();
  session->Open(Connection(), true);
  try {
    session->Execute(*Request(26, 1), true);
    // Without this an Execute that returns normally would let the test pass.
    ADD_FAILURE() << "no error";
  } catch (const ucException& e) {
    EXPECT_EQ(std::string(e.what()), "Falha\r\n=> a\r\n");
    EXPECT_EQ(e.ErrorCode, 17);
  }
  // With the check off the same answer comes back as a message, status 2 included, instead of
  // being raised.
  std::unique_ptr<mxMessage> unchecked = session->Execute(*Request(26, 1), false);
  EXPECT_EQ(unchecked->Code, 2);
  EXPECT_TRUE(session->Opened());
}

// A failure over TCP raises the socket error; through the tunnel it is an error answer
// (CODE 18) that the check raises, or a connection failure raised before the request went.
TEST_P(SessionSimTest, Failures) {
  const testing::RefusingPort refusing;
  const int closedPort = refusing.Port();
  const bool tcp = transport() == Transport::Tcp;

  {
    SCOPED_TRACE("refused");
    auto session = Make();
    // With TlsProxy the hop that refuses is the proxy, yet the text is the same as for the other
    // two tunnel transports.
    EXPECT_THROW_MSG(
        session->Open(Connection("", closedPort), true), std::runtime_error,
        tcp ? "Synapse TCP/IP Socket error 10061: Connection refused" : "Connection refused");
    EXPECT_FALSE(session->Opened());
  }
  {
    SCOPED_TRACE("dropped");
    auto session = Make();
    session->Open(Connection(), true);
    if (tcp) {
      EXPECT_THROW_MSG(session->Execute(*Request(28, 1), true), std::runtime_error,
                       "Synapse TCP/IP Socket error 10054: Connection reset by peer");
    } else {
      // nginx answers a dropped upstream itself.
      EXPECT_UC(
          session->Execute(*Request(28, 1), true),
          transport() == Transport::Tunnel ? "Connection closed by the server" : "Bad Gateway", 18);
    }
    EXPECT_TRUE(session->Opened());
  }
}

// A server that does not answer within TimeOut ends the exchange.
TEST_P(SessionSimTest, TimedOut) {
  const bool tcp = transport() == Transport::Tcp;
  auto session = Make();
  session->Open(Connection("TimeOut=1000"), true);
  // Taken after Open, so that connecting and logging in do not count.
  const auto started = std::chrono::steady_clock::now();
  if (tcp) {
    EXPECT_THROW_MSG(session->Execute(*Request(29, 1), true), std::runtime_error,
                     "Synapse TCP/IP Socket error 10060: Connection timed out");
  } else {
    EXPECT_UC(session->Execute(*Request(29, 1), true), "Connection timed out", 18);
  }
  // The limit lies between TimeOut (1 s) and the delay of service 29 (3 s): a session that ignored
  // TimeOut and waited for the answer would exceed it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
}

INSTANTIATE_TEST_SUITE_P(Sessions, SessionSimTest,
                         ::testing::Combine(::testing::Values(SessionKind::Blocking,
                                                              SessionKind::Async),
                                            ::testing::Values(Transport::Tcp, Transport::Tunnel,
                                                              Transport::Tls, Transport::TlsProxy)),
                         [](const auto& info) {
                           return std::string(NameOf(std::get<0>(info.param))) +
                                  NameOf(std::get<1>(info.param));
                         });

// Cancel ends a pending exchange with "Operation canceled" and leaves the session closed;
// it can be opened again.
class AsyncCancelTest : public SessionSimTest {};

TEST_P(AsyncCancelTest, CancelEndsThePendingExchange) {
  testing::AsyncDriver driver;
  driver.Open(Connection(), true);
  auto slow = Request(29, 1);
  const auto started = std::chrono::steady_clock::now();
  // True for the first 300 ms. Service 29 needs 3 s, so Cancel arrives while the exchange is still
  // waiting for its answer.
  auto pending = [&] {
    return std::chrono::steady_clock::now() - started < std::chrono::milliseconds(300);
  };
  EXPECT_THROW_MSG(driver.RunInterrupted(driver.Session().Execute(*slow, true), pending,
                                         [&] { driver.Session().Cancel(); }),
                   std::runtime_error, "Operation canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
  EXPECT_FALSE(driver.Opened());
  EXPECT_THROW_MSG(driver.Execute(*Request(25, 1), true), std::runtime_error,
                   "Session is not opened.");

  // The same driver is used again on purpose: the answer has to be the one of service 25, with
  // nothing left over from the canceled exchange.
  driver.Open(Connection(), true);
  const int32_t useCase = driver.FindUseCase("12");
  EXPECT_EQ(
      driver.Execute(*Request(25, useCase), true)->Root().Field("Retorno").Field("NOME").AsText(),
      "Ana");
}

// Cancel is called through AsyncDriver, so the blocking kind has no place here, and the transport
// alone makes the names unique.
INSTANTIATE_TEST_SUITE_P(Sessions, AsyncCancelTest,
                         ::testing::Combine(::testing::Values(SessionKind::Async),
                                            ::testing::Values(Transport::Tcp, Transport::Tunnel,
                                                              Transport::Tls, Transport::TlsProxy)),
                         [](const auto& info) {
                           return std::string(NameOf(std::get<1>(info.param)));
                         });

}  // namespace
}  // namespace ovnet
