/*
 * Writes one text entry for each frame passed to TraceFrame: a timestamped heading, the decoded
 * header and XML tree, and in hex mode a dump of the raw bytes. TraceFrame builds the whole entry
 * in memory through Entry, then writes it under a lock to the file named by OVNET_TRACE_FILE or to
 * standard error. The tree is masked between decoding and printing. Failures while decoding become
 * an error line in the entry, and failures while writing are dropped, so the caller sees neither.
 */
#include "utuTrace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <mutex>
#include <string>

#include "acuStrings.h"
#include "utuFrame.h"
#include "utuMessage.h"

namespace ovnet::detail {

namespace {

// A fixed width, so the mask does not reveal the length of the value it replaces.
constexpr std::string_view kMask = "********";

// Names whose values are secrets wherever they appear: the login request's field, the
// connection string's keys.
bool IsPasswordName(std::string_view name) {
  for (std::string_view key : {"PASSWORD", "HTTPTunnelPassword", "HTTPTunnelProxyPass"})
    if (SameTextAscii(name, key)) return true;
  return false;
}

// The tree is the trace's own copy: its values may be replaced.
void MaskTree(utField& field) {
  // A null or empty value stays as it is, so the trace still shows that no password was given.
  if (IsPasswordName(field.Name()) && !field.IsNull() && !field.AsText().empty()) {
    field.SetCDATA(false);
    field.SetAsText(kMask);
  }
  for (const utAttribute& a : field.AttributeList())
    if (IsPasswordName(a.Name()) && !a.IsNull() && !a.AsText().empty())
      const_cast<utAttribute&>(a).SetAsText(kMask);
  for (const utField& child : field.Children()) MaskTree(const_cast<utField&>(child));
}

// "user:password@" in a tunnel URL.
std::string MaskPeer(std::string_view peer) {
  const size_t scheme = peer.find("://");
  const size_t hostAt = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t at = peer.find('@', hostAt);
  const size_t slash = peer.find('/', hostAt);
  // An "@" after the first slash belongs to the path, not to a user name.
  if (at == std::string_view::npos || (slash != std::string_view::npos && slash < at))
    return std::string(peer);
  const size_t colon = peer.find(':', hostAt);
  // A colon after the "@" introduces the port: there is a user name but no password.
  if (colon == std::string_view::npos || colon > at) return std::string(peer);
  return std::string(peer.substr(0, colon + 1)) + std::string(kMask) + std::string(peer.substr(at));
}

std::string Timestamp() {
  // Seconds and microseconds come from one clock reading; two readings could straddle a second and
  // disagree.
  const auto now = std::chrono::system_clock::now();
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(micros % 1000000));
  return text;
}

void AppendHexDump(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t row = 0; row < bytes.size(); row += 16) {
    char offset[32];
    std::snprintf(offset, sizeof offset, "  %06zx ", row);
    out += offset;
    std::string text;
    for (size_t i = row; i < row + 16; ++i) {
      if (i < bytes.size()) {
        // Unsigned, because a negative char would index kDigits out of bounds.
        const auto c = static_cast<unsigned char>(bytes[i]);
        out += ' ';
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
        text += c >= 32 && c < 127 ? static_cast<char>(c) : '.';
      } else {
        // As wide as one " xx" byte, so a short last row keeps its text column aligned: 20 bytes
        // leave 12 of these in the second row.
        out += "   ";
      }
    }
    out += "  " + text + "\n";
  }
}

