// The Wireshark dissector held to the C++ codec: frames the encoder writes, dissected by
// tshark, give the XML text of the trees the C++ decoder reads from them; header numbers
// read as the frame reader reads them; segment cuts, several frames per segment, and the
// system's texts for frames that are not valid; request/answer pairing.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "DissectorSupport.h"
#include "message/WireCases.h"
#include "support/TestSupport.h"
#include "utuFrame.h"
#include "utuMessage.h"

namespace ovnet {
namespace {

using testing::PcapOf;
using testing::Segment;
using testing::TsharkFields;
using Strings = std::vector<std::string>;

// The frame of tree with the header numbers given, written by the C++ encoder.
std::string FrameOf(const utField& tree, int32_t sequence, int32_t code, int32_t context,
                    int32_t extra, bool answer = false) {
  std::unique_ptr<mxMessage> m = answer ? std::unique_ptr<mxMessage>(mxAnswerMessage::CreateBlank())
                                        : mxRequestMessage::Create(code, context, extra);
  m->Root().Assign(tree);
  m->Sequence = sequence;
  m->Code = code;
  m->Context = context;
  m->Extra = extra;
  return WriteFrame(*m);
}

// A frame around body as it is, whatever it holds: letter, the total, then sequence and the
// fields up to Extra as given (34 bytes).
std::string FrameAround(
    const std::string& body, char letter = 'A',
    const std::string& sequenceToExtra = "         1    0         0         0") {
  const std::string total = std::to_string(kFrameHeaderSize + body.size());
  return std::string("@!") + letter + " " + std::string(10 - total.size(), ' ') + total +
         sequenceToExtra + body;
}

// The XML text of the tree the C++ decoder reads from a frame.
std::string DecodedXml(const std::string& frame) {
  auto m = mxMessage::CreateBlank();
  m->Decode(std::string_view(frame).substr(kFrameHeaderSize));
  return m->Root().GetXML(xoNoDeclaration, xdVersion);
}

class DissectorTest : public ::testing::Test {
 protected:
  // Write the segments as a capture and dissect it.
  testing::Rows Dissect(const std::vector<Segment>& segments, const Strings& fields,
                        uint16_t serverPort = 5345, const Strings& options = {}) {
    const std::string path = dir_.Write("segments.pcap", PcapOf(segments, serverPort));
    return TsharkFields(path, fields, options);
  }
  testing::TempDir dir_;
};

// Every tree of the codec's table and of the fuzz seeds, each in a frame of its own with
// header numbers that use every digit of their fields, negative ones included.
TEST_F(DissectorTest, TreesOfTheCodecGiveTheXmlOfTheCDecoder) {
  std::vector<utField*> trees;
  std::vector<std::unique_ptr<mxMessage>> owners;
  for (const wire_cases::EncodeCase& c : wire_cases::EncodeCases()) {
    owners.push_back(mxMessage::CreateBlank());
    c.build(owners.back()->Root());
  }
  const std::filesystem::path seeds = std::string(OVNET_SOURCE_DIR) + "/fuzz/seeds/wire_fuzz";
  for (const auto& entry : std::filesystem::directory_iterator(seeds)) {
    owners.push_back(mxMessage::CreateBlank());
    owners.back()->Decode(testing::detail::ReadWholeFile(entry.path().string()));
  }
  // Texts tshark must pass through unchanged: escapes, a quote in an attribute, bytes above
  // 127 in names and values.
  owners.push_back(mxMessage::CreateBlank());
  {
    utField& r = owners.back()->Root();
    r.AddAttribute("q").SetAsText("a\"b'<c>&\x93\x94");
    r.AddField("T\xC9").SetAsText("tab\there \\ back & <lt>");
    r.AddField("C").SetAsText("<![CDATA[x & <y>]]>");
  }

  std::vector<Segment> segments;
  Strings frames;
  for (size_t i = 0; i < owners.size(); ++i) {
    const auto n = static_cast<int32_t>(i);
    frames.push_back(FrameOf(owners[i]->Root(), 2000000000 + n, 99999 - n, -1 - n, INT32_MIN + n));
    segments.push_back({true, frames.back()});
  }
  const testing::Rows rows =
      Dissect(segments, {"ovnet.type", "ovnet.sequence", "ovnet.code", "ovnet.context",
                         "ovnet.extra", "ovnet.total", "ovnet.xml", "_ws.expert.message"});
  ASSERT_EQ(rows.size(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    const auto n = static_cast<int32_t>(i);
    EXPECT_EQ(rows[i][0], Strings{"R"});
    EXPECT_EQ(rows[i][1], Strings{std::to_string(2000000000 + n)});
    EXPECT_EQ(rows[i][2], Strings{std::to_string(99999 - n)});
    EXPECT_EQ(rows[i][3], Strings{std::to_string(-1 - n)});
    EXPECT_EQ(rows[i][4], Strings{std::to_string(INT32_MIN + n)});
    EXPECT_EQ(rows[i][5], Strings{std::to_string(frames[i].size())});
    EXPECT_EQ(rows[i][6], Strings{testing::AsTsharkPrints(DecodedXml(frames[i]))});
    EXPECT_EQ(rows[i][7], Strings{});
  }
}

// The codec's malformed bodies: each flagged with the error text of the C++ decoder.
TEST_F(DissectorTest, MalformedTreesGiveTheErrorOfTheCDecoder) {
  const std::vector<wire_cases::BadCase> cases = wire_cases::MalformedCases();
  std::vector<Segment> segments;
  for (const wire_cases::BadCase& c : cases) {
    segments.push_back({false, FrameAround(c.body)});
  }
  const testing::Rows rows = Dissect(segments, {"_ws.expert.message", "ovnet.xml"});
  ASSERT_EQ(rows.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(rows[i][0], Strings{testing::AsTsharkPrints(cases[i].message)}) << cases[i].what;
    EXPECT_EQ(rows[i][1], Strings{}) << cases[i].what;
  }
}

// Bodies of the codec's tables with one byte changed at every offset: where the C++
// decoder reads a tree, the dissector shows its XML; where it fails, the same text.
TEST_F(DissectorTest, CorruptedBodiesAgreeWithTheCDecoder) {
  std::vector<std::string> bodies;
  for (const wire_cases::EncodeCase& c : wire_cases::EncodeCases()) {
    if (c.wire.size() < 200) bodies.push_back(c.wire);
  }
  std::vector<Segment> segments;
  Strings expected;
  for (const std::string& body : bodies) {
    for (size_t i = 0; i < body.size(); ++i) {
      for (char replacement : {'x', '9', ' ', '\x83', ';'}) {
        std::string corrupt = body;
        corrupt[i] = replacement;
        const std::string frame = FrameAround(corrupt);
        auto m = mxMessage::CreateBlank();
        try {
          m->Decode(corrupt);
          expected.push_back("xml " +
                             testing::AsTsharkPrints(m->Root().GetXML(xoNoDeclaration, xdVersion)));
        } catch (const std::exception& e) {
          expected.push_back("error " + testing::AsTsharkPrints(e.what()));
        }
        segments.push_back({false, frame, 0, static_cast<uint16_t>(20000 + segments.size())});
      }
    }
  }
  const testing::Rows rows =
      Dissect(segments, {"ovnet.xml", "ovnet.malformed", "_ws.expert.message"});
  ASSERT_EQ(rows.size(), expected.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string got = rows[i][1].empty() ? "xml " + (rows[i][0].empty() ? "" : rows[i][0][0])
                                               : "error " + rows[i][2].back();
    EXPECT_EQ(got, expected[i]) << "frame " << i + 1;
  }
}

// Trees nested as deep as the C++ decoder accepts, and one level more: the same XML, or
// the same error. (Wireshark shows only the first levels as items.)
TEST_F(DissectorTest, DeepTreesAgreeWithTheCDecoder) {
  using wire_cases::Body;
  using wire_cases::Node;
  std::vector<Segment> segments;
  Strings expected;
  for (int depth : {kMaxFieldDepth, kMaxFieldDepth + 1}) {
    std::string inner = Node(0x01, "X", Body("deep"));
    for (int level = 1; level < depth; ++level) inner = Node(0x81, "N", Body("", "", inner));
    const std::string body = Node(0x86, "SYSMSG", Body("", "", inner));
    const std::string frame = FrameAround(body);
    auto m = mxMessage::CreateBlank();
    try {
      m->Decode(body);
      expected.push_back(m->Root().GetXML(xoNoDeclaration, xdVersion));
    } catch (const std::exception& e) {
      expected.push_back(e.what());
    }
    // In pieces that fit IP packets; each depth on a connection of its own.
    const auto port = static_cast<uint16_t>(41000 + depth);
    for (size_t at = 0; at < frame.size(); at += 60000)
      segments.push_back({false, frame.substr(at, 60000), 0, port});
  }
  // -V: the whole tree is built, as Wireshark's window builds it, depth limit included.
  const testing::Rows rows = Dissect(segments, {"ovnet.xml", "_ws.expert.message"}, 5345, {"-V"});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], Strings{expected[0]});
  EXPECT_EQ(rows[0][1], Strings{});
  EXPECT_EQ(rows[1][0], Strings{});
  EXPECT_EQ(rows[1][1], Strings{expected[1]});
}

// Header fields as the frame reader reads them, and flagged when a conforming writer would
// not have written them.
TEST_F(DissectorTest, HeaderNumbersReadAsTheFrameReaderReadsThem) {
  const Strings sequences = {"         7", "7         ", "  12      ", "9999999999", "5000000000",
                             "4294967296", "4294967295", "  -1      ", "      1a  ", "          "};
  std::vector<Segment> segments;
  const std::string body = mxMessage::CreateBlank()->Encode();
  for (const std::string& s : sequences) {
    segments.push_back({true, FrameAround(body, 'M', s + "    5" + "         0         0")});
  }
  const testing::Rows rows = Dissect(segments, {"ovnet.sequence", "_ws.expert.message"});
  ASSERT_EQ(rows.size(), sequences.size());
  for (size_t i = 0; i < sequences.size(); ++i) {
    const std::string& s = sequences[i];
    SCOPED_TRACE("'" + s + "'");
    EXPECT_EQ(rows[i][0], Strings{std::to_string(static_cast<int32_t>(ParseHeaderNumber(s)))});
    const bool conforming =
        s.find_first_not_of(' ') != std::string::npos &&
        s.find_first_not_of("0123456789", s.find_first_not_of(' ')) == std::string::npos;
    EXPECT_EQ(rows[i][1].size(), conforming ? 0u : 1u);
  }
}

// The stream errors among the expert messages of a packet (TCP adds its own about FIN).
Strings StreamErrors(const Strings& messages) {
  Strings errors;
  for (const std::string& m : messages)
    if (m.find("Stream") != std::string::npos) errors.push_back(m);
  return errors;
}

std::string SmallFrame(int32_t sequence, bool answer = false) {
  auto tree = mxMessage::CreateBlank();
  tree->Root().AddAttribute("SignalName").SetAsText("S" + std::to_string(sequence));
  tree->Root().AddField("NOME").SetAsText("Ana");
  return FrameOf(tree->Root(), sequence, answer ? 0 : 25, 3, 0, answer);
}

// A frame cut into segments at each offset of the table (inside the magic, at the end of
// the header, inside the body, one byte short): one frame, in the packet of its last piece.
TEST_F(DissectorTest, FrameCutIntoSegmentsIsReassembled) {
  const std::string frame = SmallFrame(41);
  const std::vector<std::vector<size_t>> cuts = {
      {1}, {2}, {14}, {48}, {49}, {50}, {60}, {frame.size() - 1}, {10, 49, 100}};
  // Each cut on a connection of its own, all in one capture.
  std::vector<Segment> segments;
  std::vector<size_t> lastPackets;
  for (size_t k = 0; k < cuts.size(); ++k) {
    const auto port = static_cast<uint16_t>(40000 + k);
    size_t from = 0;
    for (size_t at : cuts[k]) {
      segments.push_back({true, frame.substr(from, at - from), 0, port});
      from = at;
    }
    segments.push_back({true, frame.substr(from), 0, port});
    lastPackets.push_back(segments.size());
  }
  const testing::Rows rows = Dissect(segments, {"frame.number", "ovnet.sequence", "ovnet.xml"});
  ASSERT_EQ(rows.size(), cuts.size());
  for (size_t k = 0; k < cuts.size(); ++k) {
    SCOPED_TRACE(::testing::PrintToString(cuts[k]));
    EXPECT_EQ(rows[k][0], Strings{std::to_string(lastPackets[k])});
    EXPECT_EQ(rows[k][1], Strings{"41"});
    EXPECT_EQ(rows[k][2], Strings{DecodedXml(frame)});
  }
}

// Two whole frames in one segment, then one that starts in that segment's neighbour and
// ends in a segment that also holds the start of the next.
TEST_F(DissectorTest, SeveralFramesInOneSegment) {
  const std::string a = SmallFrame(1), b = SmallFrame(2), c = SmallFrame(3), d = SmallFrame(4);
  const testing::Rows rows = Dissect({{true, a + b},
                                      {true, c.substr(0, 30)},
                                      {true, c.substr(30) + d.substr(0, 70)},
                                      {true, d.substr(70)}},
                                     {"frame.number", "ovnet.sequence"});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][0], Strings{"1"});
  EXPECT_EQ(rows[0][1], (Strings{"1", "2"}));
  EXPECT_EQ(rows[1][0], Strings{"3"});
  EXPECT_EQ(rows[1][1], Strings{"3"});
  EXPECT_EQ(rows[2][0], Strings{"4"});
  EXPECT_EQ(rows[2][1], Strings{"4"});
}

