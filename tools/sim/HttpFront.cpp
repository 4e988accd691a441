#include "HttpFront.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <chrono>
#include <fstream>
#include <stdexcept>

#include "SimListener.h"
#include "acuPlatform.h"
#include "acuStrings.h"
#include "acuText.h"
#include "utuFrame.h"

namespace ovnet {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::awaitable;
using asio::use_awaitable;
using sim::Connection;
using sim::error_code;
using sim::tcp;

constexpr size_t kFloodBlock = 64 * 1024;
constexpr uint64_t kRequestBodyLimit = 64u * 1024 * 1024;

[[noreturn]] void HttpScenarioError(const std::string& what) {
  throw std::runtime_error("Scenario: " + what);
}

int32_t Number(const utAttribute& attribute, const std::string& element) {
  std::optional<int32_t> value = TryStrToInt(attribute.AsText());
  if (!value) {
    HttpScenarioError("attribute " + attribute.Name() + " of <" + element +
                      "> is not an integer: '" + attribute.AsText() + "'.");
  }
  return *value;
}

SimHttpRule ParseRespond(const utField& element) {
  if (element.Name() != "Respond")
    HttpScenarioError("unknown element <" + element.Name() + "> in <Http>.");
  SimHttpRule rule;
  for (const utAttribute& a : element.AttributeList()) {
    const std::string& name = a.Name();
    if (name == "Code") {
      rule.Code = Number(a, "Respond");
    } else if (name == "Signal") {
      rule.Signal = a.AsText();
    } else if (name == "Status") {
      rule.Status = Number(a, "Respond");
    } else if (name == "Reason") {
      rule.Reason = a.AsText();
    } else if (name == "Close") {
      rule.Close = Number(a, "Respond") != 0;
    } else if (name == "Chunked") {
      rule.Chunked = Number(a, "Respond") != 0;
    } else if (name == "Continue") {
      rule.Continue = Number(a, "Respond") != 0;
    } else if (name == "Raw") {
      rule.Raw = DecodeRawEscapes(a.AsText());
    } else if (name == "Flood") {
      rule.Flood = Number(a, "Respond");
    } else if (name == "FloodChunked") {
      rule.FloodChunked = Number(a, "Respond") != 0;
    } else {
      HttpScenarioError("unknown attribute " + name + " of <Respond>.");
    }
  }
  return rule;
}

std::string BasicCredentials(const std::string& user, const std::string& password) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string in = user + ":" + password;
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    if (i + 2 < in.size()) v |= uint8_t(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
  }
  return "Basic " + out;
}

}  // namespace

