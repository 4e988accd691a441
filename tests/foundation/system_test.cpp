/*
 * Covers how the program finds and reads its XML configuration. The file name is derived from the
 * program path, and the fixture writes small files from which a configuration object is built and
 * then queried by dotted path. A missing file yields an empty configuration, whereas malformed XML
 * raises an error during construction.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "acuSystem.h"
#include "support/TestSupport.h"

namespace ovnet {
namespace {

namespace fs = std::filesystem;

TEST(ConfigFileName, NamedAfterTheProgramInItsDirectory) {
  struct Case {
    const char* Program;
    const char* Config;
  };
  // The extension is taken from the last dot of the file name, then the path is cut where that
  // text first occurs. In "/d/a.b.c" it is ".c", so ".b" stays; without an extension ".config" is
  // appended.
  const Case cases[] = {
      {"/d/ovnetcmd.exe", "/d/ovnetcmd.config"},
      {"/d/a.exe.b.exe", "/d/a.config"},  // cut at the first occurrence of the extension
      {"/d/tool", "/d/tool.config"},
      {"/d.x/tool", "/d.x/tool.config"},  // a dot in the directory is no extension
      {"/d/a.b.c", "/d/a.b.config"},
      {"tool.bin", "tool.config"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConfigFileNameFor(c.Program), c.Config) << c.Program;
  }
}

// A scratch directory for configuration files, removed afterwards.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The running test's name is part of the directory, so tests of this fixture do not see each
    // other's files.
    dir_ = fs::path(::testing::TempDir()) /
           ("system_test_" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& bytes) {
    const std::string path = (dir_ / "prog.config").string();
    // Binary mode keeps line ends and encoded bytes exactly as given. The temporary stream closes
    // at the end of this statement, so the file is complete before its path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  fs::path dir_;
};

TEST_F(ConfigFile, LooksUpElementsAndAttributesByPath) {
  const std::string path = Write(
      "<?xml version=\"1.0\"?>\r\n"
      "<Config>\r\n"
      "  <Application>\r\n"
      "    <Service ID=\"svc-1\"/>\r\n"
      "    <UseXMLEncode/>\r\n"
      "    <Name> text </Name>\r\n"
      "  </Application>\r\n"
      "</Config>\r\n");
  acSystem s(path);
  EXPECT_EQ(s.FileName(), path);
  EXPECT_EQ(s.ServiceID(), "svc-1");
  EXPECT_EQ(s.Config().Name(), "Config");
  EXPECT_TRUE(s.ParamExists("Application.UseXMLEncode"));
  EXPECT_TRUE(s.ParamExists("Application.Service.@ID"));
  EXPECT_FALSE(s.ParamExists("Application.Service.@Other"));
  // Paths start below the root element, so naming the root looks for a child called "Config" and
  // finds none.
  EXPECT_FALSE(s.ParamExists("Config.Application"));
  EXPECT_EQ(s.GetParam("Application.UseXMLEncode"), "");  // present without text
  // The file holds " text "; the blanks around it are dropped.
  EXPECT_EQ(s.GetParam("Application.Name"), "text");
  EXPECT_EQ(s.GetParam("Application.Service.@ID"), "svc-1");
  EXPECT_THROW_MSG(s.GetParam("Application.Missing"), EacConfigException,
                   "O par\xE2metro de configura\xE7\xE3o \"Application.Missing\" n\xE3o foi "
                   "encontrado no arquivo \"" +
                       path + "\".");
}

TEST_F(ConfigFile, MissingFileGivesAnEmptyConfiguration) {
  acSystem s((dir_ / "absent.config").string());
  // The path that was asked for is not kept when the file is absent, which is why the error below
  // quotes an empty file name.
  EXPECT_EQ(s.FileName(), "");
  EXPECT_EQ(s.ServiceID(), "");
  EXPECT_EQ(s.Config().Name(), "Config");
  EXPECT_FALSE(s.Config().HasFields());
  EXPECT_FALSE(s.ParamExists("Application.UseXMLEncode"));
  EXPECT_THROW_MSG(s.GetParam("X"), EacConfigException,
                   "O par\xE2metro de configura\xE7\xE3o \"X\" n\xE3o foi encontrado no "
                   "arquivo \"\".");
}

TEST_F(ConfigFile, Utf8FileIsTakenIntoWindows1252) {
  acSystem s(
      Write("\xEF\xBB\xBF<Config><Application Name=\"S\xC3\xA3o\">a\xC3\xA7\xC3\xA3o"
            "</Application></Config>"));
  // The leading mark is dropped and each two-byte sequence becomes one byte: C3 A3 turns into E3.
  EXPECT_EQ(s.GetParam("Application.@Name"), "S\xE3o");
  EXPECT_EQ(s.GetParam("Application"), "a\xE7\xE3o");
}

TEST_F(ConfigFile, UnreadableXmlRaisesTheReaderError) {
  const std::string path = Write("<Config><Application></Config>");
  // The constructor itself parses the file, so no object exists after the error. The two opening
  // tags take 8 + 13 = 21 characters, which puts position 22, counted from one, at the closing tag
  // that does not match.
  EXPECT_THROW_MSG(acSystem s(path), std::runtime_error,
                   "Opening and closing tags don't match Application Config near "
                   "Config><Application></Config>Error position=22");
}

}  // namespace
}  // namespace ovnet
