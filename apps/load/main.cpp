#include <sys/resource.h>

#include <csignal>
#include <string>
#include <vector>

#include "LoadMain.h"

int main(int argc, char** argv) {
  // A reader of the report going away must not end a run half way.
  std::signal(SIGPIPE, SIG_IGN);
  // Each virtual user holds a connection: take every descriptor the system allows.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  return ovnet::RunOvnetLoad(std::vector<std::string>(argv + 1, argv + argc));
}
