// The tunnel front's part of a scenario; the front itself is exercised by the tunnel link's
// suites.

#include <string>

#include "HttpFront.h"
#include "support/TestSupport.h"

namespace ovnet {
namespace {

// Loads one <Http> element with three <Respond> rules, then checks the parsed values and the
// choice Find makes among the rules. The third rule names neither Code nor Signal, so it catches
// the request with code 31 that the other two pass over.
TEST(SimHttpScenario, ReadsTheHttpElement) {
  SimHttpScenario s = SimHttpScenario::FromXML(
      R"(<Scenario><Service Code="25"/><Http User="u" Password="p" Cookie="sid" Idle="200">
           <Respond Code="30" Status="500" Reason="Erro+interno"/>
           <Respond Signal="Lento" Chunked="1" Continue="1" Close="1"/>
           <Respond Raw="A\r\n\x41\\z" Flood="2" FloodChunked="1"/>
         </Http></Scenario>)");
  EXPECT_EQ(s.User, "u");
  EXPECT_EQ(s.Password, "p");
  EXPECT_EQ(s.Cookie, "sid");
  EXPECT_EQ(s.IdleMs, 200);
  ASSERT_EQ(s.Rules.size(), 3u);
  EXPECT_EQ(s.Rules[0].Code, 30);
  EXPECT_EQ(s.Rules[0].Status, 500);
  EXPECT_EQ(s.Rules[0].Reason, "Erro+interno");
  EXPECT_EQ(s.Rules[1].Signal, "Lento");
  EXPECT_TRUE(s.Rules[1].Chunked && s.Rules[1].Continue && s.Rules[1].Close);
  // The scenario is a raw string literal, so its backslashes reach the reader as written: \r and
  // \n become CR and LF, \x41 becomes A and the doubled backslash a single one, six characters in
  // all.
  EXPECT_EQ(s.Rules[2].Raw, "A\r\nA\\z");
  EXPECT_EQ(s.Rules[2].Flood, 2);
  EXPECT_TRUE(s.Rules[2].FloodChunked);

  auto request = mxRequestMessage::Create(31, 0, 0);
  EXPECT_EQ(s.Find(*request), &s.Rules[2]);
  request->SetSignalName("Lento");
  EXPECT_EQ(s.Find(*request), &s.Rules[1]);
  // The signal is still Lento, so all three rules now fit the request; the first in document order
  // wins.
  request->Code = 30;
  EXPECT_EQ(s.Find(*request), &s.Rules[0]);
}

TEST(SimHttpScenario, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(<Scenario><Http Bogus="1"/></Scenario>)", "Scenario: unknown attribute Bogus of <Http>."},
      {R"(<Scenario><Http><Answer/></Http></Scenario>)",
       "Scenario: unknown element <Answer> in <Http>."},
      {R"(<Scenario><Http><Respond Status="x"/></Http></Scenario>)",
       "Scenario: attribute Status of <Respond> is not an integer: 'x'."},
      {R"(<Scenario><Http Idle="soon"/></Scenario>)",
       "Scenario: attribute Idle of <Http> is not an integer: 'soon'."},
  };
  for (const auto& [xml, message] : cases) {
    SCOPED_TRACE(xml);
    EXPECT_THROW_MSG(SimHttpScenario::FromXML(xml), std::runtime_error, message);
  }
}

}  // namespace
}  // namespace ovnet