// What the TCP link does with frames it refuses or that carry no body: a wrong magic (its
// 49 bytes are taken, as the link takes them, and the next frame is read after them), a
// total of 49 or less or reading negative (the header alone), and a stream that ends
// inside a frame.
TEST_F(DissectorTest, BadHeaderNoBodyAndShortFrameOnTcp) {
  const std::string good = SmallFrame(5, true);
  const std::string bad = "#!" + good.substr(2, 47);
  auto withTotal = [&](const std::string& total) {
    return good.substr(0, 4) + total + good.substr(14, 35);
  };
  const testing::Rows rows =
      Dissect({{false, bad + withTotal("         0") + withTotal("4294967295") + good},
               {false, good.substr(0, 60)},
               {false, good.substr(60, 10), 0, 40000, true}},
              {"frame.number", "ovnet.sequence", "ovnet.no_body", "_ws.expert.message"});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][1], (Strings{"5", "5", "5"}));
  EXPECT_EQ(rows[0][2].size(), 2u);
  EXPECT_EQ(StreamErrors(rows[0][3]), Strings{"TCP Stream: Mensagem Invalida."});
  EXPECT_EQ(rows[1][0], Strings{"3"});
  EXPECT_EQ(StreamErrors(rows[1][3]),
            Strings{"Stream read error (70 of " + std::to_string(good.size()) + " bytes)"});
}

