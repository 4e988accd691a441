#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/LargestAllocation.h"
#include "support/LinkHttpSupport.h"
#include "support/SimProcess.h"
#include "support/TestSupport.h"
#include "utuFrame.h"
#include "utuHttpDetailClient.h"
#include "utuLinkHTTP.h"

namespace ovnet {
namespace {

using testing::SimProcess;
using testing::TempDir;

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr char kInvalid[] = "HTTP Stream: Mensagem Inv\xE1lida.";

// The frame header of an answer declaring total, as text for a scenario's Raw attribute.
std::string FrameHeaderText(const std::string& total) {
  std::string header = "@!A " + std::string(10 - total.size(), ' ') + total;
  // Sequence blank, Code 7, Context and Extra blank.
  header += std::string(10, ' ') + "    7" + std::string(20, ' ');
  return header;
}

std::unique_ptr<utLinkHTTP> OpenLink(const std::string& connection) {
  auto link = std::make_unique<utLinkHTTP>();
  link->Open(connection);
  return link;
}

std::string Tunnel(int port, const std::string& extra = {}) {
  return "HTTPTunnelURL=http://127.0.0.1:" + std::to_string(port) +
         "/tunnel;ServerName=app1;PortNumber=5345" + extra;
}

std::unique_ptr<mxRequestMessage> Request(int32_t code = 25) {
  auto request = mxRequestMessage::Create(code, 0, 0);
  request->Root().AddField("NOME").SetAsText("Ana");
  return request;
}

// Expect the error answer of the request with that text.
void ExpectErrorAnswer(const mxMessage* answer, const mxMessage& request, const std::string& text) {
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(typeid(*answer), typeid(mxAnswerMessage));
  EXPECT_EQ(answer->Code, 1);
  EXPECT_EQ(answer->Sequence, request.Sequence);
  EXPECT_EQ(answer->Context, request.Extra);
  const utField* message = answer->Root().FindField("MESSAGE");
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->AsText(), text);
  const utField* code = answer->Root().FindField("CODE");
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->AsText(), "18");
}

void ExpectEcho(const mxMessage* answer, const mxMessage& request) {
  ASSERT_NE(answer, nullptr);
  const utField* error = answer->Root().FindField("MESSAGE");
  EXPECT_EQ(answer->Code, 0) << (error != nullptr ? error->AsText() : std::string());
  EXPECT_EQ(answer->Sequence, request.Sequence);
  const utField* echo = answer->Root().FindField("Retorno");
  ASSERT_NE(echo, nullptr);
  EXPECT_EQ(echo->Field("NOME").AsText(), "Ana");
}

// The connection numbers of the front's "http" lines, in order.
std::vector<std::string> Connections(const SimProcess& sim) {
  std::vector<std::string> result;
  std::istringstream in(sim.Log());
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("http peer=", 0) != 0) continue;
    size_t conn = line.find(" conn=");
    result.push_back(line.substr(conn + 6, line.find(' ', conn + 1) - conn - 6));
  }
  return result;
}

// A port on which nothing listens.
int ClosedPort() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

