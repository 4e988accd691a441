// Sessions captured with dumpcap on the loopback interface and read back with tshark and
// the dissector: over TCP (found by the heuristic on the simulator's port), through the
// tunnel in plain HTTP, through tinyproxy, and in https through nginx with the TLS keys the
// links write to SSLKEYLOGFILE. Every frame's header equals what the simulator logged.

#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "DissectorSupport.h"
#include "ovuSession.h"
#include "support/TestSupport.h"
#include "support/TlsFront.h"
#include "utuLinkHTTP.h"
#include "utuLinkSock.h"
#include "utuLinksManager.h"

namespace ovnet {
namespace {

using Strings = std::vector<std::string>;

const char kScenario[] =
    R"(<Scenario><Service UseCase="12" Code="25"><Answer Code="0"><NOME>Ana</NOME></Answer>)"
    R"(</Service></Scenario>)";

// Header and pairing, then the dissector's complaints, of which there must be none.
const Strings kFields = {"ovnet.type",      "ovnet.sequence",     "ovnet.code",
                         "ovnet.context",   "ovnet.extra",        "ovnet.request_in",
                         "ovnet.time",      "ovnet.bad_header",   "ovnet.short",
                         "ovnet.malformed", "ovnet.nonconforming"};

// The capture's frames as the simulator logs an exchange: "type=R seq=N code=N context=N
// extra=N" for each request, followed by " -> code=N" of the answer that tshark paired
// with it.
Strings ExchangesInCapture(const testing::Rows& rows) {
  Strings exchanges;
  std::string sequence;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row[0].size(); ++i) {
      for (size_t complaint = 7; complaint < kFields.size(); ++complaint)
        EXPECT_TRUE(row[complaint].empty()) << kFields[complaint];
      if (row[0][i] == "R") {
        exchanges.push_back("type=R seq=" + row[1][i] + " code=" + row[2][i] +
                            " context=" + row[3][i] + " extra=" + row[4][i]);
        sequence = row[1][i];
      } else if (row[0][i] == "A") {
        // An answer names its request and the time it took.
        EXPECT_EQ(row[5].size(), row[0].size());
        EXPECT_EQ(row[6].size(), row[0].size());
        EXPECT_EQ(row[1][i], sequence);
        if (!exchanges.empty()) exchanges.back() += " -> code=" + row[2][i];
      }
    }
  }
  return exchanges;
}

// The simulator's exchange lines without the peer and the signal.
Strings ExchangesInLog(const testing::SimProcess& sim) {
  Strings exchanges;
  const std::regex line(R"(exchange peer=\S+ (type=.*) signal=.* (-> code=\d+))");
  for (const std::string& l : sim.Exchanges()) {
    std::smatch m;
    if (std::regex_match(l, m, line)) exchanges.push_back(m[1].str() + " " + m[2].str());
  }
  return exchanges;
}

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static const bool registered = [] {
      RegisterLink("tcp/ip", &utLinkSock::Create);
      RegisterLink("http", &utLinkHTTP::Create);
      return true;
    }();
    (void)registered;
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSLKEYLOGFILE");
  }
  void StartSim(bool tunnel) {
    Strings args{"--scenario", dir_.Write("scenario.xml", kScenario)};
    if (tunnel) args.insert(args.end(), {"--http-port", "0"});
    sim_ = std::make_unique<testing::SimProcess>(args);
  }
  // Start dumpcap on the ports; false (the test skips) when it cannot capture.
  bool StartCapture(const std::vector<int>& ports) {
    capture_ = std::make_unique<testing::Capture>(dir_, ports);
    return capture_->Started();
  }
  // A whole session: log in, find use case 12, run service 25, end it, log out.
  static void RunSession(const std::string& connection) {
    auto session = ovSession::Create(connection, true);
    const int32_t useCase = session->FindUseCase("12");
    auto request = mxRequestMessage::Create(25, useCase, 0);
    request->Root().AddField("NOME").SetAsText("Ana");
    session->Execute(*request, true);
    session->EndUseCase(useCase);
    session->Close();
  }
  void ExpectCaptureMatchesTheLog(const Strings& options, const std::string& filter = "ovnet") {
    const testing::Rows rows = testing::TsharkFields(capture_->Stop(), kFields, options, filter);
    const Strings logged = ExchangesInLog(*sim_);
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(ExchangesInCapture(rows), logged);
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::SimProcess> sim_;
  std::unique_ptr<testing::Capture> capture_;
};

