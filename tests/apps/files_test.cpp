// Where ovnetcmd finds its settings file (ovnetcmd.ini) and configuration file
// (ovnetcmd.config), end to end: beside the program, else $XDG_CONFIG_HOME/ovnet (else
// ~/.config/ovnet), else /etc/ovnet, the first that has the file. The /etc/ovnet cases run
// ovnetcmd_etc, the same program with that directory moved into the test's own.

#include <filesystem>
#include <string>
#include <vector>

#include "ProgramCopy.h"

namespace ovnet {
namespace {

using testing::Lines;
using testing::ProgramCopy;
using testing::ProgramResult;
using testing::SimProcess;

using Strings = std::vector<std::string>;

enum class Place { Beside, Xdg, Home, Etc };

// A file to put somewhere before the run.
struct PlacedFile {
  Place Where;
  std::string Name;     // ovnetcmd.ini or ovnetcmd.config; the _etc program's files likewise
  std::string Content;  // "ini": settings naming their place in the request field ORIGEM
};

struct Case {
  std::string Title;
  std::vector<PlacedFile> Files;
  std::string XdgConfigHome;  // "home" when empty: XDG_CONFIG_HOME is set to ""
  int ExitCode;
  std::string Expected;  // a line of the output
};

const char* PlaceName(Place place) {
  switch (place) {
    case Place::Beside:
      return "beside";
    case Place::Xdg:
      return "xdg";
    case Place::Home:
      return "home";
    case Place::Etc:
      return "etc";
  }
  return "";
}

// A broken configuration file and the error its reader raises.
const char kBadConfig[] = "<Config><Application>";
const char kBadConfigError[] =
    "Expected < when parsing text near Config><Application>Error position=22";

TEST(ProgramFiles, FirstPlaceHoldingTheFileWins) {
  SimProcess sim;
  const Case cases[] = {
      {"beside the program", {{Place::Beside, ".ini", "ini"}}, "xdg", 0, "ORIGEM : beside"},
      {"XDG_CONFIG_HOME", {{Place::Xdg, ".ini", "ini"}}, "xdg", 0, "ORIGEM : xdg"},
      {"~/.config when XDG_CONFIG_HOME is empty",
       {{Place::Home, ".ini", "ini"}},
       "",
       0,
       "ORIGEM : home"},
      {"~/.config when XDG_CONFIG_HOME is relative",
       {{Place::Home, ".ini", "ini"}, {Place::Etc, ".ini", "ini"}},
       "relative",
       0,
       "ORIGEM : home"},
      {"/etc/ovnet", {{Place::Etc, ".ini", "ini"}}, "xdg", 0, "ORIGEM : etc"},
      {"beside before the others",
       {{Place::Beside, ".ini", "ini"}, {Place::Xdg, ".ini", "ini"}, {Place::Etc, ".ini", "ini"}},
       "xdg",
       0,
       "ORIGEM : beside"},
      {"XDG_CONFIG_HOME before ~/.config and /etc/ovnet",
       {{Place::Xdg, ".ini", "ini"}, {Place::Home, ".ini", "ini"}, {Place::Etc, ".ini", "ini"}},
       "xdg",
       0,
       "ORIGEM : xdg"},
      {"configuration file from XDG_CONFIG_HOME",
       {{Place::Beside, ".ini", "ini"}, {Place::Xdg, ".config", kBadConfig}},
       "xdg",
       6,
       kBadConfigError},
      {"configuration file from /etc/ovnet",
       {{Place::Beside, ".ini", "ini"}, {Place::Etc, ".config", kBadConfig}},
       "xdg",
       6,
       kBadConfigError},
      {"configuration file beside before /etc/ovnet",
       {{Place::Beside, ".ini", "ini"},
        {Place::Beside, ".config", "<Config/>"},
        {Place::Etc, ".config", kBadConfig}},
       "xdg",
       0,
       "ORIGEM : beside"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Title);
    bool etc = false;
    for (const PlacedFile& f : c.Files) etc = etc || f.Where == Place::Etc;
    const std::string program = etc ? "ovnetcmd_etc" : "ovnetcmd";
    ProgramCopy copy(program);
    const std::filesystem::path dirs[] = {copy.Dir(), copy.Dir() / "xdg" / "ovnet",
                                          copy.Dir() / "home" / ".config" / "ovnet",
                                          copy.Dir() / "etc"};
    for (const PlacedFile& f : c.Files) {
      const std::filesystem::path& dir = dirs[static_cast<int>(f.Where)];
      std::filesystem::create_directories(dir);
      const std::string content =
          f.Content != "ini" ? f.Content
                             : "[Default]\nSVR=127.0.0.1\nPT=" + std::to_string(sim.Port()) +
                                   "\nS=S\nU=U\nUC=12\nSVC=10\nORIGEM=" + PlaceName(f.Where) + "\n";
      copy.Write(std::filesystem::relative(dir / (program + f.Name), copy.Dir()), content);
    }
    const std::string xdg = c.XdgConfigHome == "xdg" ? copy.PathOf("xdg") : c.XdgConfigHome;
    ProgramResult result = copy.Run(
        {"/dld:0"}, "C", {"XDG_CONFIG_HOME=" + xdg, "OVNET_TEST_ETC=" + copy.PathOf("etc")});
    EXPECT_EQ(result.ExitCode, c.ExitCode);
    const Strings lines = Lines(result.Stdout);
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.Expected), lines.end()) << result.Stdout;
  }
}

}  // namespace
}  // namespace ovnet
