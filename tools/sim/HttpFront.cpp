#include "HttpFront.h"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "acuPlatform.h"
#include "acuStrings.h"
#include "acuText.h"
#include "utuFrame.h"

namespace ovnet {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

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
      : Engine(engine), Scenario(std::move(scenario)), Log(log), RecordDir(std::move(recordDir)) {}

  struct Connection {
    Connection(tcp::socket socket, int32_t id) : Socket(std::move(socket)), Id(id) {}
    tcp::socket Socket;
    int32_t Id;
    std::thread Thread;
    bool Done = false;  // guarded by Lock
  };

  Simulator& Engine;
  SimHttpScenario Scenario;
  std::FILE* Log;
  std::string RecordDir;
  asio::io_context Io;
  tcp::acceptor Acceptor{Io};
  std::atomic<bool> Stopping{false};
  std::atomic<int32_t> Requests{0};
  std::atomic<int32_t> Cookies{0};
  int32_t ConnectionCount = 0;  // used by Run's thread only
  std::mutex Lock;              // guards Connections and shutting their sockets down
  std::vector<std::unique_ptr<Connection>> Connections;

  void Write(const std::string& line) {
    std::string text = InternalToConsole(line) + "\n";
    std::fwrite(text.data(), 1, text.size(), Log);
    std::fflush(Log);
  }