TEST(LinkHttpOpen, KeysAndMessages) {
  // Expected fields: URL|SystemCode|ServerName|PortNumber|Timeout|ProxyHost|ProxyPort|
  // ProxyUser|ProxyPass|TunnelUserName|TunnelPassword|ProtocolVersion, or the error.
  struct Case {
    std::string connection;
    std::string expected;
  } cases[] = {
      {"ServerName=a;PortNumber=1", "error:HTTP tunnel URL not specified."},
      {"HTTPTunnelURL=http://h/t", "error:Server name not specified."},
      {"HTTPTunnelURL=http://h/t;ServerName=a", "error:Port number not specified."},
      {"HTTPTunnelURL=http://h/t;SystemCode=48", "http://h/t|48|||-1|||||||1.0"},
      {"HTTPTunnelURL=;ServerName=;PortNumber=", "||||-1|||||||1.0"},
      {"httptunnelurl=u;servername=a;portnumber=1;timeout=15000", "u||a|1|15000|||||||1.0"},
      {"HTTPTunnelURL=u;ServerName=a;PortNumber=1;TimeOut=abc", "u||a|1|-1|||||||1.0"},
      {"HTTPTunnelURL=u;ServerName=a;PortNumber=1;HTTPTunnelProxyHost=p",
       "error:HTTP tunnel proxy port number not specified."},
      {"HTTPTunnelURL=u;ServerName=a;PortNumber=1;HTTPTunnelProxyHost=",
       "error:HTTP tunnel proxy port number not specified."},
      {"HTTPTunnelURL=u;ServerName=a;PortNumber=1;HTTPTunnelProxyHost=;HTTPTunnelProxyPort=8",
       "u||a|1|-1||8|||||1.0"},
      {"HTTPTunnelURL=u;ServerName=a;PortNumber=1;HTTPTunnelProxyPort=8;HTTPTunnelProxyUser=x;"
       "HTTPTunnelPassword=pw;HTTPTunnelProtocolVersion=1.1",
       "u||a|1|-1|||||||1.1"},
      {"HTTPTunnelURL=u;ServerName=a;PortNumber=1;HTTPTunnelProxyHost=p;HTTPTunnelProxyPort=8;"
       "HTTPTunnelProxyUser=x;HTTPTunnelProxyPass=y;HTTPTunnelUserName=n;HTTPTunnelPassword=pw",
       "u||a|1|-1|p|8|x|y|n|pw|1.0"},
      {"HTTPTunnelURL=u;SystemCode=48;ServerName=a;HTTPTunnelProtocolVersion=",
       "u|48|a||-1|||||||1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connection);
    utLinkHTTP link;
    if (c.expected.rfind("error:", 0) == 0) {
      EXPECT_THROW_MSG(link.Open(c.connection), std::runtime_error, c.expected.substr(6));
      continue;
    }
    link.Open(c.connection);
    std::string fields = link.TunnelURL + "|" + link.SystemCode + "|" + link.ServerName + "|" +
                         link.PortNumber + "|" + std::to_string(link.Timeout) + "|" +
                         link.ProxyHost + "|" + link.ProxyPort + "|" + link.ProxyUser + "|" +
                         link.ProxyPass + "|" + link.TunnelUserName + "|" + link.TunnelPassword +
                         "|" + link.ProtocolVersion;
    EXPECT_EQ(fields, c.expected);
  }
}

TEST(LinkHttpOpen, ClientOnly) {
  utLinkHTTP link;
  EXPECT_EQ(link.GetProviderName(), "http");
  EXPECT_EQ(link.GetPeerAddress(), "");
  EXPECT_TRUE(link.IsReady());
  EXPECT_THROW_MSG(link.Listen(), std::runtime_error, "Server mode not supported.");
  EXPECT_THROW_MSG(link.Accept(), std::runtime_error, "Server mode not supported.");
  EXPECT_THROW_MSG(link.GetServerTag(), std::runtime_error, "Server mode not supported.");
  EXPECT_THROW_MSG(utLinkHTTP::CreateServer(0), std::runtime_error, "Server mode not supported.");
  EXPECT_THROW_MSG(utLinkHTTP::CreateServer("127.0.0.1", 0), std::runtime_error,
                   "Server mode not supported.");
  link.Close();
}

// A control character in a value that reaches the request head (as a line of its own, after
// a CR LF) is refused, naming the key; blanks and bytes from 0x80 up are kept.
TEST(LinkHttpOpen, ControlCharactersRefused) {
  const std::string keys[] = {"HTTPTunnelURL",
                              "SystemCode",
                              "ServerName",
                              "PortNumber",
                              "HTTPTunnelProxyHost",
                              "HTTPTunnelProxyPort",
                              "HTTPTunnelProxyUser",
                              "HTTPTunnelProxyPass",
                              "HTTPTunnelUserName",
                              "HTTPTunnelPassword",
                              "HTTPTunnelProtocolVersion"};
  auto connection = [&](const std::string& bad, const std::string& value) {
    std::string text;
    for (const std::string& key : keys) text += key + "=" + (key == bad ? value : "v") + ";";
    return text;
  };
  for (const std::string& key : keys) {
    for (const std::string& value :
         std::vector<std::string>{"a\r\nX-Injected: 1", "a\x7F", "a\tb", std::string("a\0b", 3)}) {
      SCOPED_TRACE(key + " " + value);
      utLinkHTTP link;
      EXPECT_THROW_MSG(link.Open(connection(key, value)), std::runtime_error,
                       "Invalid character in connection parameter " + key + ".");
    }
  }
  utLinkHTTP link;
  link.Open(connection("ServerName", "Jos\xE9 da Silva") + "TimeOut=\t15000");
  EXPECT_EQ(link.ServerName, "Jos\xE9 da Silva");
}

// The URL goes into the request line as written: a blank, a byte from 0x7F up, one of
// "<>\^`{|} or a "%" without two hex digits after it is refused at Open.
TEST(LinkHttpOpen, UrlCharactersRefused) {
  const std::string refused[] = {
      "http://h/t x", "http://h/t\x7F", "http://h/\xC3\xA9", "http://h/\"",
      "http://h/<",   "http://h/>",     "http://h/\\",       "http://h/^",
      "http://h/`",   "http://h/{",     "http://h/|",        "http://h/}",
      "http://h/%",   "http://h/%4",    "http://h/%4G",      "http://h/%G4/t"};
  for (const std::string& url : refused) {
    SCOPED_TRACE(url);
    utLinkHTTP link;
    EXPECT_THROW_MSG(link.Open("HTTPTunnelURL=" + url + ";SystemCode=1"), std::runtime_error,
                     "Invalid character in connection parameter HTTPTunnelURL.");
  }
  for (const std::string url : {"http://u:p%40ss@h:8080/a/b?c=d&e=%7E#f", "https://[::1]/t%2Fx"}) {
    SCOPED_TRACE(url);
    utLinkHTTP link;
    link.Open("HTTPTunnelURL=" + url + ";SystemCode=1");
    EXPECT_EQ(link.TunnelURL, url);
  }
}

TEST(LinkHttpReason, DecodeTable) {
  struct Case {
    std::string in;
    std::string out;  // or "error:" and the message
  } cases[] = {
      {"Erro+interno", "Erro interno"},
      {"100%%+certo", "100% certo"},
      {"%41%62%e3o", "Ab\xE3o"},
      {"a%0D%0AX-Injected:+1", "a  X-Injected: 1"},
      {"x%7Fy\tz%00", "x y z "},
      {"", ""},
      {"%G1x", "error:Invalid URL encoded character (%G1) at position 1"},
      {"ab%4Z", "error:Invalid URL encoded character (%4Z) at position 3"},
      {"ab%4", "error:Error decoding URL style (%XX) encoded string at position 3"},
      {"abc%", "error:Error decoding URL style (%XX) encoded string at position 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    if (c.out.rfind("error:", 0) == 0) {
      EXPECT_THROW_MSG(detail::DecodeURL(c.in), std::runtime_error, c.out.substr(6));
    } else {
      EXPECT_EQ(detail::DecodeURL(c.in), c.out);
    }
  }
}

TEST(LinkHttpCookies, SetCookieRules) {
  detail::utHttpCookieJar cookies;
  const std::pair<std::string, std::string> steps[] = {
      {"sid=1; Path=/; HttpOnly", "sid=1"},
      {"lang=pt", "sid=1; lang=pt"},
      {"sid=2; Max-Age=300", "sid=2; lang=pt"},
      {"lang=; Path=/", "sid=2"},
      {"sid=3; max-age=0", ""},
      {"broken", ""},
      {"a=1", "a=1"},
      {"b=2", "a=1; b=2"},
      {"a=3; Max-Age=-1", "b=2"},
      {"a=4", "b=2; a=4"},
      // name=value of 4,096 bytes is kept, of 4,097 ignored (not cut, nor replacing).
      {"c=" + std::string(4094, 'x'), "b=2; a=4; c=" + std::string(4094, 'x')},
      {"a=" + std::string(4095, 'y'), "b=2; a=4; c=" + std::string(4094, 'x')},
  };
  for (const auto& [header, expected] : steps) {
    SCOPED_TRACE(header.substr(0, 40));
    cookies.Apply(header);
    EXPECT_EQ(cookies.HeaderValue(), expected);
  }
}

// At most 50 cookies: a new name beyond them drops the one set least recently; the header
// keeps the order in which names were first set.
TEST(LinkHttpCookies, AtMostFiftyLeastRecentlySetDropped) {
  detail::utHttpCookieJar cookies;
  std::vector<std::string> expected;
  for (int i = 0; i < 50; ++i) cookies.Apply("c" + std::to_string(i) + "=" + std::to_string(i));
  cookies.Apply("c0=again");  // c0 is now the most recently set, c1 the least
  cookies.Apply("n1=x");
  cookies.Apply("n2=x");
  expected.push_back("c0=again");
  for (int i = 3; i < 50; ++i)
    expected.push_back("c" + std::to_string(i) + "=" + std::to_string(i));
  expected.push_back("n1=x");
  expected.push_back("n2=x");
  std::string header;
  for (const std::string& pair : expected) header += (header.empty() ? "" : "; ") + pair;
  EXPECT_EQ(cookies.HeaderValue(), header);
  EXPECT_EQ(cookies.Count(), 50u);

  // A flood of distinct names keeps the last 50.
  for (int i = 0; i < 20000; ++i) cookies.Apply("f" + std::to_string(i) + "=v");
  EXPECT_EQ(cookies.Count(), 50u);
  EXPECT_EQ(cookies.HeaderValue().rfind("f19950=v; ", 0), 0u);
}

// The same response split at every offset gives the same result.
TEST(LinkHttpReader, SplitAtEveryOffset) {
  const std::string frame = FrameHeaderText("52") + "abc";
  struct Case {
    std::string response;
    int status;
    std::string body;
    bool keepAlive;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 52\r\n\r\n" + frame, 200, frame, true},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "a\r\n" +
           frame.substr(0, 10) + "\r\n2a\r\n" + frame.substr(10) + "\r\n0\r\n\r\n",
       200, frame, true},
      {"HTTP/1.0 500 Erro+interno\r\nContent-Length: 0\r\n\r\n", 500, "", false},
      // No reason phrase, nor the blank before it.
      {"HTTP/1.1 200\r\nContent-Length: 52\r\n\r\n" + frame, 200, frame, true},
      {"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", 204, "", false},
  };
  for (const Case& c : cases) {
    for (size_t split = 0; split <= c.response.size(); ++split) {
      SCOPED_TRACE(c.response + " split at " + std::to_string(split));
      detail::utHttpResponseReader reader;
      std::string pending = c.response.substr(0, split);
      pending.erase(0, reader.Put(pending));
      pending += c.response.substr(split);
      EXPECT_EQ(reader.Put(pending), pending.size());
      ASSERT_TRUE(reader.Done());
      EXPECT_EQ(reader.Status, c.status);
      EXPECT_EQ(reader.Body, c.body);
      EXPECT_EQ(reader.KeepAlive, c.keepAlive);
    }
  }
}

