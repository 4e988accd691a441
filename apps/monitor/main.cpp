#include "MonitorMain.h"

int main(int argc, char** argv) {
  return ovnet::MonitorMain(argc, argv);
}