// An HTTP exchange on port 8080 (HTTP's by default) carrying body as the tunnel does.
std::vector<Segment> TunnelExchange(const std::string& requestBody, const std::string& responseBody,
                                    const std::string& contentType = "Application/octet-stream") {
  const std::string type = "Content-Type: " + contentType + "\r\n";
  return {{true, "POST /tunnel HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n" + type + "Content-Length: " +
                     std::to_string(requestBody.size()) + "\r\n\r\n" + requestBody},
          {false, "HTTP/1.1 200 OK\r\n" + type + "Content-Length: " +
                      std::to_string(responseBody.size()) + "\r\n\r\n" + responseBody}};
}

TEST_F(DissectorTest, TunnelBodiesAreDissectedAndTheirFaultsFlagged) {
  const std::string request = SmallFrame(8), answer = SmallFrame(8, true);
  struct Case {
    const char* what;
    std::string answerBody;
    Strings expert;
    std::string contentType = "Application/octet-stream";
  };
  for (const Case& c : std::vector<Case>{
           {"whole", answer, {}},
           {"another content type: found by its shape", answer, {}, "application/x-frame"},
           {"bad magic", "XX" + answer.substr(2), {"HTTP Stream: Mensagem Inv\xC3\xA1lida."}},
           {"body shorter than the frame",
            answer.substr(0, answer.size() - 1),
            {"Stream read error (" + std::to_string(answer.size() - 1) + " of " +
             std::to_string(answer.size()) + " bytes)"}},
           {"body shorter than a header",
            answer.substr(0, 20),
            {"Stream read error (20 of 49 header bytes)"}},
       }) {
    SCOPED_TRACE(c.what);
    const testing::Rows rows =
        Dissect(TunnelExchange(request, c.answerBody, c.contentType),
                {"http.request", "ovnet.type", "ovnet.xml", "_ws.expert.message"}, 8080);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][1], Strings{"R"});
    EXPECT_EQ(rows[0][2], Strings{DecodedXml(request)});
    EXPECT_EQ(StreamErrors(rows[1][3]), c.expert);
    if (c.expert.empty()) {
      EXPECT_EQ(rows[1][2], Strings{DecodedXml(answer)});
    }
  }
}