// Responses fed as the client feeds them (16 KiB reads, unparsed bytes kept for the next
// read): what the reader answers, and that it never makes the client keep much more than
// its limit of 64 KiB while a head, a chunk header or a trailer is incomplete.
TEST(LinkHttpReader, MalformedAndUnboundedParts) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string flood(1 << 20, 'a');
  struct Case {
    std::string response;
    std::string outcome;  // the error, or "200 " and the body
  } cases[] = {
      {"HTTP/1.1 2x0 OK\r\n\r\n", "Malformed HTTP response: bad status"},
      {"HTTP/1.1 20 OK\r\n\r\n", "Malformed HTTP response: bad status"},
      {"HTTP/1.1 200 OK\r\nX-Big: " + flood, "Malformed HTTP response: header limit exceeded"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab",
       "Malformed HTTP response: partial message"},
      {chunked + "1;" + flood, "Malformed HTTP response: chunk header too long"},
      {chunked + "1\r\nx\r\n2;" + flood, "Malformed HTTP response: chunk header too long"},
      {chunked + "0;" + flood, "Malformed HTTP response: chunk header too long"},
      {chunked + "1\r\nx\r\n0\r\nX-Trailer: " + flood, "Malformed HTTP response: trailer too long"},
      {chunked + "1;" + std::string(60000, 'e') + "\r\nx\r\n0\r\nX-T: " + std::string(60000, 't') +
           "\r\n\r\n",
       "200 x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.response.substr(0, 80));
    detail::utHttpResponseReader reader;
    std::string pending;
    size_t largest = 0;
    std::string outcome;
    try {
      for (size_t at = 0; at < c.response.size() && !reader.Done(); at += 16 * 1024) {
        pending += c.response.substr(at, 16 * 1024);
        largest = std::max(largest, pending.size());
        pending.erase(0, reader.Put(pending));
      }
      if (!reader.Done()) reader.PutEof();
      outcome = std::to_string(reader.Status) + " " + reader.Body;
    } catch (const std::runtime_error& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_LE(largest, 64u * 1024 + 16 * 1024);
  }
}

// A tunnel front with a scenario and a record directory.
class LinkHttpSim : public ::testing::Test {
 protected:
  void Start(const std::string& scenario = {}) {
    std::vector<std::string> args{"--http-port", "0", "--http-record", records_.Path()};
    if (!scenario.empty()) {
      std::string file = records_.Path() + "/scenario.xml";
      std::ofstream(file) << scenario;
      args.push_back("--scenario");
      args.push_back(file);
    }
    sim_ = std::make_unique<SimProcess>(args);
  }
  std::string Recorded(int n) const {
    return testing::detail::ReadWholeFile(records_.Path() + "/request-" + std::to_string(n) +
                                          ".bin");
  }
  int Port() const { return sim_->HttpPort(); }

  TempDir records_;
  std::unique_ptr<SimProcess> sim_;
};

TEST_F(LinkHttpSim, RequestBytes) {
  Start();
  auto link = OpenLink("HTTPTunnelURL=http://ana:s%20e@127.0.0.1:" + std::to_string(Port()) +
                       "/tunnel?x=1#f;SystemCode=48;ServerName=app1;PortNumber=5345;"
                       "HTTPTunnelUserName=other;HTTPTunnelPassword=pw;"
                       "HTTPTunnelProtocolVersion=1.1");
  auto request = Request();
  auto answer = link->Execute(*request);
  ExpectEcho(answer.get(), *request);
  const std::string frame = WriteFrame(*request);
  EXPECT_EQ(Recorded(1),
            "POST /tunnel?x=1 HTTP/1.1\r\n"
            "Host: 127.0.0.1:" +
                std::to_string(Port()) +
                "\r\n"
                "Authorization: Basic YW5hOnMgZQ==\r\n"
                "Keep-Alive: 300\r\n"
                "Connection: keep-alive\r\n"
                "User-Agent: Mozilla/4.0 (compatible; Orvane Saguarel)\r\n"
                "Content-Type: Application/octet-stream\r\n"
                "Content-Length: " +
                std::to_string(frame.size()) +
                "\r\n"
                "ovSystemCode: 48\r\n"
                "ovServer: app1\r\n"
                "ovPort: 5345\r\n"
                "\r\n" +
                frame);
}

TEST_F(LinkHttpSim, KeepAliveByVersion) {
  Start();
  for (const char* version : {"1.1", "1.0"}) {
    SCOPED_TRACE(version);
    const size_t before = Connections(*sim_).size();
    auto link = OpenLink(Tunnel(Port(), std::string(";HTTPTunnelProtocolVersion=") + version));
    for (int i = 0; i < 3; ++i) {
      auto request = Request();
      ExpectEcho(link->Execute(*request).get(), *request);
      link->Close();  // leaves the pooled connection open
    }
    std::vector<std::string> conns = Connections(*sim_);
    std::set<std::string> distinct(conns.begin() + static_cast<long>(before), conns.end());
    EXPECT_EQ(distinct.size(), std::string(version) == "1.1" ? 1u : 3u);
    EXPECT_EQ(link->GetClientCount(), 1);
  }
  EXPECT_NE(Recorded(4).find(" HTTP/1.0\r\n"), std::string::npos);
}

TEST_F(LinkHttpSim, CookiesComeBackReplaced) {
  Start(R"(<Scenario><Http Cookie="sid"/></Scenario>)");
  auto link = OpenLink(Tunnel(Port(), ";HTTPTunnelProtocolVersion=1.1"));
  for (int i = 0; i < 3; ++i) {
    auto request = Request();
    ExpectEcho(link->Execute(*request).get(), *request);
  }
  EXPECT_EQ(Recorded(1).find("Cookie:"), std::string::npos);
  EXPECT_NE(Recorded(2).find("\r\nCookie: sid=1\r\n"), std::string::npos);
  EXPECT_NE(Recorded(3).find("\r\nCookie: sid=2\r\n"), std::string::npos);
}

TEST_F(LinkHttpSim, BasicAuthentication) {
  Start(R"(<Scenario><Http User="u" Password="p"/></Scenario>)");
  auto request = Request();
  auto granted = OpenLink(Tunnel(Port(), ";HTTPTunnelUserName=u;HTTPTunnelPassword=p"));
  ExpectEcho(granted->Execute(*request).get(), *request);
  EXPECT_NE(Recorded(1).find("\r\nAuthorization: Basic dTpw\r\n"), std::string::npos);
  auto refused = OpenLink(Tunnel(Port()));
  ExpectErrorAnswer(refused->Execute(*request).get(), *request, "Unauthorized");
}

TEST_F(LinkHttpSim, IdleConnectionClosedByServerIsReplaced) {
  Start(R"(<Scenario><Http Idle="50"/></Scenario>)");
  auto link = OpenLink(Tunnel(Port(), ";HTTPTunnelProtocolVersion=1.1"));
  auto request = Request();
  ExpectEcho(link->Execute(*request).get(), *request);
  testing::WaitFor([&] { return sim_->Log().find(": idle") != std::string::npos; });
  ExpectEcho(link->Execute(*request).get(), *request);
  std::vector<std::string> conns = Connections(*sim_);
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_NE(conns[0], conns[1]);
  EXPECT_EQ(link->GetClientCount(), 1);
}

TEST_F(LinkHttpSim, ErrorAnswers) {
  const std::string huge = "HTTP/1.1 200 OK\\r\\nContent-Length: 4000000000\\r\\n\\r\\n" +
                           FrameHeaderText("2000000000") + "0123456789";
  const std::string endless = "HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n";
  Start(R"(<Scenario><Http>
    <Respond Code="30" Status="500" Reason="Erro+interno"/>
    <Respond Code="31" Raw="HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n@!A       100"/>
    <Respond Code="32" Raw="HTTP/1.1 200 OK\r\nContent-Length: 49\r\n\r\n)" +
        FrameHeaderText("49").replace(0, 2, "#!") + R"("/>
    <Respond Code="33" Status="502" Reason="x%G1"/>
    <Respond Code="34" Status="404" Reason="ab%4"/>
    <Respond Code="35" Raw=")" +
        huge + R"("/>
    <Respond Code="36" Raw=")" +
        endless + R"(" Flood="64" FloodChunked="1"/>
    <Respond Code="37" Raw="SSH-2.0-OpenSSH\r\n\r\n"/>
    <Respond Code="38" Raw="HTTP/1.1 200 OK\r\nX-Big: " Flood="2"/>
    <Respond Code="42" Raw=""/>
    <Respond Code="39" Raw="HTTP/1.1 200 OK\r\nContent-Length: 52\r\n\r\n)" +
        FrameHeaderText("60") + R"(abc"/>
  </Http></Scenario>)");
  struct Case {
    int32_t code;
    std::string text;
  } cases[] = {
      {30, "Erro interno"},
      {31, "Stream read error"},
      {32, kInvalid},
      {33, "Invalid URL encoded character (%G1) at position 2"},
      {34, "Error decoding URL style (%XX) encoded string at position 3"},
      {35, "Malformed HTTP response: partial message"},
      // Judged by its first 49 bytes, which are no frame header: the flood is not read.
      {36, kInvalid},
      {37, "Malformed HTTP response: bad version"},
      {38, "Malformed HTTP response: header limit exceeded"},
      {39, "Stream read error"},
      {42, "Connection closed by the server"},
  };
  // Only the format's own bound on frames, so that the huge one is read as far as it goes.
  auto link =
      OpenLink(Tunnel(Port(), ";HTTPTunnelProtocolVersion=1.1;TimeOut=3000;MaxFrameSize=0"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto request = Request(c.code);
    gLargestAllocation = 0;
    gTrackAllocations = true;
    link->Send(*request);
    std::unique_ptr<mxMessage> answer;
    link->Receive(answer);
    gTrackAllocations = false;
    ExpectErrorAnswer(answer.get(), *request, c.text);
    // Only what arrived is kept: far below the declared lengths and the 4 MiB of filler.
    EXPECT_LT(gLargestAllocation.load(), 1u << 20);
  }
  // The client whose reads failed is back in the pool, and works.
  auto request = Request();
  ExpectEcho(link->Execute(*request).get(), *request);
  EXPECT_EQ(link->GetClientCount(), 1);
}

TEST_F(LinkHttpSim, EmptyFrameChunkedContinueAndClose) {
  Start(R"(<Scenario><Http>
    <Respond Code="40" Raw="HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 49\r\n\r\n)" +
        FrameHeaderText("49") + R"("/>
    <Respond Code="41" Chunked="1" Continue="1" Close="1"/>
  </Http></Scenario>)");
  auto link = OpenLink(Tunnel(Port(), ";HTTPTunnelProtocolVersion=1.1"));
  auto empty = Request(40);
  std::unique_ptr<mxMessage> answer;
  link->Send(*empty);
  EXPECT_EQ(link->Receive(answer), 49);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->Code, 7);
  EXPECT_EQ(answer->Root().Children().begin(), answer->Root().Children().end());

  for (int i = 0; i < 2; ++i) {
    auto request = Request(41);
    ExpectEcho(link->Execute(*request).get(), *request);
  }
  std::vector<std::string> conns = Connections(*sim_);
  ASSERT_EQ(conns.size(), 3u);
  EXPECT_NE(conns[1], conns[2]);
}

TEST_F(LinkHttpSim, AnswersInRequestOrder) {
  Start();
  auto link = OpenLink(Tunnel(Port(), ";HTTPTunnelProtocolVersion=1.1"));
  auto first = Request();
  auto second = Request();
  link->Send(*first);
  link->Send(*second);
  EXPECT_EQ(link->GetClientCount(), 2);
  std::unique_ptr<mxMessage> a, b;
  link->Receive(a);
  link->Receive(b);
  ExpectEcho(a.get(), *first);
  ExpectEcho(b.get(), *second);
}

// A sent request waits for its Receive; an Execute in between still gets its own answer.
TEST_F(LinkHttpSim, ExecuteBetweenSendAndReceiveGetsItsOwnAnswer) {
  Start();
  auto link = OpenLink(Tunnel(Port(), ";HTTPTunnelProtocolVersion=1.1"));
  auto a = Request();
  auto b = Request();
  link->Send(*a);
  std::unique_ptr<mxMessage> answerB;
  std::thread other([&] { answerB = link->Execute(*b); });
  other.join();
  ExpectEcho(answerB.get(), *b);
  std::unique_ptr<mxMessage> answerA;
  link->Receive(answerA);
  ExpectEcho(answerA.get(), *a);
  EXPECT_EQ(link->GetIdleCount(), link->GetClientCount());
}

TEST_F(LinkHttpSim, PoolGrowsToLargestInFlightAndIsReused) {
  Start();
  auto link = OpenLink(Tunnel(Port(), ";HTTPTunnelProtocolVersion=1.1"));
  for (int round = 0; round < 2; ++round) {
    std::vector<std::unique_ptr<mxRequestMessage>> requests;
    for (int i = 0; i < 3; ++i) {
      requests.push_back(Request());
      link->Send(*requests.back());
    }
    for (auto& request : requests) {
      std::unique_ptr<mxMessage> answer;
      link->Receive(answer);
      ExpectEcho(answer.get(), *request);
    }
    EXPECT_EQ(link->GetClientCount(), 3);
    EXPECT_EQ(link->GetIdleCount(), 3);
  }
  std::vector<std::string> conns = Connections(*sim_);
  EXPECT_EQ(std::set<std::string>(conns.begin(), conns.end()).size(), 3u);
}

TEST_F(LinkHttpSim, EightThreads) {
  Start();
  auto link = OpenLink(Tunnel(Port(), ";HTTPTunnelProtocolVersion=1.1"));
  constexpr int kThreads = 8;
  constexpr int kPairs = 25;
  std::mutex lock;
  std::multiset<int32_t> sent, answered;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPairs; ++i) {
        auto request = Request();
        {
          std::lock_guard guard(lock);
          sent.insert(request->Sequence);
        }
        // Each Execute gets the answer to its own request.
        auto answer = link->Execute(*request);
        if (!answer || answer->Code != 0 || answer->Sequence != request->Sequence) ++failures;
        std::lock_guard guard(lock);
        if (answer) answered.insert(answer->Sequence);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(answered, sent);
  EXPECT_EQ(sim_->Exchanges().size(), size_t{kThreads * kPairs});
  EXPECT_GE(link->GetClientCount(), 1);
  EXPECT_LE(link->GetClientCount(), kThreads);
  EXPECT_EQ(link->GetIdleCount(), link->GetClientCount());
}

TEST(LinkHttpFailure, SendFailureDiscardsTheClient) {
  const std::string unknown = "HTTPTunnelURL=http://no-such-host.invalid/t;SystemCode=1";
  struct Case {
    std::string connection;
    std::string message;
  } cases[] = {
      {Tunnel(ClosedPort()), "Connection refused"},
      {Tunnel(ClosedPort(), ";TimeOut=5000"), "Connection refused"},
      {unknown, "Host not found"},
      // With a time limit the name is looked up on a thread of its own.
      {unknown + ";TimeOut=5000", "Host not found"},
      {"HTTPTunnelURL=ftp://127.0.0.1/t;SystemCode=1", "Unsupported protocol \"ftp\" in the URL."},
  };
  auto request = Request();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connection);
    auto link = OpenLink(c.connection);
    EXPECT_THROW_MSG(link->Send(*request), std::runtime_error, c.message);
    // Nothing is pending: the link can go at once.
    EXPECT_EQ(link->GetClientCount(), 0);
  }
}

