#include <exception>
#include <string>
#include <vector>

#include "SendRun.h"
#include "acuPlatform.h"
#include "acuText.h"
#include "utuLinkSock.h"
#include "utuStartup.h"

int main(int argc, char** argv) {
  using namespace ovnet;
  SetProgramArgv0(argv[0]);
  try {
    StartUp({{"tcp/ip", &utLinkSock::Create}});
  } catch (const std::exception& e) {
    PrintLine(e.what());
    return 6;
  }
  return RunOvnetSend(ProgramPath(), std::vector<std::string>(argv + 1, argv + argc));
}
