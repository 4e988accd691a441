#include "ConsoleRun.h"
#include "SendRun.h"

int main(int argc, char** argv) {
  return ovnet::ConsoleMain(argc, argv, &ovnet::RunOvnetSend);
}
