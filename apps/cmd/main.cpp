#include "CmdRun.h"
#include "ConsoleRun.h"

int main(int argc, char** argv) {
  return ovnet::ConsoleMain(argc, argv, &ovnet::RunOvnetCmd);
}
