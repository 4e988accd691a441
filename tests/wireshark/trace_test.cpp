// The frame trace: the entry written for a frame (called directly, as the links call it),
// the file form under several threads, silence when the variable is unset, and a whole
// ovnetcmd run against the simulator traced.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/LinkHttpSupport.h"
#include "support/SimProcess.h"
#include "support/TestSupport.h"
#include "utuFrame.h"
#include "utuMessage.h"
#include "utuTrace.h"

namespace ovnet {
namespace {

using detail::TraceDirection;
using detail::TraceFrame;
using Strings = std::vector<std::string>;

Strings Lines(const std::string& text) {
  Strings lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Sets the trace's variables for one test and restores them after.
class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_.Path() + "/trace.log";
    ::setenv("OVNET_TRACE", "1", 1);
    ::setenv("OVNET_TRACE_FILE", file_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("OVNET_TRACE");
    ::unsetenv("OVNET_TRACE_FILE");
  }
  std::string Written() const { return testing::detail::ReadWholeFile(file_); }

  testing::TempDir dir_;
  std::string file_;
};

std::string LoginFrame() {
  auto m = mxRequestMessage::Create(5, 0, 0);
  m->Sequence = 7;
  m->Root().AddAttribute("SignalName").SetAsText("login");
  m->Root().AddField("LOGIN").SetAsText("ana");
  m->Root().AddField("PASSWORD").SetAsText("Se<gr>edo");
  m->Root().AddField("NOTE").SetAsText("<![CDATA[a<b]]>");
  return WriteFrame(*m);
}

const std::regex kEntryHead(
    R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z ovnet (sent to|received from) (.*) \((\d+) bytes\))");

TEST_F(TraceTest, EntryHasTimeDirectionPeerHeaderAndTreeWithThePasswordMasked) {
  const std::string frame = LoginFrame();
  TraceFrame(TraceDirection::Sent, "127.0.0.1:5345", frame);
  const Strings lines = Lines(Written());
  ASSERT_EQ(lines.size(), 7u) << Written();
  std::smatch head;
  ASSERT_TRUE(std::regex_match(lines[0], head, kEntryHead)) << lines[0];
  EXPECT_EQ(head[1], "sent to");
  EXPECT_EQ(head[2], "127.0.0.1:5345");
  EXPECT_EQ(head[3], std::to_string(frame.size()));
  EXPECT_EQ(lines[1],
            "  type=R total=" + std::to_string(frame.size()) + " seq=7 code=5 context=0 extra=0");
  EXPECT_EQ(Strings(lines.begin() + 2, lines.end()),
            (Strings{"  <SYSMSG SignalName=\"login\">", "    <LOGIN>ana</LOGIN>",
                     "    <PASSWORD>********</PASSWORD>", "    <NOTE><![CDATA[a<b]]></NOTE>",
                     "  </SYSMSG>"}));
  EXPECT_EQ(Written().find("Se<gr"), std::string::npos);
}

TEST_F(TraceTest, PeerAndDirectionAsGiven) {
  struct Case {
    TraceDirection direction;
    std::string peer;
    std::string shown;
  };
  for (const Case& c : std::vector<Case>{
           {TraceDirection::Received, "127.0.0.1:5345", "received from 127.0.0.1:5345"},
           {TraceDirection::Sent, "https://ana:s3cret@host:8443/tunnel",
            "sent to https://ana:********@host:8443/tunnel"},
           {TraceDirection::Sent, "http://host/a@b", "sent to http://host/a@b"},
       }) {
    ::unlink(file_.c_str());
    TraceFrame(c.direction, c.peer, LoginFrame());
    const Strings lines = Lines(Written());
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find(" ovnet " + c.shown + " ("), std::string::npos) << lines[0];
    EXPECT_EQ(Written().find("s3cret"), std::string::npos);
  }
}

TEST_F(TraceTest, FramesThatDoNotDecodeSayWhy) {
  const std::string good = LoginFrame();
  std::string badBody = good;
  badBody[49 + 17 + 5] = 'x';  // the root's value length holds a letter
  struct Case {
    const char* what;
    std::string frame;
    std::string last;
  };
  for (const Case& c : std::vector<Case>{
           {"wrong magic", "#!" + good.substr(2),
            "  not a frame (" + std::to_string(good.size()) + " bytes)"},
           {"cut short", good.substr(0, 60),
            "  error: declared length " + std::to_string(good.size()) + " beyond the 60 bytes"},
           {"malformed tree", badBody, ""},
       }) {
    SCOPED_TRACE(c.what);
    ::unlink(file_.c_str());
    TraceFrame(TraceDirection::Received, "p", c.frame);
    const Strings lines = Lines(Written());
    ASSERT_GE(lines.size(), 2u);
    if (!c.last.empty()) {
      EXPECT_EQ(lines.back(), c.last);
    } else {
      EXPECT_EQ(lines.back().rfind("  error: ", 0), 0u) << lines.back();
    }
  }
}

TEST_F(TraceTest, HexAddsTheBytes) {
  ::setenv("OVNET_TRACE", "hex", 1);
  auto m = mxAnswerMessage::CreateBlank();
  m->Sequence = 3;
  const std::string frame = WriteFrame(*m);  // 96 bytes: 6 dump lines
  TraceFrame(TraceDirection::Sent, "p", frame);
  const Strings lines = Lines(Written());
  ASSERT_EQ(lines.size(), 3u + 6u) << Written();
  EXPECT_EQ(lines[3],
            "  000000  40 21 41 20 20 20 20 20 20 20 20 20 39 36 20 20  @!A         96  ");
  EXPECT_EQ(lines[4].substr(0, 9), "  000010 ");
  // Bytes outside printable ASCII show as dots.
  EXPECT_EQ(lines[6],
            "  000030  30 86 53 59 53 4d 53 47 20 20 20 20 20 20 20 20  0.SYSMSG        ");
  EXPECT_EQ(lines[8].substr(0, 9), "  000050 ");
}

TEST_F(TraceTest, NothingWhenUnsetOrZero) {
  for (const char* value : {static_cast<const char*>(nullptr), "", "0"}) {
    if (value == nullptr) {
      ::unsetenv("OVNET_TRACE");
    } else {
      ::setenv("OVNET_TRACE", value, 1);
    }
    TraceFrame(TraceDirection::Sent, "p", LoginFrame());
    EXPECT_NE(::access(file_.c_str(), F_OK), 0) << (value ? value : "unset");
  }
}

TEST_F(TraceTest, WithoutAFileEntriesGoToStandardError) {
  ::unsetenv("OVNET_TRACE_FILE");
  const std::string errPath = dir_.Path() + "/stderr";
  const int saved = ::dup(STDERR_FILENO);
  const int fd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, STDERR_FILENO);
  TraceFrame(TraceDirection::Sent, "p", LoginFrame());
  ::dup2(saved, STDERR_FILENO);
  ::close(fd);
  ::close(saved);
  const Strings lines = Lines(testing::detail::ReadWholeFile(errPath));
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_TRUE(std::regex_match(lines[0], kEntryHead));
}

