// The C++ side of the Python execute figure: probes on one blocking session, as many as
// given, against HOST PORT; prints the round trips per second.

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include "ovuSession.h"
#include "utuLinkSock.h"
#include "utuStartup.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: session_loop HOST PORT PROBES\n");
    return 2;
  }
  try {
    ovnet::StartUp({{"tcp/ip", &ovnet::utLinkSock::Create}});
    ovnet::ovSession session;
    session.Open(std::string("ServerName=") + argv[1] + ";PortNumber=" + argv[2], false);
    const int probes = std::stoi(argv[3]);
    auto probe = ovnet::mxRequestMessage::Create(14, 0, 0);
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < probes; ++i) session.Execute(*probe, true);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    std::printf("%.0f\n", probes / took.count());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "session_loop: %s\n", e.what());
    return 1;
  }
  return 0;
}
