#include "Simulator.h"

int main(int argc, char** argv) {
  return ovnet::SimMain(argc, argv);
}
