#pragma once
// The peers of the tests that speak https or go through a proxy: nginx terminating TLS
// before a plain HTTP backend (the simulator's tunnel front) with a test certificate
// authority, and tinyproxy.

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "support/LinkHttpSupport.h"

namespace ovnet::testing {

// A certificate authority and a server certificate for localhost and 127.0.0.1 signed by
// it (ca.crt, server.crt, server.key), plus a second authority that signed nothing
// (other.crt), written into dir.
inline void MakeCertificates(const TempDir& dir) {
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                       "-nodes"};
  auto req = [&](std::vector<std::string> args) {
    args.insert(args.begin() + 1, ec.begin(), ec.end());
    RunChecked("openssl", args, dir);
  };
  req({"req", "-x509", "-keyout", "ca.key", "-out", "ca.crt", "-days", "2", "-subj",
       "/CN=Tunnel Test CA"});
  req({"req", "-x509", "-keyout", "other.key", "-out", "other.crt", "-days", "2", "-subj",
       "/CN=Other CA"});
  req({"req", "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost"});
  dir.Write("san.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
  RunChecked("openssl",
             {"x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
              "-CAcreateserial", "-out", "server.crt", "-days", "2", "-extfile", "san.cnf"},
             dir);
}

// nginx on a free loopback port serving https with dir's server certificate and passing
// every request to 127.0.0.1:backendPort over kept-alive HTTP/1.1. Stopped on destruction.
class NginxTlsFront {
 public:
  NginxTlsFront(const TempDir& dir, int backendPort, int workerConnections = 64)
      : port_(FreePort()) {
    // nginx's workers may run as another user: they need to reach the directory.
    ::chmod(dir.Path().c_str(), 0755);
    const std::string d = dir.Path();
    std::string conf =
        "daemon off;\nworker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d +
        "/nginx-error.log;\nevents { worker_connections " + std::to_string(workerConnections) +
        "; }\nhttp {\n" + "  access_log off;\n  client_body_temp_path " + d + "/body;\n" +
        "  proxy_temp_path " + d + "/proxy;\n  fastcgi_temp_path " + d +
        "/fastcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n  scgi_temp_path " + d +
        "/scgi;\n  server {\n    listen 127.0.0.1:" + std::to_string(port_) +
        " ssl;\n    server_name localhost;\n    ssl_certificate " + d +
        "/server.crt;\n    ssl_certificate_key " + d + "/server.key;\n" +
        "    location / {\n      proxy_pass http://127.0.0.1:" + std::to_string(backendPort) +
        ";\n      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n" +
        "    }\n  }\n}\n";
    dir.Write("nginx.conf", conf);
    process_ = std::make_unique<PeerProcess>(
        "nginx",
        std::vector<std::string>{"-p", d, "-e", d + "/nginx-error.log", "-c", d + "/nginx.conf"},
        dir, port_);
  }

  int Port() const { return port_; }

 private:
  int port_;
  std::unique_ptr<PeerProcess> process_;
};

// tinyproxy on a free loopback port (CONNECT allowed), asking for user and password.
class TinyProxy {
 public:
  TinyProxy(const TempDir& dir, const std::string& user, const std::string& password)
      : port_(FreePort()) {
    dir.Write("tinyproxy.conf", "Port " + std::to_string(port_) +
                                    "\nListen 127.0.0.1\nTimeout 60\nMaxClients 32\n"
                                    "LogLevel Info\nAllow 127.0.0.1\nBasicAuth " +
                                    user + " " + password + "\n");
    process_ = std::make_unique<PeerProcess>(
        "tinyproxy", std::vector<std::string>{"-d", "-c", dir.Path() + "/tinyproxy.conf"}, dir,
        port_);
  }

  int Port() const { return port_; }

 private:
  int port_;
  std::unique_ptr<PeerProcess> process_;
};

}  // namespace ovnet::testing
