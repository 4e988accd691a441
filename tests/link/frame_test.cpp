#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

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

// A frame with a small tree, as a peer writes it.
std::string SampleFrame() {
  auto m = mxAnswerMessage::CreateBlank();
  m->Sequence = 7;
  m->Code = 3;
  m->Context = 1234;
  m->Extra = -5;
  m->Root().AddField("NOME").SetAsText("Ana");
  m->Root().AddField("IDADE").SetAsText("30");
  return WriteFrame(*m);
}

// Feed text to a reader in the pieces given by cuts (offsets, ascending); answers the bytes
// used in all.
size_t Feed(utFrameReader& reader, std::string_view text, std::initializer_list<size_t> cuts) {
  size_t used = 0;
  size_t from = 0;
  std::vector<size_t> ends(cuts);
  ends.push_back(text.size());
  for (size_t end : ends) {
    used += reader.Put(text.substr(from, end - from));
    from = end;
  }
  return used;
}

// The same stream split in three pieces at every pair of offsets reads the same frame, and
// the bytes of the next frame are left unused.
TEST(FrameReader, SplitAtEveryOffset) {
  const std::string frame = SampleFrame();
  const std::string stream = frame + "@!A next";
  for (size_t a = 0; a <= stream.size(); ++a) {
    for (size_t b = a; b <= stream.size(); ++b) {
      SCOPED_TRACE(std::to_string(a) + "," + std::to_string(b));
      utFrameReader reader(kInvalid);
      ASSERT_EQ(Feed(reader, stream, {a, b}), frame.size());
      ASSERT_EQ(reader.GetState(), utFrameReader::State::Done);
      EXPECT_EQ(reader.Total(), static_cast<int32_t>(frame.size()));
      std::unique_ptr<mxMessage> m = reader.TakeMessage();
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(WriteFrame(*m), frame);
    }
  }
}

// What the reader asks for never runs past the frame: a loop that reads no more than
// Needed leaves the next frame in the stream.
TEST(FrameReader, NeededCountsDownHeaderThenBody) {
  const std::string frame = SampleFrame();
  utFrameReader reader(kInvalid);
  EXPECT_EQ(reader.Needed(), kFrameHeaderSize);
  EXPECT_EQ(reader.Put(frame.substr(0, 10)), 10u);
  EXPECT_EQ(reader.Needed(), kFrameHeaderSize - 10);
  EXPECT_FALSE(reader.HeaderDone());
  EXPECT_EQ(reader.Total(), 0);
  EXPECT_EQ(reader.Put(frame.substr(10, 39)), 39u);
  EXPECT_TRUE(reader.HeaderDone());
  EXPECT_EQ(reader.Needed(), frame.size() - kFrameHeaderSize);
  EXPECT_EQ(reader.Taken(), kFrameHeaderSize);
  EXPECT_EQ(reader.TakeMessage(), nullptr);  // not before the body is complete
  EXPECT_EQ(reader.Put(""), 0u);
  EXPECT_EQ(reader.Put(frame.substr(49) + "more"), frame.size() - kFrameHeaderSize);
  EXPECT_EQ(reader.Needed(), 0u);
  EXPECT_EQ(reader.Put("more"), 0u);
  EXPECT_NE(reader.TakeMessage(), nullptr);
}

TEST(FrameReader, TotalsAndBounds) {
  const std::string& body = kEmptyBody;  // 47 bytes: a total of 96
  struct Case {
    const char* name;
    std::string total;
    uint32_t maxFrameSize;
    std::string error;  // empty: the frame is read
    size_t bodyUsed;    // body bytes the reader takes
  } cases[] = {
      {"at the bound", "        96", 96, "", 47},
      {"past the bound", "        97", 96, "Frame too large (97 bytes).", 0},
      {"default bound", " 268435456", kDefaultMaxFrameSize, "", 47},
      {"past the default", " 268435457", kDefaultMaxFrameSize, "Frame too large (268435457 bytes).",
       0},
      {"format's own bound", "2147483647", 0, "", 47},
      {"total of 49", "        49", 1, "", 0},
      {"total below 49", "        10", 1, "", 0},
      {"2^31 reads negative", "2147483648", 96, "", 0},
      {"2^32 - 1 reads negative", "4294967295", 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string header = Header('A', c.total);
    utFrameReader reader(kInvalid, c.maxFrameSize);
    const std::string sent = header + body;
    const size_t used = reader.Put(sent);
    EXPECT_EQ(used, kFrameHeaderSize + c.bodyUsed);
    EXPECT_EQ(reader.Total(), static_cast<int32_t>(ParseHeaderNumber(c.total)));
    if (!c.error.empty()) {
      ASSERT_EQ(reader.GetState(), utFrameReader::State::Error);
      EXPECT_THROW_MSG(reader.Rethrow(), std::runtime_error, c.error);
      EXPECT_EQ(reader.TakeMessage(), nullptr);
      EXPECT_EQ(reader.Put(body), 0u);
    } else if (c.bodyUsed == 0) {
      // No body: an empty answer at once.
      ASSERT_EQ(reader.GetState(), utFrameReader::State::Done);
      std::unique_ptr<mxMessage> m = reader.TakeMessage();
      ASSERT_NE(m, nullptr);
      EXPECT_TRUE(m->Root().IsNull());
    } else if (c.total == "        96") {
      ASSERT_EQ(reader.GetState(), utFrameReader::State::Done);
      EXPECT_NE(reader.TakeMessage(), nullptr);
    } else {
      // A large declared total waits for its bytes without reserving room for them.
      EXPECT_EQ(reader.GetState(), utFrameReader::State::NeedMore);
      EXPECT_EQ(reader.Needed(), static_cast<size_t>(reader.Total()) - kFrameHeaderSize - 47);
    }
  }
}

TEST(FrameReader, ErrorsKeepTheirClassAndText) {
  std::string wrong = Header('A', "        96");
  wrong[0] = '#';
  utFrameReader magic(kInvalid);
  EXPECT_EQ(magic.Put(wrong + "x"), kFrameHeaderSize);
  ASSERT_EQ(magic.GetState(), utFrameReader::State::Error);
  EXPECT_EQ(magic.Total(), 0);
  EXPECT_THROW_MSG(magic.Rethrow(), std::runtime_error, kInvalid);
  // Bytes of unknown meaning follow a wrong header; a refused body leaves the stream in step.
  EXPECT_FALSE(magic.StreamInStep());
  utFrameReader large(kInvalid, 95);
  large.Put(Header('A', "        96"));
  ASSERT_EQ(large.GetState(), utFrameReader::State::Error);
  EXPECT_FALSE(large.StreamInStep());

  // A body the decoder refuses: its own error, raised again as it was.
  const std::string frame = SampleFrame();
  std::string broken = frame;
  broken[kFrameHeaderSize] = '\x01';
  utFrameReader decoder(kInvalid);
  EXPECT_EQ(decoder.Put(broken), frame.size());
  ASSERT_EQ(decoder.GetState(), utFrameReader::State::Error);
  EXPECT_EQ(decoder.Total(), static_cast<int32_t>(frame.size()));
  std::string expected;
  try {
    mxAnswerMessage::CreateBlank()->Decode(std::string_view(broken).substr(kFrameHeaderSize));
  } catch (const std::exception& e) {
    expected = e.what();
  }
  ASSERT_FALSE(expected.empty());
  EXPECT_THROW_MSG(decoder.Rethrow(), std::runtime_error, expected);
  EXPECT_TRUE(decoder.StreamInStep());
}

}  // namespace
}  // namespace ovnet
