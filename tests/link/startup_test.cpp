/*
 * Checks what StartUp changes for the whole process: the message format mode, taken from the
 * configuration, and the links added to the shared registry. It is given either an acSystem on a
 * file in a temporary directory or no configuration, and then loads the one beside the program.
 * Both states outlive a test, so the tests first set the opposite mode and look at the registry
 * relative to its earlier size or its last entry.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "acuPlatform.h"
#include "support/SilentLink.h"
#include "support/TestSupport.h"
#include "utuLinksManager.h"
#include "utuStartup.h"

namespace ovnet {
namespace {

namespace fs = std::filesystem;

// Does the same as CreateFakeTwo; the two differ only in address, which the lookups compare.
std::unique_ptr<utLinkBasic> CreateFakeOne() {
  return std::make_unique<testing::SilentLink>();
}
std::unique_ptr<utLinkBasic> CreateFakeTwo() {
  return std::make_unique<testing::SilentLink>();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before anything reads it. Earlier content is replaced.
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(StartUp, FormatModeFollowsThePresenceOfUseXmlEncode) {
  struct Case {
    const char* Title;
    const char* Xml;  // nullptr: no file
    char Decimal;
  };
  const Case cases[] = {
      {"empty element", "<Config><Application><UseXMLEncode/></Application></Config>", '.'},
      {"its value is not read",
       "<Config><Application><UseXMLEncode>0</UseXMLEncode></Application></Config>", '.'},
      {"other elements only", "<Config><Application><Other/></Application></Config>", ','},
      {"attribute of that name does not count",
       "<Config><Application UseXMLEncode=\"1\"/></Config>", ','},
      {"no file", nullptr, ','},
  };
  const fs::path dir = fs::path(::testing::TempDir()) / "startup_test_mode";
  fs::create_directories(dir);
  const std::string path = (dir / "prog.config").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Title);
    // Drops the file of the previous case, which the "no file" case would otherwise read. Removing
    // a file that is absent is no error.
    fs::remove(path);
    if (c.Xml != nullptr) WriteFile(path, c.Xml);
    acSystem config(path);
    SetFormatMode(c.Decimal == '.' ? 0 : 1);  // start from the other mode
    StartUp(config, {});
    EXPECT_EQ(MessageFormats().DecimalSeparator, c.Decimal);
  }
  fs::remove_all(dir);
}

TEST(StartUp, RegistersLinksInTheGivenOrder) {
  const fs::path dir = fs::path(::testing::TempDir()) / "startup_test_links";
  fs::create_directories(dir);
  acSystem config((dir / "none.config").string());
  const size_t before = LinksManager().Names().size();
  StartUp(config, {{"Fake-One", &CreateFakeOne}, {"FAKE-TWO", &CreateFakeTwo}});
  const auto& names = LinksManager().Names();
  ASSERT_EQ(names.size(), before + 2);
  EXPECT_EQ(names[before], "fake-one");
  EXPECT_EQ(names[before + 1], "fake-two");
  EXPECT_EQ(GetLinkClass("fake-ONE"), &CreateFakeOne);
  EXPECT_EQ(GetLinkClass("Fake-Two"), &CreateFakeTwo);
  fs::remove_all(dir);
}

// The only test here that touches the configuration beside the test program, so tests
// run in parallel processes cannot see each other's files.
TEST(StartUp, ReadsTheConfigurationBesideTheProgramAndStopsOnABadOne) {
  const std::string path = ConfigFileNameFor(ProgramPath());
  // Comes before the guard below, so a file that already exists is neither overwritten nor
  // deleted.
  ASSERT_FALSE(FileExists(path)) << path;

  struct Remove {
    std::string Path;
    // Runs on every way out of the test's scope, an exception included.
    ~Remove() { std::filesystem::remove(Path); }
  } remove{path};

  // These are 21 characters with both elements left open, so position 22 in the error is just past
  // the end.
  WriteFile(path, "<Config><Application>");
  EXPECT_THROW_MSG(StartUp({}), std::runtime_error,
                   "Expected < when parsing text near Config><Application>Error position=22");

  // The failed load kept no instance: the next call loads again.
  WriteFile(path, "<Config><Application><UseXMLEncode/></Application></Config>");
  // Mode 0 gives the comma, so the '.' expected below has to come from StartUp.
  SetFormatMode(0);
  StartUp({{"fake-beside", &CreateFakeOne}});
  EXPECT_EQ(AppSystem().FileName(), path);
  EXPECT_EQ(MessageFormats().DecimalSeparator, '.');
  EXPECT_EQ(LinksManager().Names().back(), "fake-beside");
  EXPECT_EQ(&AppSystem(), &AppSystem());
}

}  // namespace
}  // namespace ovnet
