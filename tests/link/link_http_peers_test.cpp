// The tunnel link through the programs users put in its path: tinyproxy as the HTTP proxy
// (plain http, and CONNECT for https) and nginx as the TLS front before the simulator.
// A missing program fails these tests.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "support/LinkHttpSupport.h"
#include "support/SimProcess.h"
#include "support/TestSupport.h"
#include "support/TlsFront.h"
#include "utuLinkHTTP.h"

namespace ovnet {
namespace {

using testing::SimProcess;
using testing::TempDir;

// The simulator's front, nginx terminating TLS before it, and tinyproxy, each on a free
// loopback port. Nothing is shared between tests.
class LinkHttpPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<SimProcess>(
        std::vector<std::string>{"--http-port", "0", "--http-record", dir_.Path()});
    testing::MakeCertificates(dir_);
    nginx_ = std::make_unique<testing::NginxTlsFront>(dir_, sim_->HttpPort());
    nginxPort_ = nginx_->Port();
    tinyproxy_ = std::make_unique<testing::TinyProxy>(dir_, "proxyuser", "s3cret");
    proxyPort_ = tinyproxy_->Port();
    Trust("ca.crt");
  }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  // The client trusts only the authority in that file of the directory.
  void Trust(const std::string& file) {
    ::setenv("SSL_CERT_FILE", (dir_.Path() + "/" + file).c_str(), 1);
  }
  std::string Https(const std::string& host = "localhost") const {
    return "HTTPTunnelURL=https://" + host + ":" + std::to_string(nginxPort_) +
           "/tunnel;ServerName=app1;PortNumber=5345;TimeOut=10000;"
           "HTTPTunnelProtocolVersion=1.1";
  }
  std::string Proxy(const std::string& password) const {
    return ";HTTPTunnelProxyHost=127.0.0.1;HTTPTunnelProxyPort=" + std::to_string(proxyPort_) +
           ";HTTPTunnelProxyUser=proxyuser;HTTPTunnelProxyPass=" + password;
  }
  std::string Recorded(int n) const {
    return testing::detail::ReadWholeFile(dir_.Path() + "/request-" + std::to_string(n) + ".bin");
  }

  // Execute a request twice on a link of that connection string; expects echoes.
  void ExpectRoundTrips(const std::string& connection) {
    utLinkHTTP link;
    link.Open(connection);
    for (int i = 0; i < 2; ++i) {
      auto request = mxRequestMessage::Create(25, 0, 0);
      request->Root().AddField("NOME").SetAsText("Ana");
      std::unique_ptr<mxMessage> answer = link.Execute(*request);
      ASSERT_NE(answer, nullptr);
      const utField* error = answer->Root().FindField("MESSAGE");
      ASSERT_EQ(answer->Code, 0) << (error ? error->AsText() : std::string());
      EXPECT_EQ(answer->Sequence, request->Sequence);
      EXPECT_EQ(answer->Root().Field("Retorno").Field("NOME").AsText(), "Ana");
    }
  }
  std::string SendError(const std::string& connection) {
    utLinkHTTP link;
    link.Open(connection);
    auto request = mxRequestMessage::Create(25, 0, 0);
    try {
      link.Send(*request);
    } catch (const std::exception& e) {
      EXPECT_EQ(link.GetClientCount(), 0);
      return e.what();
    }
    std::unique_ptr<mxMessage> answer;
    link.Receive(answer);
    return "no error";
  }

  TempDir dir_;
  std::unique_ptr<SimProcess> sim_;
  int nginxPort_ = 0;
  int proxyPort_ = 0;
  std::unique_ptr<testing::NginxTlsFront> nginx_;
  std::unique_ptr<testing::TinyProxy> tinyproxy_;
};

