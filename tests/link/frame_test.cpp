#include <stdexcept>
#include <string>
#include <typeinfo>

#include "support/TestSupport.h"
#include "utuFrame.h"

namespace ovnet {
namespace {

// The wire text of a root named SYSMSG without value, attributes or children.
const std::string kEmptyBody =
    std::string("\x86") + "SYSMSG" + "        30" + "         0" + "         0" + "         0";

const char kInvalid[] = "TCP Stream: Mensagem Invalida.";

TEST(FrameWrite, HeaderLayout) {
  auto m = mxRequestMessage::CreateBlank();
  m->Sequence = 1;
  m->Code = 5;
  const std::string frame = WriteFrame(*m);
  EXPECT_EQ(frame, std::string("@!R ") + "        96" + "         1" + "    5" + "         0" +
                       "         0" + kEmptyBody);
}

TEST(FrameWrite, LetterFollowsTheClass) {
  EXPECT_EQ(WriteFrame(*mxAnswerMessage::CreateBlank()).substr(0, 4), "@!A ");
  EXPECT_EQ(WriteFrame(*mxRequestMessage::CreateBlank()).substr(0, 4), "@!R ");
  EXPECT_EQ(WriteFrame(*mxMessage::CreateBlank()).substr(0, 4), "@!M ");
}

TEST(FrameWrite, NegativeNumbersAreWrittenUnsigned) {
  auto m = mxMessage::CreateBlank();
  m->Sequence = -1;
  m->Context = -2;
  m->Extra = INT32_MIN;
  m->Code = 99999;
  const std::string frame = WriteFrame(*m);
  EXPECT_EQ(frame.substr(14, 35),
            std::string("4294967295") + "99999" + "4294967294" + "2147483648");
}

TEST(FrameWrite, RefusesCodesTheHeaderCannotHold) {
  for (int32_t code : {100000, -1, INT32_MAX}) {
    auto m = mxRequestMessage::CreateBlank();
    m->Code = code;
    EXPECT_THROW_MSG(
        WriteFrame(*m), std::runtime_error,
        "Message code " + std::to_string(code) + " does not fit the frame header (0 to 99999).");
  }
}

struct NumberCase {
  std::string field;
  uint32_t value;
};

TEST(FrameHeaderNumber, EveryByteAfterTheBlanksCountsAsADigit) {
  const NumberCase cases[] = {
      {"          ", 0},
      {"", 0},
      {"    12", 12},
      {"12    ", 102224},  // each trailing blank is a digit worth -16
      {"0000000042", 42},
      {"4294967295", 4294967295u},
      {"4294967296", 0},          // modulo 2^32
      {"5000000000", 500000000},  // stops once past 429496729
      {"  1x", 82},               // 'x' counts as 72
      {" -1", 4294967293u},       // '-' counts as -3, which wraps past the limit and ends it
  };
  for (const NumberCase& c : cases)
    EXPECT_EQ(ParseHeaderNumber(c.field), c.value) << "'" << c.field << "'";
}

std::string Header(char letter, const std::string& total, const std::string& rest = {}) {
  std::string h = std::string("@!") + letter + " " + total;
  h += rest.empty() ? std::string(35, ' ') : rest;
  return h;
}

TEST(FrameRead, RejectsWrongMagicAndShortHeaders) {
  std::string h = Header('A', "        96");
  h[1] = '?';
  EXPECT_THROW_MSG(ReadFrameHeader(h, kInvalid), std::runtime_error, kInvalid);
  EXPECT_THROW_MSG(ReadFrameHeader("@!A ", kInvalid), std::runtime_error, kInvalid);
}

TEST(FrameRead, LetterSelectsTheClass) {
  auto answer = ReadFrameHeader(Header('A', "        96"), kInvalid);
  auto other = ReadFrameHeader(Header('X', "        96"), kInvalid);
  const mxMessage& a = *answer.Message;
  const mxMessage& o = *other.Message;
  EXPECT_EQ(typeid(a), typeid(mxAnswerMessage));
  EXPECT_EQ(typeid(o), typeid(mxMessage));

  // "R" draws a sequence number, which the header's then replaces.
  const int32_t before = NextSequence();
  auto request =
      ReadFrameHeader(Header('R', "        96", "         7    5         0         0"), kInvalid);
  const mxMessage& r = *request.Message;
  EXPECT_EQ(typeid(r), typeid(mxRequestMessage));
  EXPECT_EQ(r.Sequence, 7);
  EXPECT_EQ(NextSequence(), before + 2);
}

TEST(FrameRead, TotalAndBodyLength) {
  struct Case {
    std::string total;
    int32_t expectedTotal;
    int32_t body;
  };
  const Case cases[] = {
      {"        96", 96, 47},
      {"        49", 49, 0},
      {"         0", 0, -49},
      {"4294967295", -1, -50},  // garbage that reads negative: no body
  };
  for (const Case& c : cases) {
    auto h = ReadFrameHeader(Header('M', c.total), kInvalid);
    EXPECT_EQ(h.Total, c.expectedTotal) << c.total;
    EXPECT_EQ(h.BodyLength, c.body) << c.total;
    EXPECT_TRUE(h.Message->Root().IsNull());
  }
}

TEST(Frame, RoundTrip) {
  auto m = mxAnswerMessage::CreateBlank();
  m->Sequence = -1;
  m->Code = 2;
  m->Context = 123456789;
  m->Extra = -7;
  m->Root().AddField("MESSAGE").SetAsText("falhou");
  m->Root().AddAttribute("SignalName").SetAsText("x");

  const std::string frame = WriteFrame(*m);
  auto h = ReadFrameHeader(std::string_view(frame).substr(0, kFrameHeaderSize), kInvalid);
  EXPECT_EQ(h.Total, static_cast<int32_t>(frame.size()));
  ASSERT_EQ(h.BodyLength, static_cast<int32_t>(frame.size() - kFrameHeaderSize));
  h.Message->Decode(frame, kFrameHeaderSize, frame.size());

  const mxMessage& back = *h.Message;
  EXPECT_EQ(typeid(back), typeid(mxAnswerMessage));
  EXPECT_EQ(back.Sequence, -1);
  EXPECT_EQ(back.Code, 2);
  EXPECT_EQ(back.Context, 123456789);
  EXPECT_EQ(back.Extra, -7);
  EXPECT_EQ(WriteFrame(back), frame);
}

}  // namespace
}  // namespace ovnet
