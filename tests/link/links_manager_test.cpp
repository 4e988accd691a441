/*
 * Checks, without any network, that the base link's Execute is a Send followed by a Receive, and
 * that the registry finds creator functions by name. ScriptedLink stands in for a transport: it
 * records both calls and produces an answer or none. The registry tests mostly compare function
 * pointers, so the creators chiefly need distinct addresses. Local registries keep tests apart,
 * while the free functions share one for the whole process.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "utuLinksManager.h"

namespace ovnet {
namespace {

// A link that records what Execute does and answers from a script.
class ScriptedLink : public utLinkBasic {
 public:
  void Listen() override {}
  std::unique_ptr<utLinkBasic> Accept() override { return nullptr; }
  void Close() override {}
  int32_t Send(const mxMessage& message) override {
    calls.push_back("Send " + std::to_string(message.Code));
    return 96;
  }
  int32_t Receive(std::unique_ptr<mxMessage>& message) override {
    calls.push_back("Receive");
    // Clears the caller's pointer first, so that with answer off Execute returns null.
    message.reset();
    if (!answer) return 0;
    message = mxAnswerMessage::Create(answerCode, 0, 0);
    return 96;
  }
  void Open(std::string_view) override {}
  std::string GetProviderName() const override { return "scripted"; }
  int32_t GetServerTag() const override { return 0; }

  std::vector<std::string> calls;
  bool answer = true;
  int32_t answerCode = 3;
};

std::unique_ptr<utLinkBasic> MakeScripted() {
  return std::make_unique<ScriptedLink>();
}
std::unique_ptr<utLinkBasic> MakeOther() {
  // No test calls this function; only its address matters, to tell its entries from those of
  // MakeScripted.
  return nullptr;
}

TEST(Link, ExecuteSendsThenAnswersWhatReceiveProduced) {
  ScriptedLink link;
  auto request = mxRequestMessage::Create(11, 0, 0);
  std::unique_ptr<mxMessage> answer = link.Execute(*request);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->Code, 3);
  EXPECT_EQ(link.calls, (std::vector<std::string>{"Send 11", "Receive"}));

  link.answer = false;
  EXPECT_EQ(link.Execute(*request), nullptr);
}

TEST(Link, DefaultsOfTheBase) {
  ScriptedLink link;
  EXPECT_EQ(link.Timeout, -1);
  EXPECT_TRUE(link.IsReady());
  EXPECT_EQ(link.GetPeerAddress(), "");
}

TEST(LinksManager, NamesAreLowerCasedAndFoundIgnoringCase) {
  utLinksManager registry;
  registry.RegisterLink("HTTP", &MakeOther);
  registry.RegisterLink("TCP/IP", &MakeScripted);
  registry.RegisterLink("tcp/ip", &MakeOther);  // a second entry lookups never reach
  registry.RegisterLink("\xC9X", &MakeOther);   // only A-Z change case
  // Names keeps the order of registration and lists a repeated name twice.
  EXPECT_EQ(registry.Names(), (std::vector<std::string>{"http", "tcp/ip", "tcp/ip", "\xC9x"}));
  EXPECT_EQ(registry.GetLinkClass("Tcp/Ip"), &MakeScripted);
  EXPECT_EQ(registry.GetLinkClass("\xC9X"), &MakeOther);
  EXPECT_EQ(registry.GetLinkClass("http"), &MakeOther);
}

TEST(LinksManager, UnknownNamesFailWithTheListIndexError) {
  utLinksManager registry;
  registry.RegisterLink("tcp/ip", &MakeScripted);
  // Only a whole name matches: "tcp" does not find "tcp/ip".
  for (const char* name : {"", "udp", "tcp", "\xE9x"})
    EXPECT_THROW_MSG(registry.GetLinkClass(name), std::out_of_range,
                     "List index out of bounds (-1)");
}

TEST(LinksManager, ProcessWideRegistry) {
  EXPECT_EQ(&LinksManager(), &LinksManager());
  // Nothing here removes the entry again, so the name must not clash with one that another test in
  // this process looks up.
  RegisterLink("Scripted-Test", &MakeScripted);
  EXPECT_EQ(GetLinkClass("SCRIPTED-TEST"), &MakeScripted);
  std::unique_ptr<utLinkBasic> link = GetLinkClass("scripted-test")();
  EXPECT_EQ(link->GetProviderName(), "scripted");
  EXPECT_THROW_MSG(GetLinkClass("never-registered"), std::out_of_range,
                   "List index out of bounds (-1)");
}

}  // namespace
}  // namespace ovnet