// Requests linked to their answers by connection and Sequence, the time between them
// shown; the same Sequence on another connection is another exchange.
TEST_F(DissectorTest, RequestsAndAnswersArePaired) {
  const testing::Rows rows =
      Dissect({{true, SmallFrame(70), 1000.0, 40000},
               {true, SmallFrame(70), 1000.1, 40001},
               {true, SmallFrame(71), 1000.2, 40000},
               {false, SmallFrame(71, true), 1000.45, 40000},
               {false, SmallFrame(70, true), 1000.5, 40001},
               {false, SmallFrame(70, true), 1001.0, 40000}},
              {"frame.number", "ovnet.response_in", "ovnet.request_in", "ovnet.time"});
  ASSERT_EQ(rows.size(), 6u);
  const std::vector<Strings> expected = {{"1", "6", "", ""},    {"2", "5", "", ""},
                                         {"3", "4", "", ""},    {"4", "", "3", "0.25"},
                                         {"5", "", "2", "0.4"}, {"6", "", "1", "1"}};
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    for (size_t column = 0; column < 3; ++column) {
      const Strings want = expected[i][column].empty() ? Strings{} : Strings{expected[i][column]};
      EXPECT_EQ(rows[i][column], want) << column;
    }
    if (expected[i][3].empty()) {
      EXPECT_EQ(rows[i][3], Strings{});
    } else {
      ASSERT_EQ(rows[i][3].size(), 1u);
      EXPECT_NEAR(std::stod(rows[i][3][0]), std::stod(expected[i][3]), 1e-6);
    }
  }
}

