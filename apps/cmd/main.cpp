/*
 * Answers the information switches first, otherwise hands the arguments to RunOvnetCmd.
 */
#include "CmdRun.h"
#include "ConsoleRun.h"
#include "ProgramInfo.h"

int main(int argc, char** argv) {
  if (auto done = ovnet::AnswerInfoSwitch(argc, argv, "ovnetcmd", ovnet::CmdHelp())) return *done;
  return ovnet::ConsoleMain(argc, argv, &ovnet::RunOvnetCmd);
}