#define START_CAPTURE_OR_SKIP(...)  \
  if (!StartCapture({__VA_ARGS__})) \
  GTEST_SKIP() << "dumpcap cannot capture on lo: " << capture_->Log()

TEST_F(CaptureTest, TcpSessionOfTheCommand) {
  StartSim(false);
  START_CAPTURE_OR_SKIP(sim_->Port());
  testing::ProgramResult run = testing::RunProgram(
      testing::BinDir() + "ovnetcmd", {"/svr:127.0.0.1", "/pt:" + std::to_string(sim_->Port()),
                                       "/s:SIS", "/u:ana", "/p:x", "/uc:12", "/svc:25"});
  ASSERT_EQ(run.ExitCode, 0);
  // Not the dissector's port: the heuristic finds the frames.
  ExpectCaptureMatchesTheLog({});
}

TEST_F(CaptureTest, TunnelInPlainHttp) {
  StartSim(true);
  START_CAPTURE_OR_SKIP(sim_->HttpPort());
  RunSession("Provider=http;HTTPTunnelURL=http://127.0.0.1:" + std::to_string(sim_->HttpPort()) +
             "/tunnel;HTTPTunnelProtocolVersion=1.1;SystemCode=48;UserName=ana;");
  ExpectCaptureMatchesTheLog({"-d", "tcp.port==" + std::to_string(sim_->HttpPort()) + ",http"});
}

// HTTP/1.0: one connection per request, so that the capture does not depend on how long
// tinyproxy keeps a connection to a client open.
TEST_F(CaptureTest, TunnelThroughAProxy) {
  StartSim(true);
  testing::TinyProxy proxy(dir_, "proxyuser", "s3cret");
  START_CAPTURE_OR_SKIP(proxy.Port());
  RunSession("Provider=http;HTTPTunnelURL=http://127.0.0.1:" + std::to_string(sim_->HttpPort()) +
             "/tunnel;HTTPTunnelProtocolVersion=1.0;SystemCode=48;UserName=ana;"
             "HTTPTunnelProxyHost=127.0.0.1;HTTPTunnelProxyPort=" +
             std::to_string(proxy.Port()) +
             ";HTTPTunnelProxyUser=proxyuser;HTTPTunnelProxyPass=s3cret;");
  const std::string decodeAs = "tcp.port==" + std::to_string(proxy.Port()) + ",http";
  ExpectCaptureMatchesTheLog({"-d", decodeAs});
  // The requests went to the proxy with the full URL.
  const testing::Rows uris = testing::TsharkFields(capture_->Stop(), {"http.request.uri"},
                                                   {"-d", decodeAs}, "ovnet.type == \"R\"");
  ASSERT_FALSE(uris.empty());
  for (const auto& row : uris)
    EXPECT_EQ(row[0], Strings{"http://127.0.0.1:" + std::to_string(sim_->HttpPort()) + "/tunnel"});
}

// Needs the links to write the TLS keys to SSLKEYLOGFILE.
TEST_F(CaptureTest, TunnelInHttpsWithTheSessionKeys) {
  StartSim(true);
  testing::MakeCertificates(dir_);
  testing::NginxTlsFront nginx(dir_, sim_->HttpPort());
  ::setenv("SSL_CERT_FILE", (dir_.Path() + "/ca.crt").c_str(), 1);
  const std::string keys = dir_.Path() + "/keys.log";
  ::setenv("SSLKEYLOGFILE", keys.c_str(), 1);
  START_CAPTURE_OR_SKIP(nginx.Port());
  RunSession("Provider=http;HTTPTunnelURL=https://localhost:" + std::to_string(nginx.Port()) +
             "/tunnel;HTTPTunnelProtocolVersion=1.1;SystemCode=48;UserName=ana;");
  const std::string port = std::to_string(nginx.Port());
  ExpectCaptureMatchesTheLog({"-o", "tls.keylog_file:" + keys, "-d", "tcp.port==" + port + ",tls",
                              "-d", "tls.port==" + port + ",http"});
}

}  // namespace
}  // namespace ovnet
