// --help and --version of every console program, end to end: they answer only as the sole
// argument, before any settings file or server; every other argument list runs as before.

#include <string>
#include <vector>

#include "ProgramCopy.h"
#include "RunSettings.h"
#include "SendRun.h"
#include "acuStrings.h"
#include "ovnetVersion.h"

namespace ovnet {
namespace {

using testing::Lines;
using testing::ProgramCopy;
using testing::ProgramResult;

using Strings = std::vector<std::string>;

// A settings file that would make a real run go somewhere: --help must not read it.
constexpr char kSettings[] = "[Default]\nSVR=127.0.0.1\nPT=1\nS=S\nU=U\nUC=1\nSVC=1\n";

// Every program we ship; the monitor's answer comes before its window toolkit starts.
const std::vector<std::string> kPrograms = {"ovnetcmd", "ovnetsend", "ovnetsim",
#ifdef OVNET_TEST_SONDREL
                                            "Sondrel"
#endif
};

TEST(ProgramInfo, VersionAndHelpAsTheOnlyArgument) {
  for (const std::string& program : kPrograms) {
    SCOPED_TRACE(program);
    ProgramCopy copy(program);
    copy.Write(program + ".ini", kSettings);

    ProgramResult version = copy.Run({"--version"});
    EXPECT_EQ(version.ExitCode, 0);
    EXPECT_EQ(version.Stdout, program + " " + OVNET_VERSION + "\n");

    ProgramResult help = copy.Run({"--help"});
    EXPECT_EQ(help.ExitCode, 0);
    EXPECT_EQ(help.Stdout.rfind("Usage: " + program + " ", 0), 0u) << help.Stdout;
    EXPECT_NE(help.Stdout.find("--version"), std::string::npos);
  }
}

TEST(ProgramInfo, HelpNamesEverySwitchTheProgramReads) {
  struct Case {
    std::string program;
    std::vector<std::string_view> keys;
  };
  const Case cases[] = {
      {"ovnetcmd", {kCmdReservedKeys.begin(), kCmdReservedKeys.end()}},
      {"ovnetsend", {kSendReservedKeys.begin(), kSendReservedKeys.end()}},
  };
  for (const Case& c : cases) {
    ProgramCopy copy(c.program);
    const std::string help = copy.Run({"--help"}).Stdout;
    for (std::string_view key : c.keys) {
      EXPECT_NE(help.find("/" + LowerAscii(key) + ":"), std::string::npos)
          << c.program << " " << key;
    }
    EXPECT_NE(help.find("/XMLFile:"), std::string::npos) << c.program;
  }
}

TEST(ProgramInfo, WithOtherArgumentsTheSwitchesMeanWhatTheyMeantBefore) {
  struct Case {
    std::string program;
    Strings args;
    int exitCode;
    std::string firstLine;  // of standard output; empty: no output at all
  };
  const Case cases[] = {
      // A console program takes "--help" as a parameter named "-help" and goes on.
      {"ovnetcmd", {"--help", "/svr:"}, 6, "Servidor nao informado."},
      {"ovnetsend", {"--version", "/pt:"}, 6, "Servidor nao informado."},
      {"ovnetcmd", {"-help"}, 6, "Servidor nao informado."},
      {"ovnetsim", {"--version", "--port", "0"}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " " + c.args.front());
    ProgramCopy copy(c.program);
    ProgramResult result = copy.Run(c.args);
    EXPECT_EQ(result.ExitCode, c.exitCode);
    const Strings lines = Lines(result.Stdout);
    if (c.firstLine.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.front(), c.firstLine);
    }
  }
}

}  // namespace
}  // namespace ovnet
