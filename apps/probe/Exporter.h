#pragma once
// Exporter mode: an HTTP server for Prometheus's multi-target pattern. GET /probe probes one
// target with a module's settings and answers the outcome as metrics; GET /metrics answers
// the exporter's own counters; GET / a small page of the modules and the latest probes.
//
// One thread serves HTTP (accepting, reading, writing, the signals); each probe runs on
// threads of its own and hands its result back to that thread. Every count, the modules and
// the list of latest probes are touched only on the serving thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ProbeConfig.h"
#include "WebConfig.h"

namespace ovnet {

struct ExporterLimits {
  // Probes at once, counting probes given up whose thread still blocks; more get 503.
  int MaxInFlight = 32;
  // The request line and headers together, in bytes.
  size_t MaxHead = 8192;
  // Open connections; more are closed at once.
  int MaxConnections = 256;
  // How long a connection may take to send a request head (also between requests).
  std::chrono::milliseconds ReadTimeout{10000};
};

class Exporter {
 public:
  // Serve modules read from configPath (SIGHUP reads it again).
  Exporter(std::string configPath, std::vector<ProbeModule> modules, ExporterLimits limits = {});
  ~Exporter();
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  // Bind and listen on ADDRESS:PORT (a host name, an IPv4 or a bracketed IPv6 address; port
  // 0 picks a free one); answers the port. Raises std::runtime_error.
  uint16_t Listen(const std::string& address);
  // Serve over TLS and let in only its users, as the web configuration says; before Listen.
  // Raises std::runtime_error naming a certificate or key file that cannot be used.
  void UseWebConfig(WebConfig web);
  // Take SIGINT and SIGTERM (stop) and SIGHUP (read the configuration file again) from now
  // on; before Listen, so that no signal finds the program without its handler.
  void HandleSignals();
  // Serve until Stop (or a signal taken with HandleSignals).
  void Run();
  // End Run soon; safe from any thread. Destroy the exporter only once no probe is under
  // way: a probe's thread hands its result back to it.
  void Stop();

  struct Impl;  // the serving state, opaque outside Exporter.cpp

 private:
  std::unique_ptr<Impl> impl_;
};

// ovnetprobe --listen [ADDRESS]:PORT --config FILE [--web.config.file FILE]: read the files,
// serve until a stop signal; answers the exit code (1 when it cannot start, with the reason
// on standard error).
int RunExporter(const std::string& listen, const std::string& configPath,
                const std::optional<std::string>& webConfigPath = std::nullopt);

// Whether target is HOST:PORT with a host name, an IPv4 address or a bracketed IPv6
// address, and a port 1-65535; host and port receive its parts.
bool ParseProbeTarget(std::string_view target, std::string& host, std::string& port);

}  // namespace ovnet
