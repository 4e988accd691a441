/*
 * Checks how messages are numbered, created, classified and encoded. The factories on the three
 * message classes share one process-wide counter, so the numbering tests first draw a number
 * themselves and compare later ones with it. Those exact differences hold only while nothing else
 * draws numbers during the test. The remaining tests work on a message's root field, through which
 * the signal name and the encoded body pass.
 */
#include <algorithm>
#include <thread>
#include <typeinfo>
#include <vector>

#include "support/TestSupport.h"
#include "utuMessage.h"

namespace ovnet {
namespace {

TEST(Messages, CreateDrawsTheNextSequenceWhateverTheClass) {
  const int32_t before = NextSequence();
  auto plain = mxMessage::Create(5, 6, 7);
  auto request = mxRequestMessage::Create(1, 2, 3);
  auto answer = mxAnswerMessage::Create(0, 0, 0);
  EXPECT_EQ(plain->Sequence, before + 1);
  EXPECT_EQ(request->Sequence, before + 2);
  EXPECT_EQ(answer->Sequence, before + 3);
  EXPECT_EQ(request->Code, 1);
  EXPECT_EQ(request->Context, 2);
  EXPECT_EQ(request->Extra, 3);
}

TEST(Messages, CreateBlankLeavesTheCounterAlone) {
  const int32_t before = NextSequence();
  auto blank = mxMessage::CreateBlank();
  auto blankRequest = mxRequestMessage::CreateBlank();
  auto blankAnswer = mxAnswerMessage::CreateBlank();
  // The casts give the list elements one common pointer type, without which the list's type could
  // not be deduced.
  for (const mxMessage* m : {blank.get(), static_cast<mxMessage*>(blankRequest.get()),
                             static_cast<mxMessage*>(blankAnswer.get())}) {
    EXPECT_EQ(m->Sequence, 0);
    EXPECT_EQ(m->Code, 0);
    EXPECT_EQ(m->Context, 0);
    EXPECT_EQ(m->Extra, 0);
    EXPECT_TRUE(m->Peer.empty());
  }
  // Had all three blanks drawn a number, this would be before + 4.
  EXPECT_EQ(NextSequence(), before + 1);
}

TEST(Messages, NewRootIsAnEmptyNullSysmsg) {
  auto m = mxRequestMessage::Create(5, 0, 0);
  const utField& root = m->Root();
  EXPECT_EQ(root.Name(), "SYSMSG");
  EXPECT_TRUE(root.IsNull());
  EXPECT_FALSE(root.HasFields());
  EXPECT_EQ(root.Attributes().Count(), 0);
}

TEST(Messages, SequenceNumbersStayUniqueAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::vector<int32_t>> seen(kThreads);
  std::vector<std::thread> threads;
  // Each thread appends only to its own inner vector, and the outer one is sized beforehand and
  // never grows, so no lock is needed.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&seen, t] {
      for (int i = 0; i < kEach; ++i)
        seen[t].push_back(mxRequestMessage::Create(0, 0, 0)->Sequence);
    });
  for (auto& th : threads) th.join();
  std::vector<int32_t> all;
  for (const auto& s : seen) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  // With no duplicates, 8000 numbers spanning exactly 7999 also leave no gaps.
  EXPECT_EQ(all.back() - all.front(), kThreads * kEach - 1);
}

TEST(Messages, SetSignalNameKeepsOneAttribute) {
  auto m = mxMessage::CreateBlank();
  m->SetSignalName("first");
  // The second call must overwrite the existing attribute; the CDATA wrapper becomes a mark and is
  // not part of the text.
  m->SetSignalName("<![CDATA[a<b]]>");
  EXPECT_EQ(m->Root().Attributes().Count(), 1);
  const utAttribute& signal = m->Root().Attribute("SignalName");
  EXPECT_EQ(signal.AsText(), "a<b");
  EXPECT_TRUE(signal.IsCDATA());
}

TEST(Messages, TypeLetterFollowsTheClass) {
  EXPECT_EQ(MessageTypeLetter(*mxAnswerMessage::CreateBlank()), 'A');
  EXPECT_EQ(MessageTypeLetter(*mxRequestMessage::CreateBlank()), 'R');
  EXPECT_EQ(MessageTypeLetter(*mxMessage::CreateBlank()), 'M');
  // The factories make exactly the class they are called on.
  const std::unique_ptr<mxMessage> plain = mxMessage::Create(0, 0, 0);
  // Held through base pointers, so typeid on the dereferenced object reports the class actually
  // built, not the declared one.
  const std::unique_ptr<mxMessage> request = mxRequestMessage::Create(0, 0, 0);
  const std::unique_ptr<mxMessage> answer = mxAnswerMessage::CreateBlank();
  EXPECT_EQ(typeid(*plain), typeid(mxMessage));
  EXPECT_EQ(typeid(*request), typeid(mxRequestMessage));
  EXPECT_EQ(typeid(*answer), typeid(mxAnswerMessage));
}

TEST(Messages, EncodeAndDecodeCarryTheRoot) {
  auto m = mxRequestMessage::Create(9, 0, 0);
  m->Root().AddField("CODE").SetAsText("7");
  m->SetSignalName("ok");
  const std::string body = m->Encode();
  EXPECT_EQ(body, m->Root().Encode());

  // A request's body decodes into an answer because it is just the encoded root, with no class or
  // sequence number in it.
  auto back = mxAnswerMessage::CreateBlank();
  back->Decode(body);
  EXPECT_EQ(back->Root().Field("CODE").AsText(), "7");
  EXPECT_EQ(back->Root().Attribute("SignalName").AsText(), "ok");
  EXPECT_EQ(back->Encode(), body);
}

}  // namespace
}  // namespace ovnet