TEST_F(LinkHttpPeers, HttpsToNginxVerifiesTheCertificate) {
  ExpectRoundTrips(Https());
  ExpectRoundTrips(Https("127.0.0.1"));

  Trust("other.crt");
  EXPECT_EQ(SendError(Https()),
            "certificate verify failed: unable to get local issuer certificate");
  Trust("server.crt");
  EXPECT_EQ(SendError(Https()),
            "certificate verify failed: unable to get local issuer certificate");
}

// With SSLKEYLOGFILE set, the session keys are appended in the NSS key log format
// (CLIENT_RANDOM for TLS 1.2, the traffic secrets for TLS 1.3); without it nothing is written.
TEST_F(LinkHttpPeers, SessionKeysLoggedOnlyWhenAsked) {
  const std::string log = dir_.Path() + "/keys.log";
  ::setenv("SSLKEYLOGFILE", log.c_str(), 1);
  ExpectRoundTrips(Https());
  ::unsetenv("SSLKEYLOGFILE");
  const std::string keys = testing::detail::ReadWholeFile(log);
  EXPECT_TRUE(keys.rfind("CLIENT_RANDOM ", 0) == 0 ||
              keys.find("CLIENT_TRAFFIC_SECRET_0 ") != std::string::npos)
      << keys;
  for (size_t at = 0; at < keys.size();) {
    const size_t end = keys.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "an unfinished line";
    // LABEL, 64 hex digits of client random, the secret in hex.
    const std::string line = keys.substr(at, end - at);
    const size_t first = line.find(' '), second = line.find(' ', first + 1);
    EXPECT_EQ(second - first - 1, 64u) << line;
    EXPECT_GT(line.size(), second + 1) << line;
    at = end + 1;
  }
  std::remove(log.c_str());
  ExpectRoundTrips(Https());
  EXPECT_FALSE(std::filesystem::exists(log));
}

TEST_F(LinkHttpPeers, HttpsWrongHostNameIsRefused) {
  // "127.1" reaches 127.0.0.1 but is a name the certificate does not hold.
  utLinkHTTP link;
  link.Open("HTTPTunnelURL=https://127.1:" + std::to_string(nginxPort_) +
            "/t;SystemCode=1;TimeOut=10000");
  auto request = mxRequestMessage::Create(25, 0, 0);
  EXPECT_THROW_MSG(link.Send(*request), std::runtime_error,
                   "certificate verify failed: hostname mismatch");
}

TEST_F(LinkHttpPeers, PlainHttpThroughTinyproxy) {
  const std::string direct = "HTTPTunnelURL=http://127.0.0.1:" + std::to_string(sim_->HttpPort()) +
                             "/tunnel;ServerName=app1;PortNumber=5345;TimeOut=10000";
  ExpectRoundTrips(direct + Proxy("s3cret"));
  // The proxy got the whole URL and its credentials; the tunnel gets neither.
  EXPECT_EQ(Recorded(1).find("Proxy-Authorization"), std::string::npos);
  EXPECT_NE(Recorded(1).find("ovServer: app1\r\n"), std::string::npos);

  utLinkHTTP link;
  link.Open(direct + Proxy("wrong"));
  auto request = mxRequestMessage::Create(25, 0, 0);
  std::unique_ptr<mxMessage> answer = link.Execute(*request);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->Code, 1);
  // tinyproxy refuses wrong proxy credentials with 401, not 407.
  EXPECT_EQ(answer->Root().Field("MESSAGE").AsText(), "Unauthorized");
}

TEST_F(LinkHttpPeers, HttpsThroughTinyproxyConnect) {
  ExpectRoundTrips(Https() + Proxy("s3cret"));
  // Inside the tunnel the request is written as without a proxy.
  const std::string first = Recorded(1);
  EXPECT_EQ(first.rfind("POST /tunnel HTTP/1.1\r\n", 0), 0u) << first;
  EXPECT_EQ(first.find("Proxy-"), std::string::npos);

  EXPECT_EQ(SendError(Https() + Proxy("wrong")), "Proxy CONNECT refused: 401 Unauthorized");
}

}  // namespace
}  // namespace ovnet
