// ovnetcmd with its system-wide directory (/etc/ovnet) moved to $OVNET_TEST_ETC, so that the
// end-to-end tests show that place without writing to /etc. Built for the tests only.

#include <cstdlib>

#include "CmdRun.h"
#include "ConsoleRun.h"
#include "acuPlatform.h"

int main(int argc, char** argv) {
  if (const char* etc = std::getenv("OVNET_TEST_ETC")) ovnet::detail::SetSystemConfigDir(etc);
  return ovnet::ConsoleMain(argc, argv, &ovnet::RunOvnetCmd);
}
