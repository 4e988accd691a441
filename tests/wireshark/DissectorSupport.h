#pragma once
// Helpers for the dissector's tests: captures written from given TCP segments, tshark run
// with the dissector from the source tree, and dumpcap capturing loopback traffic.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/LinkHttpSupport.h"
#include "support/SimProcess.h"

namespace ovnet::testing {

// One TCP segment of a capture: its direction, its payload, when it was seen (seconds),
// and the client port, which names the connection.
struct Segment {
  bool FromClient = true;
  std::string Payload;
  double Time = 0;
  uint16_t ClientPort = 40000;
  bool Fin = false;
};

// A pcap file (loopback link type) holding the segments as IPv4/TCP packets between
// 127.0.0.1:clientPort and 127.0.0.1:serverPort, sequence numbers continuous per direction
// of each connection. A Time of 0 means 10 ms after the previous segment.
inline std::string PcapOf(const std::vector<Segment>& segments, uint16_t serverPort = 5345) {
  auto put16be = [](std::string& s, uint32_t v) {
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v);
  };
  auto put32be = [&](std::string& s, uint32_t v) {
    put16be(s, v >> 16);
    put16be(s, v & 0xFFFF);
  };
  auto put32le = [](std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
  };
  std::string out;
  put32le(out, 0xA1B2C3D4);
  out += std::string("\x02\x00\x04\x00", 4);
  put32le(out, 0);
  put32le(out, 0);
  put32le(out, 262144);
  put32le(out, 0);  // DLT_NULL
  std::map<std::pair<uint16_t, bool>, uint32_t> next;
  double time = 1000;
  for (const Segment& s : segments) {
    time = s.Time != 0 ? s.Time : time + 0.01;
    uint32_t& seq =
        next.try_emplace({s.ClientPort, s.FromClient}, s.FromClient ? 1000 : 5000).first->second;
    const uint32_t ack =
        next.try_emplace({s.ClientPort, !s.FromClient}, s.FromClient ? 5000 : 1000).first->second;
    std::string tcp;
    put16be(tcp, s.FromClient ? s.ClientPort : serverPort);
    put16be(tcp, s.FromClient ? serverPort : s.ClientPort);
    put32be(tcp, seq);
    put32be(tcp, ack);
    tcp += static_cast<char>(5 << 4);
    tcp += static_cast<char>(s.Fin ? 0x19 : 0x18);  // PSH ACK, and FIN when asked
    put16be(tcp, 65535);
    put32be(tcp, 0);  // checksum (not verified) and urgent pointer
    tcp += s.Payload;
    seq += static_cast<uint32_t>(s.Payload.size()) + (s.Fin ? 1 : 0);
    std::string ip = std::string("\x45\x00", 2);
    put16be(ip, static_cast<uint32_t>(20 + tcp.size()));
    ip += std::string("\x00\x00\x00\x00\x40\x06\x00\x00\x7f\x00\x00\x01\x7f\x00\x00\x01", 16);
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2)
      sum += (static_cast<unsigned char>(ip[i]) << 8) | static_cast<unsigned char>(ip[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    ip[10] = static_cast<char>((~sum >> 8) & 0xFF);
    ip[11] = static_cast<char>(~sum & 0xFF);
    const std::string packet = std::string("\x02\x00\x00\x00", 4) + ip + tcp;
    const auto whole = static_cast<uint32_t>(time);
    put32le(out, whole);
    put32le(out, static_cast<uint32_t>((time - whole) * 1e6 + 0.5));
    put32le(out, static_cast<uint32_t>(packet.size()));
    put32le(out, static_cast<uint32_t>(packet.size()));
    out += packet;
  }
  return out;
}

// The dissector in the source tree.
inline std::string DissectorScript() {
  return std::string(OVNET_SOURCE_DIR) + "/tools/wireshark/ovnet.lua";
}

// Values of the fields for each packet tshark shows (after -Y filter): one row per packet,
// one column per field, the occurrences of a field in a packet split apart. Two-pass.
using Rows = std::vector<std::vector<std::vector<std::string>>>;
inline Rows TsharkFields(const std::string& capture, const std::vector<std::string>& fields,
                         const std::vector<std::string>& options = {},
                         const std::string& filter = "ovnet") {
  std::vector<std::string> args{"-X",
                                "lua_script:" + DissectorScript(),
                                "-r",
                                capture,
                                "-2",
                                "-Y",
                                filter,
                                "-T",
                                "fields",
                                "-E",
                                "aggregator=\x1f"};
  for (const std::string& field : fields) args.insert(args.end(), {"-e", field});
  args.insert(args.end(), options.begin(), options.end());
  ProgramResult result = RunProgram(FindProgram("tshark"), args);
  if (result.ExitCode != 0)
    throw std::runtime_error("tshark failed (" + std::to_string(result.ExitCode) + ")");
  Rows rows;
  std::istringstream in(result.Stdout);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::vector<std::string>> row;
    size_t start = 0;
    for (;;) {
      const size_t tab = line.find('\t', start);
      const std::string column = line.substr(start, tab == std::string::npos ? tab : tab - start);
      std::vector<std::string> values;
      if (!column.empty()) {
        size_t from = 0;
        for (;;) {
          const size_t sep = column.find('\x1f', from);
          values.push_back(column.substr(from, sep == std::string::npos ? sep : sep - from));
          if (sep == std::string::npos) break;
          from = sep + 1;
        }
      }
      row.push_back(values);
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    rows.push_back(row);
  }
  return rows;
}

// A text of the system (single-byte) as tshark prints a string field: UTF-8, with CR, LF
// and TAB written as escapes.
inline std::string AsTsharkPrints(const std::string& text) {
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c >= 0x80) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += ch;
    }
  }
  return out;
}

