#include <stdlib.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

#include "acuPlatform.h"
#include "acuText.h"
#include "support/TestSupport.h"

namespace ovnet {
namespace {

// The console encoding is decided once per process: make it UTF-8 before anything asks.
const bool kUtf8Locale = [] { return setenv("LC_ALL", "C.UTF-8", 1) == 0; }();

struct TextCase {
  std::string_view input;
  std::string_view expected;
};

std::string AllBytes() {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  return all;
}

TEST(Cp1252, EveryByteSurvivesTheRoundTrip) {
  const std::string all = AllBytes();
  const std::string utf8 = Cp1252ToUtf8(all);
  EXPECT_TRUE(IsValidUtf8(utf8));
  EXPECT_EQ(Utf8ToCp1252(utf8), all);
}

TEST(Cp1252, ToUtf8) {
  const TextCase cases[] = {
      {"abc", "abc"},
      {"\x80", "\xE2\x82\xAC"},  // euro sign
      {"\xE3", "\xC3\xA3"},      // a with tilde
      {"n\xE3o", "n\xC3\xA3o"},
      {"\x81\x8D\x8F\x90\x9D", "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},  // unassigned
      {"\x8A\x9F", "\xC5\xA0\xC5\xB8"},
      {"\xA0\xFF", "\xC2\xA0\xC3\xBF"},
      {std::string_view("a\0b", 3), std::string_view("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(Cp1252ToUtf8(c.input), c.expected) << c.input;
}

TEST(Cp1252, FromUtf8ReplacesWhatItCannotHold) {
  const TextCase cases[] = {
      {"abc", "abc"},
      {"\xE2\x82\xAC", "\x80"},
      {"\xC3\xA3", "\xE3"},
      {"\xC2\x8D", "\x8D"},
      {"\xC2\x80", "?"},              // a C1 control the code page uses for the euro sign
      {"\xE4\xB8\xAD", "?"},          // a CJK ideograph
      {"x\xF0\x9F\x98\x80y", "x?y"},  // an emoji: one character, one "?"
      {"\xE3", "?"},                  // a Windows-1252 byte is not UTF-8
      {"Jos\xE9 \xE3o", "Jos? ?o"},
      {"\xE2\x82", "?"},  // cut short at the end
      {"\xE2\x82"
       "A",
       "?A"},                        // cut short before a character
      {"\xC0\xAF", "??"},            // overlong form
      {"\xED\xA0\x80", "???"},       // a surrogate
      {"\xF4\x90\x80\x80", "????"},  // past U+10FFFF
      {"\xBF\xC3\xA3", "?\xE3"},     // a stray continuation byte
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8ToCp1252(c.input), c.expected) << c.input;
}

TEST(Console, ConvertsArgumentsAndOutputOnAUtf8Locale) {
  if (!kUtf8Locale || !ConsoleIsUtf8()) GTEST_SKIP() << "no UTF-8 locale here";
  // Asking does not touch the process locale: other threads may be using it.
  EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), "C");
  EXPECT_EQ(ArgumentToInternal("/nome:Jo\xC3\xA3o \xE2\x82\xAC \xE4\xB8\xAD"),
            "/nome:Jo\xE3o \x80 ?");
  const TextCase output[] = {
      {"n\xE3o", "n\xC3\xA3o"},
      {"<A>\r\n  <B/>\r\n</A>", "<A>\n  <B/>\n</A>"},
      {"a\rb\n", "a\rb\n"},  // only the pair is a line end
      {"\r\r\n", "\r\n"},
  };
  for (const auto& c : output) EXPECT_EQ(InternalToConsole(c.input), c.expected) << c.input;
}

TEST(Console, PrintLineWritesConsoleBytesAndALineEnd) {
  if (!kUtf8Locale || !ConsoleIsUtf8()) GTEST_SKIP() << "no UTF-8 locale here";
  testing::internal::CaptureStdout();
  PrintLine(
      "C\xF3"
      "digo\r\nn\xE3o");
  PrintLine("");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "C\xC3\xB3"
            "digo\nn\xC3\xA3o\n\n");
}

TEST(UserFile, DecodesUtf8OnlyWhenMarkedOrValid) {
  const TextCase cases[] = {
      {"\xEF\xBB\xBF"
       "S=n\xC3\xA3o",
       "S=n\xE3o"},
      {"\xEF\xBB\xBF"
       "abc",
       "abc"},
      {"\xEF\xBB\xBF", ""},
      {"\xEF\xBB\xBF"
       "n\xE3o",
       "n?o"},  // marked as UTF-8 but is not
      {"S=n\xC3\xA3o \xE2\x82\xAC", "S=n\xE3o \x80"},
      {"S=n\xE3o", "S=n\xE3o"},                // Windows-1252 as written
      {"S=\xC3\xA3 \xE3", "S=\xC3\xA3 \xE3"},  // mixed: not valid UTF-8, taken as is
      {"plain\r\n", "plain\r\n"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeUserFile(c.input), c.expected) << c.input;
}

TEST(Platform, PathParts) {
  const std::pair<std::string_view, std::pair<std::string_view, std::string_view>> cases[] = {
      {"/opt/ov/ovnetcmd", {"/opt/ov/", "ovnetcmd"}},
      {"ovnetcmd", {"", "ovnetcmd"}},
      {"/ovnetcmd", {"/", "ovnetcmd"}},
      {"dir/", {"dir/", ""}},
      {"", {"", ""}},
  };
  for (const auto& [path, parts] : cases) {
    EXPECT_EQ(ExtractFilePath(path), parts.first) << path;
    EXPECT_EQ(ExtractFileName(path), parts.second) << path;
  }
}

TEST(Platform, ProgramPathIsThisExecutable) {
  SetProgramArgv0("not-used");
  EXPECT_EQ(ExtractFileName(ProgramPath()), "text_test");
  EXPECT_TRUE(FileExists(ProgramPath()));
}

TEST(Platform, ReadFileBytes) {
  std::string dir = (std::filesystem::temp_directory_path() / "text_test.XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string file = dir + "/data.bin", missing = dir + "/none.bin";
  const std::string bytes = std::string("a\0\r\n\xFF", 5) + std::string(100000, 'x');
  std::ofstream(file, std::ios::binary) << bytes;

  EXPECT_TRUE(FileExists(file));
  EXPECT_FALSE(FileExists(dir));  // a directory is not a file
  EXPECT_FALSE(FileExists(missing));
  EXPECT_EQ(ReadFileBytes(file), bytes);
  EXPECT_THROW_MSG(ReadFileBytes(missing), std::runtime_error,
                   "Cannot open file \"" + missing + "\". No such file or directory");
  EXPECT_THROW_MSG(ReadFileBytes(dir), std::runtime_error,
                   "Cannot open file \"" + dir + "\". Is a directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ovnet