std::string DecodeRawEscapes(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    char c = text[++i];
    if (c == 'r') {
      out += '\r';
    } else if (c == 'n') {
      out += '\n';
    } else if (c == 't') {
      out += '\t';
    } else if (c == 'x' && i + 2 < text.size() && std::isxdigit(uint8_t(text[i + 1])) &&
               std::isxdigit(uint8_t(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

SimHttpScenario SimHttpScenario::FromXML(std::string_view xml) {
  utField document;
  document.LoadXML(xml, true);
  SimHttpScenario scenario;
  for (const utField& element : document.Children()) {
    if (element.Name() != "Http") continue;
    for (const utAttribute& a : element.AttributeList()) {
      const std::string& name = a.Name();
      if (name == "User") {
        scenario.User = a.AsText();
      } else if (name == "Password") {
        scenario.Password = a.AsText();
      } else if (name == "Cookie") {
        scenario.Cookie = a.AsText();
      } else if (name == "Idle") {
        scenario.IdleMs = Number(a, "Http");
      } else {
        HttpScenarioError("unknown attribute " + name + " of <Http>.");
      }
    }
    for (const utField& child : element.Children()) scenario.Rules.push_back(ParseRespond(child));
  }
  return scenario;
}

SimHttpScenario SimHttpScenario::FromFile(const std::string& path) {
  return FromXML(DecodeUserFile(ReadFileBytes(path)));
}

const SimHttpRule* SimHttpScenario::Find(const mxMessage& request) const {
  const utAttribute* signal = request.Root().FindAttribute("SignalName");
  for (const SimHttpRule& rule : Rules) {
    if (rule.Code && *rule.Code != request.Code) continue;
    if (rule.Signal && (signal == nullptr || signal->AsText() != *rule.Signal)) continue;
    return &rule;
  }
  return nullptr;
}

struct SimHttpFront::Impl {
  Impl(Simulator& engine, SimHttpScenario scenario, std::FILE* log, std::string recordDir)
      : Engine(engine),
        Scenario(std::move(scenario)),
        Log(log),
        RecordDir(std::move(recordDir)),
        Front(engine.Io(), [log](const std::string& line) { sim::WriteLogLine(log, line); }) {}

  Simulator& Engine;
  SimHttpScenario Scenario;
  std::FILE* Log;
  std::string RecordDir;
  std::atomic<int32_t> Requests{0};
  std::atomic<int32_t> Cookies{0};
  sim::Listener Front;  // last: its destructor waits for the coroutines that use the rest

  void Record(const std::string& bytes) {
    int32_t n = ++Requests;
    if (RecordDir.empty()) return;
    std::ofstream out(RecordDir + "/request-" + std::to_string(n) + ".bin", std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  static awaitable<void> Send(tcp::socket& socket, const std::string& bytes) {
    error_code ec;
    co_await asio::async_write(socket, asio::buffer(bytes),
                               asio::redirect_error(use_awaitable, ec));
    if (ec) throw std::runtime_error(ec.message());
  }

  // Read some bytes into chunk, answering how many. With idleMs, a timer cuts the wait
  // short after that long: idle then turns true.
  static awaitable<size_t> ReadSome(Connection& c, char (&chunk)[16 * 1024], error_code& ec,
                                    int32_t idleMs, bool& idle) {
    idle = false;
    if (idleMs > 0) {
      c.IdleFired = false;
      c.Timer.expires_after(std::chrono::milliseconds(idleMs));
      // The timer and the read are on the connection's strand; a round number tells a
      // late expiry from this wait's.
      c.Timer.async_wait([&c, round = c.IdleRound](const error_code& waited) {
        if (waited || c.IdleRound != round) return;
        c.IdleFired = true;
        error_code ignored;
        c.Socket.cancel(ignored);
      });
    }
    size_t n = co_await c.Socket.async_read_some(asio::buffer(chunk),
                                                 asio::redirect_error(use_awaitable, ec));
    if (idleMs > 0) {
      ++c.IdleRound;
      c.Timer.cancel();
      idle = ec == asio::error::operation_aborted && c.IdleFired;
    }
    co_return n;
  }

  // One response with its status line, headers and body.
  static std::string Response(unsigned version, int status, const std::string& reason,
                              bool keepAlive, const std::vector<std::string>& headers,
                              const std::string& body, bool chunked) {
    std::string out = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += std::to_string(status) + " " + reason + "\r\n";
    for (const std::string& h : headers) out += h + "\r\n";
    if (version == 10 && keepAlive) out += "Connection: keep-alive\r\n";
    if (!keepAlive) out += "Connection: close\r\n";
    if (chunked) {
      out += "Transfer-Encoding: chunked\r\n\r\n";
      // Two chunks, so that a reader must join them.
      size_t half = body.size() / 2;
      for (std::string_view part :
           {std::string_view(body).substr(0, half), std::string_view(body).substr(half)}) {
        if (part.empty()) continue;
        char size[20];
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        out += size;
        out.append(part);
        out += "\r\n";
      }
      out += "0\r\n\r\n";
    } else {
      out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    return out;
  }

  static awaitable<void> SendRaw(tcp::socket& socket, const SimHttpRule& rule) {
    co_await Send(socket, *rule.Raw);
    std::string block(kFloodBlock, 'x');
    if (rule.FloodChunked) {
      char size[20];
      std::snprintf(size, sizeof size, "%zx\r\n", block.size());
      block = size + block + "\r\n";
    }
    for (int32_t i = 0; i < rule.Flood; ++i) co_await Send(socket, block);
  }

  // Serve requests on one connection until it closes; answers why it ended.
  awaitable<std::string> Serve(Connection& c, const std::string& tag) {
    std::string buffer;
    std::string lastCookie;
    char chunk[16 * 1024];
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.eager(true);
      parser.body_limit(kRequestBodyLimit);
      std::string raw;
      while (!parser.is_done()) {
        if (buffer.empty()) {
          // Only the wait for a new request's first bytes is bounded by Idle.
          bool idle = false;
          error_code ec;
          size_t n = co_await ReadSome(c, chunk, ec, raw.empty() ? Scenario.IdleMs : 0, idle);
          if (idle) co_return "idle";
          if (ec) co_return raw.empty() ? "closed by the client" : ec.message();
          buffer.assign(chunk, n);
        }
        error_code ec;
        size_t used = parser.put(asio::buffer(buffer), ec);
        if (ec && ec != http::error::need_more) {
          co_await Send(c.Socket, Response(11, 400, "Bad Request", false, {}, {}, false));
          co_return ec.message();
        }
        raw.append(buffer, 0, used);
        buffer.erase(0, used);
        if (ec == http::error::need_more && used == 0) {
          bool idle = false;
          error_code rec;
          size_t n = co_await ReadSome(c, chunk, rec, 0, idle);
          if (rec) co_return rec.message();
          buffer.append(chunk, n);
        }
      }
      Record(raw);
      const auto& request = parser.get();
      const bool keep = co_await Answer(c, tag, request, lastCookie);
      if (!keep) co_return "closed by the front";
    }
  }

  // Answer one request; false when the connection is to be closed.
  awaitable<bool> Answer(Connection& c, const std::string& tag,
                         const http::request<http::string_body>& request, std::string& lastCookie) {
    tcp::socket& socket = c.Socket;
    const unsigned version = request.version();
    bool keepAlive = request.keep_alive();
    std::string line = "http " + tag + " " + std::string(request.method_string()) + " " +
                       std::string(request.target()) + " HTTP/" + std::to_string(version / 10) +
                       "." + std::to_string(version % 10) + " -> ";
    const bool quiet = Engine.Quiet();
    auto write = [&](const std::string& text) {
      if (!quiet) sim::WriteLogLine(Log, text);
    };

    // A refusal: its status line without a frame.
    int status = 0;
    std::string reason;
    std::vector<std::string> headers;
    if (Scenario.User) {
      auto auth = request.find(http::field::authorization);
      std::string expected = BasicCredentials(*Scenario.User, Scenario.Password.value_or(""));
      if (auth == request.end() || std::string(auth->value()) != expected) {
        status = 401;
        reason = "Unauthorized";
        headers.push_back("WWW-Authenticate: Basic realm=\"tunnel\"");
      }
    }
    if (status == 0 && !Scenario.Cookie.empty() && !lastCookie.empty()) {
      auto cookie = request.find(http::field::cookie);
      std::string sent = cookie == request.end() ? std::string() : std::string(cookie->value());
      if (("; " + sent + ";").find("; " + lastCookie + ";") == std::string::npos) {
        status = 403;
        reason = "Cookie missing";
      }
    }
    if (status == 0 && request.method() != http::verb::post) {
      status = 405;
      reason = "Method Not Allowed";
    }

    std::unique_ptr<mxMessage> frame;
    if (status == 0) {
      utFrameReader reader("Not a frame.");
      reader.Put(request.body());
      if (reader.GetState() == utFrameReader::State::Done) {
        frame = reader.TakeMessage();
        frame->Peer = c.Peer;
      } else {
        status = 400;
        reason = "Bad frame";
      }
    }
    if (status != 0) {
      write(line + "status=" + std::to_string(status));
      co_await Send(socket, Response(version, status, reason, keepAlive, headers, {}, false));
      co_return keepAlive;
    }

    const SimHttpRule* rule = Scenario.Find(*frame);
    if (rule != nullptr && rule->Raw) {
      write(line + "raw");
      co_await SendRaw(socket, *rule);
      co_return false;
    }
    if (rule != nullptr && rule->Close) keepAlive = false;
    if (!Scenario.Cookie.empty()) {
      lastCookie = Scenario.Cookie + "=" + std::to_string(++Cookies);
      headers.push_back("Set-Cookie: " + lastCookie + "; Path=/");
    }
    std::string prefix;
    if (rule != nullptr && rule->Continue) prefix = "HTTP/1.1 100 Continue\r\n\r\n";
    if (rule != nullptr && rule->Status != 0) {
      write(line + "status=" + std::to_string(rule->Status));
      co_await Send(socket, prefix + Response(version, rule->Status, rule->Reason, keepAlive,
                                              headers, {}, rule->Chunked));
      co_return keepAlive;
    }

    SimReply reply = Engine.Reply(*frame);
    const bool waited = co_await Front.Delay(c, reply.DelayMs);
    if (!waited) co_return false;
    write(line + (reply.Answer ? "status=200" : "drop"));
    write(Simulator::ExchangeLine(*frame, reply.Answer.get()));
    if (!reply.Answer) co_return false;
    headers.push_back("Content-Type: Application/octet-stream");
    co_await Send(
        socket, prefix + Response(version, 200, "OK", keepAlive, headers, WriteFrame(*reply.Answer),
                                  rule != nullptr && rule->Chunked));
    co_return keepAlive;
  }

  awaitable<void> Run(std::shared_ptr<Connection> connection) {
    const std::string tag =
        "peer=" + connection->Peer + " conn=" + std::to_string(connection->Number);
    std::string reason;
    try {
      reason = co_await Serve(*connection, tag);
    } catch (const std::exception& e) {
      reason = e.what();
    }
    sim::WriteLogLine(Log, "http closed " + tag + ": " + reason);
    error_code ignored;
    connection->Socket.shutdown(tcp::socket::shutdown_both, ignored);
    connection->Socket.close(ignored);
  }
};

SimHttpFront::SimHttpFront(Simulator& engine, SimHttpScenario scenario, std::FILE* log,
                           std::string recordDir)
    : impl_(std::make_unique<Impl>(engine, std::move(scenario), log, std::move(recordDir))) {}

SimHttpFront::~SimHttpFront() = default;

int32_t SimHttpFront::Listen(const std::string& address, int32_t port) {
  // Closed normally: a reset would drop the end of an answer written just before the close.
  return impl_->Front.Listen(
      address, port,
      [this](std::shared_ptr<Connection> connection) { return impl_->Run(std::move(connection)); },
      false);
}

void SimHttpFront::Run() {
  impl_->Engine.Io().run();
}

void SimHttpFront::Stop() {
  impl_->Front.Stop();
}

}  // namespace ovnet