// The header as the simulator's log shows an exchange, then the tree as indented XML.
void AppendDecoded(std::string& out, std::string_view frame) {
  // The length is tested first, since the reads of the marks and of the fixed header columns below
  // rely on it.
  if (frame.size() < kFrameHeaderSize || frame[0] != '@' || frame[1] != '!') {
    out += "  not a frame (" + std::to_string(frame.size()) + " bytes)\n";
    return;
  }
  // Not ReadFrameHeader: for a request it draws from the process's sequence counter.
  auto number = [&](size_t at, size_t width) {
    return static_cast<int32_t>(ParseHeaderNumber(frame.substr(at, width)));
  };
  const int32_t total = number(4, 10);
  out += "  type=";
  out += frame[2];
  out += " total=" + std::to_string(total) + " seq=" + std::to_string(number(14, 10)) +
         " code=" + std::to_string(number(24, 5)) + " context=" + std::to_string(number(29, 10)) +
         " extra=" + std::to_string(number(39, 10)) + "\n";
  auto message = mxMessage::CreateBlank();
  // Subtracted unsigned because total comes from the frame and a very negative one would overflow
  // a signed subtraction. A total of 0 gives a negative body length, so nothing is decoded and the
  // blank message is printed.
  const int32_t declaredBody =
      static_cast<int32_t>(static_cast<uint32_t>(total) - uint32_t{kFrameHeaderSize});
  const size_t bodyLength = frame.size() - kFrameHeaderSize;
  std::string error;
  if (declaredBody > 0 && static_cast<size_t>(declaredBody) > bodyLength) {
    error = "declared length " + std::to_string(total) + " beyond the " +
            std::to_string(frame.size()) + " bytes";
  } else if (declaredBody > 0) {
    try {
      // Bytes beyond the declared length are not decoded. If decoding throws, whatever the tree
      // then holds is still masked and printed, with the error after it.
      message->Decode(frame.substr(kFrameHeaderSize, static_cast<size_t>(declaredBody)));
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  // Must come before GetXML, which would otherwise print the passwords.
  MaskTree(message->Root());
  std::string xml;
  try {
    xml = message->Root().GetXML(xoIndent | xoNoDeclaration, xdVersion);
  } catch (const std::exception& e) {
    error = e.what();
  }
  for (size_t start = 0; start < xml.size();) {
    size_t end = xml.find("\r\n", start);
    if (end == std::string::npos) end = xml.size();
    out += "  ";
    out.append(xml, start, end - start);
    out += '\n';
    // Skips the CR LF pair; after a last line without one, start passes the end and the loop
    // stops.
    start = end + 2;
  }
  if (!error.empty()) out += "  error: " + error + "\n";
}

std::string Entry(TraceDirection direction, std::string_view peer, std::string_view frame,
                  bool hex) {
  std::string out = Timestamp();
  out += direction == TraceDirection::Sent ? " ovnet sent to " : " ovnet received from ";
  out += MaskPeer(peer);
  out += " (" + std::to_string(frame.size()) + " bytes)\n";
  AppendDecoded(out, frame);
  if (hex) AppendHexDump(out, frame);
  return out;
}

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A signal before any byte was written is retried; a short write continues from done, and any
    // other failure drops the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

bool TraceEnabled() noexcept {
  // Evaluated once, on the first call: setting OVNET_TRACE later does not change this answer.
  static const bool enabled = [] {
    const char* value = std::getenv("OVNET_TRACE");
    return value != nullptr && *value != '\0' && std::string_view(value) != "0";
  }();
  return enabled;
}

void TraceFrame(TraceDirection direction, std::string_view peer, std::string_view frame) noexcept {
  // Read at each call (only traced processes get here), so a test can change them.
  const char* mode = std::getenv("OVNET_TRACE");
  if (mode == nullptr || *mode == '\0' || std::string_view(mode) == "0") return;
  try {
    // Built before the lock is taken, so threads wait for each other's writing but not for the
    // decoding.
    const std::string entry = Entry(direction, peer, frame, std::string_view(mode) == "hex");
    // One write per entry, under one lock: entries of several threads never interleave,
    // and O_APPEND keeps them whole between processes sharing the file.
    static std::mutex lock;
    const std::lock_guard<std::mutex> guard(lock);
    const char* path = std::getenv("OVNET_TRACE_FILE");
    if (path == nullptr || *path == '\0') {
      WriteAll(STDERR_FILENO, entry);
      return;
    }
    // Opened for each entry, so a file moved away between entries is created again. Mode 0600
    // applies just to a file created here, and O_CLOEXEC keeps the descriptor from programs
    // started meanwhile.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    WriteAll(fd, entry);
    ::close(fd);
  } catch (...) {
    // A trace that cannot be written is lost; the exchange goes on.
  }
}

}  // namespace ovnet::detail