// A server that streams a chunk header or a trailer without end gets an error answer, and
// the client keeps little of it.
TEST(LinkHttpFailure, EndlessChunkHeaderOrTrailer) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string start;
    std::string text;
  } cases[] = {
      {chunked + "1;", "Malformed HTTP response: chunk header too long"},
      {chunked + "1\r\nx\r\n0\r\nX-Trailer: ", "Malformed HTTP response: trailer too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testing::ScriptedHttpServer server([&](const std::string&, int) {
      testing::ScriptedReply reply{{c.start}};
      reply.Flood = 8 << 20;
      return reply;
    });
    auto link = OpenLink(Tunnel(server.Port(), ";HTTPTunnelProtocolVersion=1.1;TimeOut=5000"));
    auto request = Request();
    gLargestAllocation = 0;
    gTrackAllocations = true;
    auto answer = link->Execute(*request);
    gTrackAllocations = false;
    ExpectErrorAnswer(answer.get(), *request, c.text);
    EXPECT_LT(gLargestAllocation.load(), 1u << 20);
  }
}

TEST(LinkHttpFailure, TimeoutEndsSilentServerWait) {
  // A listening socket that never accepts: the connection completes in the backlog, the
  // request is written, and the answer never comes.
  asio::io_context io;
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto link = OpenLink(Tunnel(silent.local_endpoint().port(), ";TimeOut=200"));
  auto request = Request();
  ExpectErrorAnswer(link->Execute(*request).get(), *request, "Connection timed out");
  EXPECT_EQ(link->GetClientCount(), 1);

  // The TLS handshake waits the same way, and ends Send.
  auto tls =
      OpenLink("HTTPTunnelURL=https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) +
               "/t;SystemCode=1;TimeOut=200");
  EXPECT_THROW_MSG(tls->Send(*request), std::runtime_error, "Connection timed out");
  EXPECT_EQ(tls->GetClientCount(), 0);
}

TEST_F(LinkHttpSim, FrameThatIsNotARequestExpectsNoReceive) {
  Start();
  auto link = OpenLink(Tunnel(Port(), ";HTTPTunnelProtocolVersion=1.1"));
  auto answer = mxAnswerMessage::Create(0, 0, 0);
  EXPECT_EQ(link->Send(*answer), static_cast<int32_t>(WriteFrame(*answer).size()));
  // Its response was read and dropped: the client is idle, nothing is pending, and the
  // link can go without a Receive.
  EXPECT_EQ(link->GetClientCount(), 1);
  EXPECT_EQ(link->GetIdleCount(), 1);
  EXPECT_EQ(sim_->Exchanges().size(), 1u);
}

}  // namespace
}  // namespace ovnet