TEST_F(TraceTest, FileKeepsEveryEntryWholeUnderSeveralThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  // Entries of different lengths, so that a torn write shows as a misplaced line.
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      auto m = mxAnswerMessage::CreateBlank();
      m->Sequence = t;
      m->Root().AddField("T" + std::to_string(t)).SetAsText(std::string(100 * t, 'x'));
      const std::string frame = WriteFrame(*m);
      for (int i = 0; i < kEach; ++i) TraceFrame(TraceDirection::Received, "p", frame);
    });
  }
  for (std::thread& t : threads) t.join();
  const Strings lines = Lines(Written());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach * 5));
  for (size_t i = 0; i < lines.size(); i += 5) {
    ASSERT_TRUE(std::regex_match(lines[i], kEntryHead)) << i << ": " << lines[i];
    const std::string t = lines[i + 1].substr(lines[i + 1].find(" seq=") + 5, 1);
    ASSERT_EQ(lines[i + 3].substr(0, 8), "    <T" + t + ">") << i;
  }
}

// ovnetcmd against the simulator with the trace on: one sent entry per exchange the
// simulator logged, with the same header numbers, each followed by its answer.
TEST_F(TraceTest, CommandRunTracedAsTheSimulatorLogsIt) {
  testing::SimProcess sim(
      {"--scenario",
       dir_.Write("scenario.xml", R"(<Scenario><Service UseCase="12" Code="25"><Answer Code="0">)"
                                  R"(<NOME>Ana</NOME></Answer></Service></Scenario>)")});
  const Strings args{"/svr:127.0.0.1", "/pt:" + std::to_string(sim.Port()),
                     "/s:SIS",         "/u:ana",
                     "/p:Segredo",     "/uc:12",
                     "/svc:25"};
  const std::string quiet = dir_.Path() + "/untraced.log";
  ::unsetenv("OVNET_TRACE");  // the programs inherit this process's environment
  testing::ProgramResult plain =
      testing::RunProgram(testing::BinDir() + "ovnetcmd", args, {}, {"OVNET_TRACE_FILE=" + quiet});
  ASSERT_EQ(plain.ExitCode, 0);
  EXPECT_NE(::access(quiet.c_str(), F_OK), 0) << "traced without OVNET_TRACE";
  const size_t untraced = sim.Exchanges().size();

  testing::ProgramResult traced = testing::RunProgram(
      testing::BinDir() + "ovnetcmd", args, {}, {"OVNET_TRACE=1", "OVNET_TRACE_FILE=" + file_});
  ASSERT_EQ(traced.ExitCode, 0);
  const Strings all = sim.Exchanges();
  const Strings exchanges(all.begin() + static_cast<long>(untraced), all.end());
  ASSERT_FALSE(exchanges.empty());

  const Strings lines = Lines(Written());
  Strings sent;
  Strings answers;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    std::smatch head;
    if (!std::regex_match(lines[i], head, kEntryHead)) continue;
    EXPECT_EQ(head[2].str().rfind("127.0.0.1", 0), 0u) << lines[i];
    std::smatch h;
    const std::regex header(
        R"(  type=(.) total=\d+ seq=(-?\d+) code=(\d+) context=(-?\d+) extra=(-?\d+))");
    ASSERT_TRUE(std::regex_match(lines[i + 1], h, header)) << lines[i + 1];
    if (head[1] == "sent to") {
      sent.push_back("type=" + h[1].str() + " seq=" + h[2].str() + " code=" + h[3].str() +
                     " context=" + h[4].str() + " extra=" + h[5].str());
    } else {
      answers.push_back("code=" + h[3].str());
    }
  }
  ASSERT_EQ(sent.size(), exchanges.size()) << Written();
  ASSERT_EQ(answers.size(), exchanges.size()) << Written();
  for (size_t i = 0; i < exchanges.size(); ++i) {
    // "exchange peer=ADDR type=R seq=N code=N context=N extra=N signal=S -> code=N"
    EXPECT_NE(exchanges[i].find(" " + sent[i] + " signal="), std::string::npos)
        << exchanges[i] << " / " << sent[i];
    EXPECT_EQ(exchanges[i].substr(exchanges[i].rfind("-> ") + 3), answers[i]);
  }
  EXPECT_EQ(Written().find("Segredo"), std::string::npos);
  EXPECT_NE(Written().find("<PASSWORD>********</PASSWORD>"), std::string::npos);
}

}  // namespace
}  // namespace ovnet