  void Record(const std::string& bytes) {
    int32_t n = ++Requests;
    if (RecordDir.empty()) return;
    std::ofstream out(RecordDir + "/request-" + std::to_string(n) + ".bin", std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  static void Send(tcp::socket& socket, const std::string& bytes) {
    error_code ec;
    asio::write(socket, asio::buffer(bytes), ec);
    if (ec) throw std::runtime_error(ec.message());
  }

  // Wait for the next request's first bytes; false when the idle time ran out.
  bool WaitReadable(tcp::socket& socket) {
    if (Scenario.IdleMs <= 0) return true;
    pollfd p{socket.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, Scenario.IdleMs) > 0;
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

  void SendRaw(tcp::socket& socket, const SimHttpRule& rule) {
    Send(socket, *rule.Raw);
    std::string block(kFloodBlock, 'x');
    if (rule.FloodChunked) {
      char size[20];
      std::snprintf(size, sizeof size, "%zx\r\n", block.size());
      block = size + block + "\r\n";
    }
    for (int32_t i = 0; i < rule.Flood; ++i) Send(socket, block);
  }

  // Serve requests on one connection until it closes; answers why it ended.
  std::string Serve(tcp::socket& socket, const std::string& peer, const std::string& tag) {
    std::string buffer;
    std::string lastCookie;
    char chunk[16 * 1024];
    for (;;) {
      if (buffer.empty() && !WaitReadable(socket)) return "idle";
      http::request_parser<http::string_body> parser;
      parser.eager(true);
      parser.body_limit(kRequestBodyLimit);
      std::string raw;
      while (!parser.is_done()) {
        if (buffer.empty()) {
          error_code ec;
          size_t n = socket.read_some(asio::buffer(chunk), ec);
          if (ec) return raw.empty() ? "closed by the client" : ec.message();
          buffer.assign(chunk, n);
        }
        error_code ec;
        size_t used = parser.put(asio::buffer(buffer), ec);
        if (ec && ec != http::error::need_more) {
          Send(socket, Response(11, 400, "Bad Request", false, {}, {}, false));
          return ec.message();
        }
        raw.append(buffer, 0, used);
        buffer.erase(0, used);
        if (ec == http::error::need_more && used == 0) {
          error_code rec;
          size_t n = socket.read_some(asio::buffer(chunk), rec);
          if (rec) return rec.message();
          buffer.append(chunk, n);
        }
      }
      Record(raw);
      const auto& request = parser.get();
      if (!Answer(socket, peer, tag, request, lastCookie)) return "closed by the front";
    }
  }

  // Answer one request; false when the connection is to be closed.
  bool Answer(tcp::socket& socket, const std::string& peer, const std::string& tag,
              const http::request<http::string_body>& request, std::string& lastCookie) {
    const unsigned version = request.version();
    bool keepAlive = request.keep_alive();
    std::string line = "http " + tag + " " + std::string(request.method_string()) + " " +
                       std::string(request.target()) + " HTTP/" + std::to_string(version / 10) +
                       "." + std::to_string(version % 10) + " -> ";
    auto refuse = [&](int status, const std::string& reason, std::vector<std::string> headers) {
      Write(line + "status=" + std::to_string(status));
      Send(socket, Response(version, status, reason, keepAlive, headers, {}, false));
      return keepAlive;
    };

    if (Scenario.User) {
      auto auth = request.find(http::field::authorization);
      std::string expected = BasicCredentials(*Scenario.User, Scenario.Password.value_or(""));
      if (auth == request.end() || std::string(auth->value()) != expected)
        return refuse(401, "Unauthorized", {"WWW-Authenticate: Basic realm=\"tunnel\""});
    }
    if (!Scenario.Cookie.empty() && !lastCookie.empty()) {
      auto cookie = request.find(http::field::cookie);
      std::string sent = cookie == request.end() ? std::string() : std::string(cookie->value());
      if (("; " + sent + ";").find("; " + lastCookie + ";") == std::string::npos)
        return refuse(403, "Cookie missing", {});
    }
    if (request.method() != http::verb::post) return refuse(405, "Method Not Allowed", {});

    std::unique_ptr<mxMessage> frame;
    try {
      const std::string& body = request.body();
      utFrameHeader header = ReadFrameHeader(body, "Not a frame.");
      if (header.BodyLength > 0) {
        if (body.size() < kFrameHeaderSize + size_t(header.BodyLength))
          throw std::runtime_error("short frame");
        header.Message->Decode(body, kFrameHeaderSize, kFrameHeaderSize + header.BodyLength);
      }
      frame = std::move(header.Message);
      frame->Peer = peer;
    } catch (const std::exception&) {
      return refuse(400, "Bad frame", {});
    }

    const SimHttpRule* rule = Scenario.Find(*frame);
    if (rule != nullptr && rule->Raw) {
      Write(line + "raw");
      SendRaw(socket, *rule);
      return false;
    }
    if (rule != nullptr && rule->Close) keepAlive = false;
    std::vector<std::string> headers;
    if (!Scenario.Cookie.empty()) {
      lastCookie = Scenario.Cookie + "=" + std::to_string(++Cookies);
      headers.push_back("Set-Cookie: " + lastCookie + "; Path=/");
    }
    std::string prefix;
    if (rule != nullptr && rule->Continue) prefix = "HTTP/1.1 100 Continue\r\n\r\n";
    if (rule != nullptr && rule->Status != 0) {
      Write(line + "status=" + std::to_string(rule->Status));
      Send(socket, prefix + Response(version, rule->Status, rule->Reason, keepAlive, headers, {},
                                     rule->Chunked));
      return keepAlive;
    }

    SimReply reply = Engine.Reply(*frame);
    if (!Engine.Pause(reply.DelayMs)) return false;
    Write(line + (reply.Answer ? "status=200" : "drop"));
    Write(Simulator::ExchangeLine(*frame, reply.Answer.get()));
    if (!reply.Answer) return false;
    headers.push_back("Content-Type: Application/octet-stream");
    Send(socket, prefix + Response(version, 200, "OK", keepAlive, headers,
                                   WriteFrame(*reply.Answer), rule != nullptr && rule->Chunked));
    return keepAlive;
  }

  void Run(Connection& connection) {
    error_code ec;
    tcp::endpoint remote = connection.Socket.remote_endpoint(ec);
    const std::string peer = ec ? std::string() : remote.address().to_string();
    const std::string tag = "peer=" + peer + " conn=" + std::to_string(connection.Id);
    std::string reason;
    try {
      reason = Serve(connection.Socket, peer, tag);
    } catch (const std::exception& e) {
      reason = e.what();
    }
    Write("http closed " + tag + ": " + reason);
    std::lock_guard lock(Lock);
    error_code ignored;
    connection.Socket.shutdown(tcp::socket::shutdown_both, ignored);
    connection.Socket.close(ignored);
    connection.Done = true;
  }
};

SimHttpFront::SimHttpFront(Simulator& engine, SimHttpScenario scenario, std::FILE* log,
                           std::string recordDir)
    : impl_(std::make_unique<Impl>(engine, std::move(scenario), log, std::move(recordDir))) {}

SimHttpFront::~SimHttpFront() {
  Stop();
  for (auto& connection : impl_->Connections) {
    if (connection->Thread.joinable()) connection->Thread.join();
  }
}

int32_t SimHttpFront::Listen(const std::string& address, int32_t port) {
  tcp::endpoint endpoint(asio::ip::make_address(address), static_cast<uint16_t>(port));
  tcp::acceptor& acceptor = impl_->Acceptor;
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);
  return acceptor.local_endpoint().port();
}

void SimHttpFront::Run() {
  Impl& d = *impl_;
  while (!d.Stopping) {
    tcp::socket socket(d.Io);
    error_code ec;
    d.Acceptor.accept(socket, ec);
    if (ec) {
      if (d.Stopping) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    std::lock_guard lock(d.Lock);
    std::erase_if(d.Connections, [](const std::unique_ptr<Impl::Connection>& c) {
      if (!c->Done) return false;
      c->Thread.join();
      return true;
    });
    if (d.Stopping) break;
    auto connection = std::make_unique<Impl::Connection>(std::move(socket), ++d.ConnectionCount);
    Impl::Connection& served = *connection;
    d.Connections.push_back(std::move(connection));
    served.Thread = std::thread([&d, &served] { d.Run(served); });
  }
  std::vector<std::unique_ptr<Impl::Connection>> remaining;
  {
    std::lock_guard lock(d.Lock);
    for (auto& c : d.Connections) {
      error_code ignored;
      if (!c->Done) c->Socket.shutdown(tcp::socket::shutdown_both, ignored);
    }
    remaining.swap(d.Connections);
  }
  for (auto& c : remaining) c->Thread.join();
}

void SimHttpFront::Stop() {
  impl_->Stopping = true;
  std::lock_guard lock(impl_->Lock);
  if (impl_->Acceptor.is_open()) ::shutdown(impl_->Acceptor.native_handle(), SHUT_RDWR);
}

}  // namespace ovnet
