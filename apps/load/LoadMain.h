#pragma once
// The ovnetload program: a run or a merge, from the arguments to the exit status.

#include <string>
#include <vector>

#include "LoadOptions.h"

namespace ovnet {

// Run the program with argv[1..]; prints the report (standard output or -o) and answers the
// exit status: 0 when no counted call failed, 1 when some did, 2 for bad arguments or when
// no session could be opened at all. Never raises.
int RunOvnetLoad(const std::vector<std::string>& args);

// "ovnetload merge ...": read the JSON reports, add them up and write the report.
int RunLoadMerge(const LoadMergeOptions& merge);

}  // namespace ovnet