// The display filters the README shows, on a request and its answer in one segment each.
TEST_F(DissectorTest, DisplayFilters) {
  const std::string path = dir_.Write(
      "filters.pcap",
      PcapOf({{true, SmallFrame(1)}, {false, SmallFrame(1, true)}, {true, SmallFrame(2)}}));
  const std::vector<std::pair<std::string, Strings>> cases = {
      {"ovnet.code == 25", {"1", "3"}},
      {"ovnet.type == \"A\"", {"2"}},
      {"ovnet.field.name == \"NOME\"", {"1", "2", "3"}},
      {"ovnet.attribute.value == \"S2\"", {"3"}},
      {"ovnet.sequence == 1 && ovnet.context == 3", {"1", "2"}},
      {"ovnet.response_in", {"1"}},
      {"ovnet.time >= 0", {"2"}},
      {"ovnet.malformed || ovnet.bad_header", {}},
  };
  for (const auto& [filter, frames] : cases) {
    Strings got;
    for (const auto& row : TsharkFields(path, {"frame.number"}, {}, filter))
      got.push_back(row[0][0]);
    EXPECT_EQ(got, frames) << filter;
  }
}

// Frames on a port other than 5345: found by the heuristic on the header's shape, or on
// the port set in the preferences; neither, nothing. The rest of the stream follows,
// segments cut included.
TEST_F(DissectorTest, PortPreferenceAndHeuristic) {
  const std::string a = SmallFrame(11), b = SmallFrame(12);
  struct Case {
    Strings options;
    size_t frames;
  };
  for (const Case& c : std::vector<Case>{
           {{}, 2},
           {{"-o", "ovnet.heuristic:FALSE"}, 0},
           {{"-o", "ovnet.heuristic:FALSE", "-o", "ovnet.port:6123"}, 2},
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    const testing::Rows rows = Dissect({{true, a}, {true, b.substr(0, 20)}, {true, b.substr(20)}},
                                       {"frame.number", "ovnet.sequence"}, 6123, c.options);
    ASSERT_EQ(rows.size(), c.frames);
    if (c.frames == 0) continue;
    EXPECT_EQ(rows[1][0], Strings{"3"});
    EXPECT_EQ(rows[1][1], Strings{"12"});
  }
}

}  // namespace
}  // namespace ovnet
