#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Probe.h"
#include "ProbeCli.h"

int main(int argc, char** argv) {
  // A monitoring system that stops reading must not end a probe half-way.
  std::signal(SIGPIPE, SIG_IGN);
  ovnet::ProbeStartUp();
  const int status = ovnet::ProbeMain(std::vector<std::string>(argv + 1, argv + argc));
  std::fflush(stdout);
  // A probe given up at its deadline may still block on its own thread: end without waiting.
  std::_Exit(status);
}
