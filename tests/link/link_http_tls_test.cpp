// The tunnel link against a TLS server inside the test, which can send what a well-behaved
// front never does: a second response in a record of its own, a close alert right after
// the response, a certificate whose name is only in its subject.

#include <utility>  // before Asio: its awaitable.hpp needs std::exchange

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "ovAsyncSession.h"
#include "support/LinkHttpSupport.h"
#include "support/TestSupport.h"
#include "utuFrame.h"
#include "utuLinkHTTP.h"

namespace ovnet {
namespace {

using testing::ScriptedHttpServer;
using testing::ScriptedReply;
using testing::TempDir;

// A self-signed certificate for CN=localhost, with the given subject alternative names
// (none when empty), and a server context that presents it.
class TestCertificate {
 public:
  explicit TestCertificate(const std::string& altNames) {
    key_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 86400);
    X509_set_pubkey(cert_, key_);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert_, name);
    if (!altNames.empty()) {
      X509V3_CTX ctx;
      X509V3_set_ctx_nodb(&ctx);
      X509V3_set_ctx(&ctx, cert_, cert_, nullptr, nullptr, 0);
      X509_EXTENSION* ext =
          X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, altNames.c_str());
      X509_add_ext(cert_, ext, -1);
      X509_EXTENSION_free(ext);
    }
    if (X509_sign(cert_, key_, EVP_sha256()) == 0) throw std::runtime_error("cannot sign");
    context_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(context_, cert_);
    SSL_CTX_use_PrivateKey(context_, key_);
  }
  ~TestCertificate() {
    SSL_CTX_free(context_);
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;

  SSL_CTX* Context() const { return context_; }
  X509* Certificate() const { return cert_; }
  // Make the link's clients trust this certificate alone.
  void Trust(const TempDir& dir) const {
    ::setenv("SSL_CERT_FILE", Write(dir, "trusted").c_str(), 1);
  }
  // Write the certificate to name.pem and its key to name.key in dir; answers the first path.
  std::string Write(const TempDir& dir, const std::string& name) const {
    const std::string path = dir.Path() + "/" + name + ".pem";
    FILE* file = std::fopen(path.c_str(), "w");
    PEM_write_X509(file, cert_);
    std::fclose(file);
    file = std::fopen((dir.Path() + "/" + name + ".key").c_str(), "w");
    PEM_write_PrivateKey(file, key_, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(file);
    return path;
  }

 private:
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  SSL_CTX* context_ = nullptr;
};

class LinkHttpTls : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  static std::string Url(const std::string& host, int port) {
    return "HTTPTunnelURL=https://" + host + ":" + std::to_string(port) +
           "/t;SystemCode=1;TimeOut=5000;HTTPTunnelProtocolVersion=1.1";
  }
  // An answer frame to the request in those bytes, with the given Code.
  static std::string Answer(const std::string& request, int32_t code) {
    const std::string frame = request.substr(request.find("\r\n\r\n") + 4);
    auto answer = mxAnswerMessage::Create(code, 0, 0);
    answer->Sequence =
        static_cast<int32_t>(ParseHeaderNumber(std::string_view(frame).substr(14, 10)));
    const std::string bytes = WriteFrame(*answer);
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes.size()) + "\r\n\r\n" +
           bytes;
  }

  TempDir dir_;
};

