#include "ConsoleRun.h"

#include <csignal>

#include "acuPlatform.h"
#include "acuText.h"
#include "ovuSession.h"
#include "utuLinkSock.h"
#include "utuStartup.h"

namespace ovnet {

int ConsoleMain(int argc, char** argv, ConsoleRun run) {
  // A reader of the output that goes away must not end the run between the login and the
  // logout: writes to it then fail, and printing ignores that.
  std::signal(SIGPIPE, SIG_IGN);
  SetProgramArgv0(argc > 0 ? argv[0] : "");
  try {
    StartUp({{"tcp/ip", &utLinkSock::Create}});
  } catch (const std::exception& e) {
    PrintLine(e.what());
    return 6;
  }
  return run(ProgramPath(), std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}

void PrintMessageXml(std::string_view heading, const mxMessage& message) {
  PrintLine(heading);
  PrintLine(message.Root().GetXML(xoIndent | xoNoDeclaration, xdLatin1));
}

void ReportRunError(const std::exception_ptr& error, int& exitCode) {
  try {
    std::rethrow_exception(error);
  } catch (const ucException& e) {
    exitCode = e.ErrorCode != 0 ? e.ErrorCode : 4;
    PrintLine("RETORNO:");
    PrintLine(e.what());
  } catch (const std::exception& e) {
    PrintLine(e.what());
  }
}

std::string ResultLine(int exitCode) {
  return "Codigo do resultado do processamento: " + std::to_string(exitCode);
}

}  // namespace ovnet
