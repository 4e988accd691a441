// Response reading and the small text rules of the tunnel's HTTP client.

#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <limits>
#include <optional>
#include <stdexcept>

#include "acuStrings.h"
#include "utuFrame.h"
#include "utuHttpDetailClient.h"

namespace ovnet::detail {

namespace {

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

constexpr char kMalformed[] = "Malformed HTTP response: ";

[[noreturn]] void Malformed(const std::string& what) {
  throw std::runtime_error(kMalformed + what);
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// "HTTP/1.1 200" and its line end (or as much of it as has come), with no blank and reason
// phrase after the status code.
bool LacksReason(std::string_view line) {
  return line.size() >= 13 && line.substr(0, 5) == "HTTP/" && IsDigit(line[5]) && line[6] == '.' &&
         IsDigit(line[7]) && line[8] == ' ' && IsDigit(line[9]) && IsDigit(line[10]) &&
         IsDigit(line[11]) && line[12] == '\r' && (line.size() == 13 || line[13] == '\n');
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated header value holds the token, in any case.
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    if (SameTextAscii(Trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

namespace {

// The one percent decoder: "%XX" is the byte it gives. Lenient: a bad escape is kept as
// written. Strict (reason phrases): "+" is a blank, "%%" a percent sign, a bad escape raises.
std::string Unescape(std::string_view text, bool strict) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '%') {
      out += strict && c == '+' ? ' ' : c;
      continue;
    }
    if (strict && i + 1 < text.size() && text[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    const int high = i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
    const int low = high >= 0 ? HexValue(text[i + 2]) : -1;
    if (low >= 0) {
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else if (!strict) {
      out += c;
    } else if (i + 2 >= text.size()) {
      throw std::runtime_error("Error decoding URL style (%XX) encoded string at position " +
                               std::to_string(i + 1));
    } else {
      throw std::runtime_error("Invalid URL encoded character (" + std::string(text.substr(i, 3)) +
                               ") at position " + std::to_string(i + 1));
    }
  }
  return out;
}

}  // namespace

std::string PercentDecode(std::string_view text) {
  return Unescape(text, false);
}

std::string DecodeURL(std::string_view text) {
  std::string out = Unescape(text, true);
  // The text becomes an error answer's MESSAGE, which is printed and logged line by line.
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return out;
}

void utHttpCookieJar::Apply(std::string_view header) {
  size_t semicolon = header.find(';');
  std::string_view pair = header.substr(0, semicolon);
  size_t equals = pair.find('=');
  if (equals == std::string_view::npos) return;
  std::string_view name = Trim(pair.substr(0, equals));
  std::string_view value = Trim(pair.substr(equals + 1));
  if (name.empty() || name.size() + 1 + value.size() > kMaxCookieSize) return;

  bool expired = value.empty();
  std::string_view attributes =
      semicolon == std::string_view::npos ? std::string_view() : header.substr(semicolon + 1);
  while (!attributes.empty()) {
    size_t next = attributes.find(';');
    std::string_view attribute = Trim(attributes.substr(0, next));
    size_t eq = attribute.find('=');
    if (eq != std::string_view::npos && SameTextAscii(Trim(attribute.substr(0, eq)), "max-age")) {
      std::string_view age = Trim(attribute.substr(eq + 1));
      // Zero or a negative age both end the cookie.
      if (!age.empty() && (age.front() == '-' || age.find_first_not_of('0') == age.npos))
        expired = true;
    }
    if (next == std::string_view::npos) break;
    attributes.remove_prefix(next + 1);
  }

  auto found = byName_.find(name);
  if (expired) {
    if (found != byName_.end()) Remove(found);
  } else if (found != byName_.end()) {
    found->second.Entry->Value = value;
    recent_.splice(recent_.end(), recent_, found->second.Recent);
  } else {
    if (order_.size() >= kMaxCookies) Remove(byName_.find(recent_.front()->Name));
    order_.push_back({std::string(name), std::string(value)});
    const Cookie entry = std::prev(order_.end());
    recent_.push_back(entry);
    byName_.emplace(entry->Name, Slot{entry, std::prev(recent_.end())});
  }
}

void utHttpCookieJar::Remove(std::unordered_map<std::string_view, Slot>::iterator slot) {
  const Slot kept = slot->second;
  byName_.erase(slot);  // before its key's text goes
  recent_.erase(kept.Recent);
  order_.erase(kept.Entry);
}

std::string utHttpCookieJar::HeaderValue() const {
  std::string text;
  for (const utHttpCookie& cookie : order_) {
    if (!text.empty()) text += "; ";
    text += cookie.Name;
    text += '=';
    text += cookie.Value;
  }
  return text;
}

// Beast's parser with our own handling of headers and body, so that nothing is reserved
// from a declared length.
class ResponseParser : public http::basic_parser<false> {
 public:
  explicit ResponseParser(utHttpResponseReader& out) : out_(out) {}

 private:
  void on_request_impl(http::verb, string_view, string_view, int, error_code&) override {}
  void on_response_impl(int code, string_view reason, int version, error_code&) override {
    out_.Status = code;
    out_.Reason.assign(reason.data(), reason.size());
    out_.Version = version;
  }
  void on_field_impl(http::field name, string_view, string_view value, error_code&) override {
    std::string_view v(value.data(), value.size());
    if (name == http::field::set_cookie) out_.SetCookies.emplace_back(v);
    if (name == http::field::connection && HasToken(v, "close")) out_.ConnectionClose = true;
    if (name == http::field::proxy_connection && HasToken(v, "close"))
      out_.ProxyConnectionClose = true;
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(string_view body, error_code&) override {
    Keep(body);
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    Keep(body);
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  // Keep the frame header, then the body it declares (none for a total that reads
  // negative; "Frame too large" past MaxFrameSize, as soon as the header is complete);
  // drop the rest.
  void Keep(string_view data) {
    std::string& body = out_.Body;
    std::string_view bytes(data.data(), data.size());
    while (!bytes.empty() && body.size() < keep_) {
      const size_t take = std::min(bytes.size(), keep_ - body.size());
      body.append(bytes.data(), take);
      bytes.remove_prefix(take);
      if (body.size() == kFrameHeaderSize && body[0] == '@' && body[1] == '!') {
        const auto total =
            static_cast<int32_t>(ParseHeaderNumber(std::string_view(body).substr(4, 10)));
        keep_ += FrameBodyLength(total, out_.MaxFrameSize);
      }
    }
    out_.ExtraBody += bytes.size();
  }

 public:
  bool FrameDone() const { return out_.Body.size() == keep_; }

 private:
  size_t keep_ = kFrameHeaderSize;
  utHttpResponseReader& out_;
};

struct utHttpResponseReader::Impl {
  uint32_t HeaderLimit;
  bool SkipBody = false;
  std::optional<ResponseParser> Parser;

  void Start(utHttpResponseReader& out) {
    Parser.emplace(out);
    Parser->eager(true);
    Parser->header_limit(HeaderLimit);
    // The body is bounded by Keep, not by the parser (Beast 1.74 mishandles "no limit").
    Parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    if (SkipBody) Parser->skip(true);
  }
};

utHttpResponseReader::utHttpResponseReader(uint32_t headerLimit) : impl_(std::make_unique<Impl>()) {
  impl_->HeaderLimit = headerLimit;
  impl_->Start(*this);
}

utHttpResponseReader::~utHttpResponseReader() = default;

void utHttpResponseReader::SkipBody() {
  impl_->SkipBody = true;
  impl_->Parser->skip(true);
}

size_t utHttpResponseReader::Put(std::string_view bytes) {
  size_t used = 0;
  while (used < bytes.size() && !Done()) {
    error_code ec;
    std::string_view rest = bytes.substr(used);
    // Beast wants a blank after the status code; common clients accept a status line
    // without one and without a reason phrase, so it is added to a copy of the head.
    std::string patched;
    const bool patch = !impl_->Parser->is_header_done() && LacksReason(rest);
    if (patch) {
      patched.reserve(rest.size() + 1);
      patched.append(rest.substr(0, 12)).append(" ").append(rest.substr(12));
      rest = patched;
    }
    size_t n = impl_->Parser->put(boost::asio::const_buffer(rest.data(), rest.size()), ec);
    if (patch && n > 12) --n;
    if (ec == http::error::need_more) {
      used += n;
      // Beast waits for a whole chunk header or trailer section without a bound of its
      // own: the caller would keep collecting the bytes.
      if (impl_->Parser->is_header_done() && bytes.size() - used >= impl_->HeaderLimit) {
        std::string_view pending = bytes.substr(used);
        if (pending.substr(0, 2) == "\r\n") pending.remove_prefix(2);
        Malformed(pending.find("\r\n") == std::string_view::npos ? "chunk header too long"
                                                                 : "trailer too long");
      }
      break;
    }
    if (ec) Malformed(ec.message());
    used += n;
    if (impl_->Parser->is_done() && Status >= 100 && Status < 200 && Status != 101) {
      // An interim response: the final one follows on the same stream.
      Status = 0;
      Reason.clear();
      SetCookies.clear();
      ConnectionClose = ProxyConnectionClose = false;
      ExtraBody = 0;
      impl_->Start(*this);
    }
    if (n == 0) break;
  }
  if (Done()) KeepAlive = impl_->Parser->keep_alive();
  return used;
}

void utHttpResponseReader::PutEof() {
  // Beast takes an end before any byte as a complete message.
  if (!impl_->Parser->got_some()) throw std::runtime_error("Connection closed by the server");
  error_code ec;
  impl_->Parser->put_eof(ec);
  if (ec) Malformed(ec.message());
  KeepAlive = false;
}

bool utHttpResponseReader::Done() const {
  return impl_->Parser->is_done() && !(Status >= 100 && Status < 200 && Status != 101);
}

bool utHttpResponseReader::HeadDone() const {
  return impl_->Parser->is_header_done() && !(Status >= 100 && Status < 200 && Status != 101);
}

bool utHttpResponseReader::FrameDone() const {
  return HeadDone() && impl_->Parser->FrameDone();
}

bool utHttpResponseReader::Chunked() const {
  return impl_->Parser->chunked();
}

uint64_t utHttpResponseReader::BodyDue() const {
  if (!HeadDone() || Done()) return 0;
  const boost::optional<std::uint64_t> remaining = impl_->Parser->content_length_remaining();
  return remaining ? *remaining : std::numeric_limits<uint64_t>::max();
}

}  // namespace ovnet::detail
