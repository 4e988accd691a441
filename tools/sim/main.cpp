/*
 * Answers information switches, else runs the simulator.
 */
#include "ProgramInfo.h"
#include "Simulator.h"

int main(int argc, char** argv) {
  // Tests presence, not value: exit code 0 returns too.
  if (auto done = ovnet::AnswerInfoSwitch(argc, argv, "ovnetsim", ovnet::SimUsage())) return *done;
  return ovnet::SimMain(argc, argv);
}
