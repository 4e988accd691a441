#pragma once
// Helpers for the end-to-end tests of the console programs: a copy of a program in a
// temporary directory (so the settings and configuration files beside it are the test's
// own), the simulator's exchange lines taken apart, output split into lines.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/SimProcess.h"

namespace ovnet::testing {

// A program copied into a fresh temporary directory, removed again on destruction.
class ProgramCopy {
 public:
  explicit ProgramCopy(const std::string& program) : program_(program) {
    std::string pattern = (std::filesystem::temp_directory_path() / "ovnet-app-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    std::filesystem::copy_file(BinDir() + program, dir_ / program);
  }
  ~ProgramCopy() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  ProgramCopy(const ProgramCopy&) = delete;
  ProgramCopy& operator=(const ProgramCopy&) = delete;

  // The directory holding the copy (also the working directory of Run).
  const std::filesystem::path& Dir() const { return dir_; }
  // Path of a file in that directory.
  std::string PathOf(const std::string& fileName) const { return (dir_ / fileName).string(); }
  // Write a file (bytes as given) into that directory.
  void Write(const std::string& fileName, const std::string& content) const {
    std::ofstream(dir_ / fileName, std::ios::binary) << content;
  }
  // Run the copy from its directory under the given locale, with extra "K=V" environment
  // entries. The files of the user running the tests stay out of it: XDG_CONFIG_HOME and HOME
  // point into the copy's directory unless env sets them.
  ProgramResult Run(const std::vector<std::string>& args, const std::string& locale = "C",
                    std::vector<std::string> env = {}) const {
    for (std::string entry : {"XDG_CONFIG_HOME=" + PathOf("xdg"), "HOME=" + PathOf("home")}) {
      const std::string key = entry.substr(0, entry.find('=') + 1);
      bool given = false;
      for (const std::string& e : env) given = given || e.rfind(key, 0) == 0;
      if (!given) env.push_back(entry);
    }
    env.push_back("LC_ALL=" + locale);
    return RunProgram((dir_ / program_).string(), args, dir_.string(), env);
  }
  // Run the copy with a standard output reader that goes away after keepLines lines (before
  // the start when 0).
  ProgramResult RunLosingReader(const std::vector<std::string>& args, size_t keepLines) const {
    return RunProgram((dir_ / program_).string(), args, dir_.string(), {"LC_ALL=C"}, keepLines);
  }

 private:
  std::string program_;
  std::filesystem::path dir_;
};

// One exchange line of the simulator's log.
struct Exchange {
  char Type = 0;
  int Seq = 0, Code = 0, Context = 0, Extra = 0;
  std::string Signal;
  std::string Answer;  // the answer's Code, or "drop"

  // "code->answer", for comparing whole conversations at a glance.
  std::string Brief() const { return std::to_string(Code) + "->" + Answer; }
};

inline std::vector<Exchange> ParseExchanges(const std::vector<std::string>& lines) {
  static const std::regex form(
      R"(exchange peer=\S* type=(\S) seq=(-?\d+) code=(-?\d+) context=(-?\d+) extra=(-?\d+) )"
      R"(signal=(.*) -> (?:code=)?(\S+))");
  std::vector<Exchange> result;
  for (const std::string& line : lines) {
    std::smatch m;
    if (!std::regex_match(line, m, form)) throw std::runtime_error("unexpected line: " + line);
    result.push_back({m[1].str()[0], std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]),
                      std::stoi(m[5]), m[6], m[7]});
  }
  return result;
}

// The Brief of each exchange the simulator logged so far.
inline std::vector<std::string> Conversation(const SimProcess& sim) {
  std::vector<std::string> result;
  for (const Exchange& e : ParseExchanges(sim.Exchanges())) result.push_back(e.Brief());
  return result;
}

// Output split at "\n" (a last line without one counts too).
inline std::vector<std::string> Lines(const std::string& output) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    lines.push_back(output.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A loopback port nobody listens on: bound, never listened on, released.
inline int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Expect the last lines of an output to be tail; an expected line ending in "*" only has to
// begin with the rest.
inline void ExpectTail(const std::vector<std::string>& lines,
                       const std::vector<std::string>& tail) {
  ASSERT_GE(lines.size(), tail.size());
  for (size_t i = 0; i < tail.size(); ++i) {
    const std::string& expected = tail[i];
    const std::string& actual = lines[lines.size() - tail.size() + i];
    if (!expected.empty() && expected.back() == '*') {
      EXPECT_EQ(actual.substr(0, expected.size() - 1), expected.substr(0, expected.size() - 1));
    } else {
      EXPECT_EQ(actual, expected);
    }
  }
}

// The result line a run ends with.
inline std::string Result(int code) {
  return "Codigo do resultado do processamento: " + std::to_string(code);
}

// The message an action raises, computed in-process so expectations follow the library.
inline std::string ErrorOf(void (*action)()) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace ovnet::testing
