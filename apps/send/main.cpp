/*
 * Answers an information switch first; other runs reach RunOvnetSend through ConsoleMain.
 */
#include "ConsoleRun.h"
#include "ProgramInfo.h"
#include "SendRun.h"

int main(int argc, char** argv) {
  if (auto done = ovnet::AnswerInfoSwitch(argc, argv, "ovnetsend", ovnet::SendHelp())) return *done;
  return ovnet::ConsoleMain(argc, argv, &ovnet::RunOvnetSend);
}
