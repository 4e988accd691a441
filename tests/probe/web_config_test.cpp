// The exporter behind its web configuration: TLS, client certificates and basic
// authentication, tried with curl; and the files it refuses.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "ExporterSupport.h"
#include "support/TlsFront.h"

namespace ovnet::testing {
namespace {

// curl's HTTP status for url with these arguments ("000" when no answer came).
std::string CurlStatus(const std::vector<std::string>& args, const std::string& url) {
  // The body is thrown away and -w prints the status alone, so the program's output is the answer.
  // The time limit keeps a server that never answers from hanging the test.
  std::vector<std::string> all = {"-s",           "-o",         "/dev/null", "-w",
                                  "%{http_code}", "--max-time", "10"};
  all.insert(all.end(), args.begin(), args.end());
  all.push_back(url);
  return RunProgram(FindProgram("curl"), all).Stdout;
}

// A client certificate signed by the test authority (client.crt, client.key).
void MakeClientCertificate(const TempDir& dir) {
  // The file names are relative to dir, which is passed as the last argument. With -nodes the key
  // is written without a passphrase, so curl can load it unattended.
  RunChecked("openssl",
             {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", "client.key", "-out", "client.csr", "-subj", "/CN=scraper"},
             dir);
  // Signs the request made above with the authority's key, so MakeCertificates must have run in
  // the same folder first.
  RunChecked("openssl",
             {"x509", "-req", "-in", "client.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
              "-CAcreateserial", "-out", "client.crt", "-days", "2"},
             dir);
}

class WebConfigTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so every test gets a folder, an authority and a
  // configuration of its own.
  void SetUp() override {
    MakeCertificates(dir_);
    config_ = WriteConfig(dir_, "[tcp]\nTimeOut=3000\n");
  }
  // Uses the name localhost rather than the address, because curl compares the URL's host with the
  // names in the certificate.
  std::string Url(const ExporterProcess& exporter, const std::string& path) const {
    return "https://localhost:" + std::to_string(exporter.Port()) + path;
  }
  std::string Ca() const { return dir_.Path() + "/ca.crt"; }

  TempDir dir_;
  std::string config_;
};

// The order and number of the cases matter: one relies on a login made before it, and the refused
// requests are counted after the loop.
TEST_F(WebConfigTest, TlsAndBasicAuthLetInOnlyTheirUsers) {
  SimProcess sim;
  // Paths relative to the web configuration's folder.
  const std::string web = WriteConfig(dir_,
                                      "tls_server_config:\n  cert_file: server.crt\n"
                                      "  key_file: server.key\nbasic_auth_users:\n  ana: " +
                                          Bcrypt("segredo") + "\n  ze: " + Bcrypt("outra") + "\n",
                                      "web.yml");
  ExporterProcess exporter(dir_, config_, {}, "127.0.0.1", {"--web.config.file", web});
  const std::string probe = "/probe?target=127.0.0.1:" + std::to_string(sim.Port()) + "&module=tcp";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string url;
    // Text rather than a number, since curl's "000" stands for a connection that brought no HTTP
    // answer.
    std::string status;
  };
  // The wrong password is the one that belongs to ze, and the unknown user brings the one that
  // belongs to ana, so a check that matched any listed password without its user would be caught.
  // The last two cases never get as far as a login: curl rejects the certificate in one, and
  // speaks plain HTTP to a TLS port in the other.
  const std::vector<Case> cases = {
      {"user and password",
       {"--cacert", Ca(), "-u", "ana:segredo"},
       Url(exporter, "/metrics"),
       "200"},
      {"the other user", {"--cacert", Ca(), "-u", "ze:outra"}, Url(exporter, probe), "200"},
      {"again, from the cache",
       {"--cacert", Ca(), "-u", "ana:segredo"},
       Url(exporter, probe),
       "200"},
      {"HEAD", {"--cacert", Ca(), "-u", "ana:segredo", "-I"}, Url(exporter, "/-/healthy"), "200"},
      {"wrong password", {"--cacert", Ca(), "-u", "ana:outra"}, Url(exporter, "/metrics"), "401"},
      {"unknown user", {"--cacert", Ca(), "-u", "eva:segredo"}, Url(exporter, "/metrics"), "401"},
      {"no credentials", {"--cacert", Ca()}, Url(exporter, "/-/healthy"), "401"},
      {"untrusted certificate", {"-u", "ana:segredo"}, Url(exporter, "/metrics"), "000"},
      {"plain HTTP",
       {"-u", "ana:segredo"},
       "http://127.0.0.1:" + std::to_string(exporter.Port()) + "/metrics",
       "000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CurlStatus(c.args, c.url), c.status) << exporter.Log();
  }
  // The 3 is the number of cases above that end in 401: wrong password, unknown user and no
  // credentials. The "000" cases add nothing, and neither does this request, which logs in
  // correctly. Another 401 case in the table has to raise this number.
  const std::string metrics =
      RunProgram(FindProgram("curl"),
                 {"-s", "--cacert", Ca(), "-u", "ana:segredo", Url(exporter, "/metrics")})
          .Stdout;
  EXPECT_NE(metrics.find("ovnet_probe_exporter_requests_refused_total{code=\"401\",reason="
                         "\"unauthorized\"} 3\n"),
            std::string::npos)
      << metrics;
  // The table checked only the status of the probe URL. The body is read here because the exporter
  // can answer a scrape and still report that the probe failed. The newline before the name ties
  // the match to the start of a line.
  const std::string answer = RunProgram(FindProgram("curl"), {"-s", "--cacert", Ca(), "-u",
                                                              "ana:segredo", Url(exporter, probe)})
                                 .Stdout;
  EXPECT_NE(answer.find("\novnet_probe_success 1\n"), std::string::npos) << answer;
}

TEST_F(WebConfigTest, AFloodOfWrongPasswordsDoesNotStarveAVerifiedScraper) {
  const std::string web =
      WriteConfig(dir_, "basic_auth_users:\n  ana: " + Bcrypt("segredo") + "\n", "web.yml");
  ExporterProcess exporter(dir_, config_, {}, "127.0.0.1", {"--web.config.file", web});
  const std::string url = "http://127.0.0.1:" + std::to_string(exporter.Port()) + "/-/healthy";
  // This login is the verification that the timed request below relies on, so the test stops here
  // if it fails.
  ASSERT_EQ(CurlStatus({"-u", "ana:segredo"}, url), "200");
  std::vector<std::future<std::string>> flood;
  for (int i = 0; i < 40; ++i) {
    // The index is captured by value because the loop changes it while the tasks start. The url
    // can be captured by reference because it is declared before flood, and the futures of
    // std::async wait for their tasks when destroyed.
    flood.push_back(std::async(std::launch::async, [&url, i] {
      // Every request brings a different password, wrong0 to wrong39, so no earlier result for the
      // same credentials can answer it.
      return CurlStatus({"-u", "ana:wrong" + std::to_string(i)}, url);
    }));
  }
  // Verified before: answered while the flood goes on, without a bcrypt check of its own.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(CurlStatus({"-u", "ana:segredo"}, url), "200");
  // The limit covers the start of the curl process as well as the request. It is measured before
  // the futures are collected, so the wait for the flood doesn't count.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  for (auto& f : flood) {
    // Both answers are refusals, so either is accepted: which request gets 503 instead of 401
    // depends on how the flood happens to overlap. A 200 would fail.
    const std::string status = f.get();
    EXPECT_TRUE(status == "401" || status == "503") << status;
  }
}

TEST_F(WebConfigTest, ClientCertificatesAreRequiredWhenSaidSo) {
  MakeClientCertificate(dir_);
  // Mixes absolute paths for the server's pair with a relative one for the client authority, so
  // both ways of writing a path are covered in one file.
  const std::string web = WriteConfig(dir_,
                                      "tls_server_config:\n  cert_file: " + dir_.Path() +
                                          "/server.crt\n  key_file: " + dir_.Path() +
                                          "/server.key\n  client_ca_file: ca.crt\n"
                                          "  client_auth_type: RequireAndVerifyClientCert\n",
                                      "web.yml");
  ExporterProcess exporter(dir_, config_, {}, "127.0.0.1", {"--web.config.file", web});
  const std::string client = dir_.Path() + "/client";
  EXPECT_EQ(CurlStatus({"--cacert", Ca(), "--cert", client + ".crt", "--key", client + ".key"},
                       Url(exporter, "/metrics")),
            "200");
  // The refusal comes from TLS and not from HTTP, so the expected status is "000" rather than 401.
  EXPECT_EQ(CurlStatus({"--cacert", Ca()}, Url(exporter, "/metrics")), "000");
  // A certificate from another authority is not taken either.
  RunChecked("openssl",
             {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", "self.key", "-out", "self.crt", "-days", "1", "-subj", "/CN=self"},
             dir_);
  // This certificate signed itself and comes with its matching key, so the only thing wrong with
  // it is who issued it.
  EXPECT_EQ(CurlStatus({"--cacert", Ca(), "--cert", dir_.Path() + "/self.crt", "--key",
                        dir_.Path() + "/self.key"},
                       Url(exporter, "/metrics")),
            "000");
}

TEST_F(WebConfigTest, FilesItCannotUseAreRefusedWithTheReason) {
  struct Case {
    std::string yaml;
    std::string reason;
  };
  // The certificates named here exist, made by SetUp, so each complaint is about the setting and
  // not about a file. A nested unknown key is reported with its parent, as in
  // tls_server_config.min_version.
  const std::vector<Case> cases = {
      {"tls_server_confg:\n  cert_file: a\n", "unknown key tls_server_confg"},
      {"tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n  min_version: "
       "TLS13\n",
       "unknown key tls_server_config.min_version"},
      {"tls_server_config:\n  cert_file: server.crt\n",
       "tls_server_config needs cert_file and key_file"},
      {"tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
       "  client_auth_type: Sometimes\n",
       "unknown client_auth_type Sometimes"},
      {"tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
       "  client_auth_type: RequireAndVerifyClientCert\n",
       "client_auth_type RequireAndVerifyClientCert needs client_ca_file"},
      {"basic_auth_users:\n  ana: segredo\n", "the password of ana is not a bcrypt hash"},
      {"basic_auth_users: [ana]\n", "basic_auth_users must be a mapping"},
      {"- a\n", "not a mapping of keys"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // Each round writes web.yml anew, so the path in the expected message is the same for all
    // cases.
    const std::string web = WriteConfig(dir_, c.yaml, "web.yml");
    // The shell is there for 2>&1, which brings the error text into Stdout. RunProgram returns the
    // exit code, so the exporter has to give up on its own instead of going on to listen.
    ProgramResult result =
        RunProgram("/bin/sh", {"-c", BinDir() + "ovnetprobe --listen 127.0.0.1:0 --config " +
                                         config_ + " --web.config.file " + web + " 2>&1"});
    EXPECT_EQ(result.ExitCode, 1);
    // Compares the whole output, so the reason must be the only thing printed.
    EXPECT_EQ(result.Stdout, "ovnetprobe: " + web + ": " + c.reason + "\n");
  }
  // A file that cannot be used names itself and the reason.
  const std::string web = WriteConfig(
      dir_, "tls_server_config:\n  cert_file: missing.crt\n  key_file: server.key\n", "web.yml");
  ProgramResult result =
      RunProgram("/bin/sh", {"-c", BinDir() + "ovnetprobe --listen 127.0.0.1:0 --config " +
                                       config_ + " --web.config.file " + web + " 2>&1"});
  EXPECT_EQ(result.ExitCode, 1);
  // rfind with position 0 tests for a prefix. What follows the path is the reason for the failed
  // read, which is left open here. The message starts with the setting and the resolved path,
  // unlike the cases above, which start with the web configuration's path.
  EXPECT_EQ(result.Stdout.rfind("ovnetprobe: cert_file " + dir_.Path() + "/missing.crt: ", 0), 0u)
      << result.Stdout;
}

}  // namespace
}  // namespace ovnet::testing