// Bytes the TLS layer read past a response (a second response in its own record, or a
// close alert) keep the connection from being reused: each request gets its own answer. A
// clean response keeps it.
TEST_F(LinkHttpTls, BytesAfterTheResponseEndTheConnection) {
  TestCertificate certificate("DNS:localhost,IP:127.0.0.1");
  certificate.Trust(dir_);
  struct Case {
    const char* name;
    bool strayResponse;
    bool closeNotify;
    int connections;
  } cases[] = {
      {"a stray response in a second record", true, false, 3},
      {"a close alert with the response", false, true, 3},
      {"nothing after the response", false, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpServer server(
        [&](const std::string& request, int) {
          ScriptedReply reply{{Answer(request, 0)}};
          if (c.strayResponse) reply.Pieces.push_back(Answer(request, 99));
          reply.CloseNotify = c.closeNotify;
          return reply;
        },
        certificate.Context());
    utLinkHTTP link;
    link.Open(Url("localhost", server.Port()));
    for (int i = 0; i < 3; ++i) {
      auto request = mxRequestMessage::Create(25, 0, 0);
      std::unique_ptr<mxMessage> answer = link.Execute(*request);
      ASSERT_NE(answer, nullptr);
      const utField* error = answer->Root().FindField("MESSAGE");
      EXPECT_EQ(answer->Code, 0) << (error != nullptr ? error->AsText() : std::string());
      EXPECT_EQ(answer->Sequence, request->Sequence);
    }
    EXPECT_EQ(server.Connections(), c.connections);
  }
}

// Names are checked against the subject alternative names only, never the subject's CN.
TEST_F(LinkHttpTls, HostNameFromAltNamesOnly) {
  struct Case {
    std::string altNames;
    std::string host;
    std::string error;  // empty: the exchange succeeds
  } cases[] = {
      {"", "localhost", "certificate verify failed: hostname mismatch"},
      {"", "127.0.0.1", "certificate verify failed: IP address mismatch"},
      {"DNS:other.example", "localhost", "certificate verify failed: hostname mismatch"},
      {"DNS:localhost", "localhost", ""},
      {"IP:127.0.0.1", "127.0.0.1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.altNames + " " + c.host);
    TestCertificate certificate(c.altNames);
    certificate.Trust(dir_);
    ScriptedHttpServer server(
        [&](const std::string& request, int) { return ScriptedReply{{Answer(request, 0)}}; },
        certificate.Context());
    utLinkHTTP link;
    link.Open(Url(c.host, server.Port()));
    auto request = mxRequestMessage::Create(25, 0, 0);
    std::string outcome;
    try {
      std::unique_ptr<mxMessage> answer = link.Execute(*request);
      outcome = answer != nullptr && answer->Code == 0 ? "" : "an error answer";
    } catch (const std::runtime_error& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, c.error);
  }
}

// Open a tunnel link (or an asynchronous session over "http") and execute one request.
std::unique_ptr<mxMessage> OpenAndExecute(bool async, const std::string& connection) {
  auto request = mxRequestMessage::Create(25, 0, 0);
  if (!async) {
    utLinkHTTP link;
    link.Open(connection);
    return link.Execute(*request);
  }
  boost::asio::io_context io;
  AsyncSession session(io.get_executor());
  std::unique_ptr<mxMessage> answer;
  std::exception_ptr failure;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await session.Open("Provider=http;" + connection);
        answer = co_await session.Execute(*request, false);
      },
      [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return answer;
}

// A CA file trusted instead of the system's store, and a client certificate with its key for
// a server that requires one; files that cannot be used fail Open, naming key, path and why.
TEST_F(LinkHttpTls, TrustAndClientCertificateFiles) {
  TestCertificate server("DNS:localhost");
  TestCertificate client("");
  const std::string ca = server.Write(dir_, "ca");
  const std::string cert = client.Write(dir_, "client");
  const std::string key = dir_.Path() + "/client.key";
  const std::string otherKey = dir_.Path() + "/ca.key";
  const std::string garbage = dir_.Write("garbage.pem", "not a certificate\n");
  SSL_CTX_set_verify(server.Context(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(server.Context()), client.Certificate());
  ScriptedHttpServer tunnel(
      [&](const std::string& request, int) { return ScriptedReply{{Answer(request, 0)}}; },
      server.Context());
  const std::string url = Url("localhost", tunnel.Port());

  struct Exchange {
    std::string keys;
    std::string outcome;  // empty: answered
  } exchanges[] = {
      {";HTTPTunnelCAFile=" + ca + ";HTTPTunnelCertFile=" + cert + ";HTTPTunnelKeyFile=" + key, ""},
      // The key may follow the certificate in one file.
      {";HTTPTunnelCAFile=" + ca + ";HTTPTunnelCertFile=" +
           dir_.Write("both.pem",
                      testing::detail::ReadWholeFile(cert) + testing::detail::ReadWholeFile(key)),
       ""},
      {"", "certificate verify failed: self-signed certificate"},
      {";HTTPTunnelCAFile=" + ca, "refused"},
  };
  for (const Exchange& e : exchanges) {
    for (bool async : {false, true}) {
      SCOPED_TRACE(e.keys + (async ? " (async)" : ""));
      std::string outcome;
      try {
        std::unique_ptr<mxMessage> answer = OpenAndExecute(async, url + e.keys);
        outcome = answer != nullptr && answer->Code == 0 ? "" : "refused";
      } catch (const std::runtime_error& error) {
        outcome = e.outcome == "refused" ? "refused" : error.what();
      }
      EXPECT_EQ(outcome, e.outcome);
    }
  }

  const std::pair<std::string, std::string> refused[] = {
      {";HTTPTunnelCAFile=" + dir_.Path() + "/none.pem",
       "Cannot read HTTPTunnelCAFile file " + dir_.Path() +
           "/none.pem: No such file or directory."},
      {";HTTPTunnelCAFile=" + garbage, "Cannot read HTTPTunnelCAFile file " + garbage + ": "},
      {";HTTPTunnelCertFile=" + garbage, "Cannot read HTTPTunnelCertFile file " + garbage + ": "},
      {";HTTPTunnelCertFile=" + cert + ";HTTPTunnelKeyFile=" + otherKey,
       "Cannot read HTTPTunnelKeyFile file " + otherKey + ": key values mismatch."},
      {";HTTPTunnelKeyFile=" + key,
       "Cannot read HTTPTunnelKeyFile file " + key + ": HTTPTunnelCertFile is not given."},
  };
  for (const auto& [keys, text] : refused) {
    for (bool async : {false, true}) {
      SCOPED_TRACE(keys + (async ? " (async)" : ""));
      try {
        OpenAndExecute(async, url + keys);
        ADD_FAILURE() << "Open succeeded";
      } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()).substr(0, text.size()), text);
      }
    }
  }
}

}  // namespace
}  // namespace ovnet