// dumpcap writing loopback packets of the given ports (the first one listening) to a file,
// from the moment it says "Capturing on" and counts packets until Stop (SIGTERM to its pid,
// then wait).
class Capture {
 public:
  Capture(const TempDir& dir, const std::vector<int>& ports)
      : path_(dir.Path() + "/capture.pcapng") {
    std::string filter;
    for (int port : ports)
      filter += (filter.empty() ? "tcp port " : " or tcp port ") + std::to_string(port);
    logPath_ = dir.Path() + "/dumpcap.log";
    pid_ = detail::SpawnToFiles(FindProgram("dumpcap"), {"-i", "lo", "-f", filter, "-w", path_},
                                logPath_, logPath_);
    started_ = WaitFor([&] {
      if (detail::ExitedWith(pid_)) {
        pid_ = -1;
        return true;
      }
      return detail::ReadWholeFile(logPath_).find("Capturing on") != std::string::npos;
    });
    // dumpcap says "Capturing on" before its filter is in place: connect to the first port
    // until dumpcap counts packets, so that the test's traffic starts with the capture.
    int probes = 0;
    started_ = started_ && pid_ > 0 && WaitFor([&] {
                 if (probes++ % 20 == 0) Accepts(ports.front());
                 return detail::ReadWholeFile(logPath_).find("Packets: ") != std::string::npos;
               });
  }
  ~Capture() { Stop(); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Whether dumpcap is capturing; else Log says why.
  bool Started() const { return started_; }
  std::string Log() const { return detail::ReadWholeFile(logPath_); }
  // End the capture; answers the file.
  const std::string& Stop() {
    if (pid_ > 0) {
      // dumpcap writes what the kernel hands over in blocks, and drops a block not yet
      // handed over when it stops: wait until the file has not grown for a second.
      std::error_code ec;
      auto size = std::filesystem::file_size(path_, ec);
      for (int quiet = 0, polls = 0; quiet < 10 && polls < 100; ++polls) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto now = std::filesystem::file_size(path_, ec);
        quiet = now == size ? quiet + 1 : 0;
        size = now;
      }
      detail::SignalAndWait(pid_);
      pid_ = -1;
    }
    return path_;
  }

 private:
  std::string path_;
  std::string logPath_;
  pid_t pid_ = -1;
  bool started_ = false;
};

}  // namespace ovnet::testing
