#include <csignal>
#include <string>
#include <vector>

#include "LoadMain.h"

int main(int argc, char** argv) {
  // A reader of the report going away must not end a run half way.
  std::signal(SIGPIPE, SIG_IGN);
  return ovnet::RunOvnetLoad(std::vector<std::string>(argv + 1, argv + argc));
}
