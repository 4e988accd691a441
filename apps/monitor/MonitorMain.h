#pragma once
// Sondrel's program, behind a header without Qt so that main compiles quickly.

namespace ovnet {

// The whole program: window or terminal mode, probes until closed; answers the exit code.
int MonitorMain(int argc, char** argv);

}  // namespace ovnet
