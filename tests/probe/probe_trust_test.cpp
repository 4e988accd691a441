// ovnetprobe through an https tunnel whose authority only a file it is given trusts: the
// files reach the link from the options and from a module, and a file the link cannot use
// is reported with its key and path.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "support/LinkHttpSupport.h"
#include "support/SimProcess.h"
#include "support/TlsFront.h"

namespace ovnet::testing {
namespace {

// Each case is a fresh run of ovnetprobe against the same simulator and TLS front, so the cases
// differ only in the files and options they pass, and none can leave state for the next.
TEST(ProbeTrustTest, TunnelFilesDecideTheOutcome) {
  TempDir dir;
  MakeCertificates(dir);
  SimProcess sim({"--http-port", "0"});
  NginxTlsFront front(dir, sim.HttpPort());
  const std::string d = dir.Path() + "/";
  const std::string url = "https://localhost:" + std::to_string(front.Port()) + "/t";
  const std::string config = dir.Write("probe.ini", "[tls]\nProvider=http\nHTTPTunnelURL=" + url +
                                                        "\nHTTPTunnelCAFile=" + d + "ca.crt\n");
  ::chmod(config.c_str(), 0600);
  // A regular expression, not plain text: the time varies from run to run, and the escaped bar is
  // the literal separator before the performance data.
  const std::string ok = "OVNET OK - answered in \\d+ ms \\| time=[^\n]+\n";
  // The reason goes into the pattern unescaped, so a case can pass either the exact words or
  // [^\n]+ where the wording comes from the TLS library. The key is named as the configuration
  // spells it even though the cases set the file with a command line option.
  auto cannot = [&](const std::string& key, const std::string& file, const std::string& reason) {
    return "OVNET CRITICAL - cannot open session: Cannot read " + key + " file " + d + file + ": " +
           reason + "\\. \\(localhost:" + std::to_string(front.Port()) + "\\)\n";
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string line;
    int exitCode;
  };
  // The front's own server.crt and server.key serve as the client pair. In the last case ca.key is
  // a readable key that belongs to another certificate, so the error names the key file, not the
  // certificate.
  const std::vector<Case> cases = {
      {"the test authority trusted", {"-u", url, "--ca-file", d + "ca.crt"}, ok, 0},
      {"trusted by the module", {"--config", config, "--module", "tls"}, ok, 0},
      {"a client certificate and its key",
       {"-u", url, "--ca-file", d + "ca.crt", "--cert-file", d + "server.crt", "--key-file",
        d + "server.key"},
       ok,
       0},
      {"the system's store only",
       {"-u", url},
       "OVNET CRITICAL - probe failed: certificate verify failed: [^\n]+\n",
       2},
      // The file replaces the system's store rather than adding to it.
      {"another authority trusted",
       {"-u", url, "--ca-file", d + "other.crt"},
       "OVNET CRITICAL - probe failed: certificate verify failed: [^\n]+\n",
       2},
      {"no CA file there",
       {"-u", url, "--ca-file", d + "none.crt"},
       cannot("HTTPTunnelCAFile", "none.crt", "No such file or directory"),
       2},
      {"a CA file without certificates",
       {"-u", url, "--ca-file", d + "san.cnf"},
       cannot("HTTPTunnelCAFile", "san.cnf", "[^\n]+"),
       2},
      {"a key that is not the certificate's",
       {"-u", url, "--ca-file", d + "ca.crt", "--cert-file", d + "server.crt", "--key-file",
        d + "ca.key"},
       cannot("HTTPTunnelKeyFile", "ca.key", "key values mismatch"),
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-H", "127.0.0.1", "-t", "5"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProgramResult result = RunProgram(BinDir() + "ovnetprobe", args);
    // regex_match has to consume the whole output, so an extra line before or after the expected
    // one fails the case too.
    EXPECT_TRUE(std::regex_match(result.Stdout, std::regex(c.line))) << result.Stdout;
    EXPECT_EQ(result.ExitCode, c.exitCode);
  }
}

}  // namespace
}  // namespace ovnet::testing
