#pragma once
// The main of every benchmark program. Freed memory stays in the heap: on machines where a
// first touch of a page is expensive, every run that builds a large tree or text would
// otherwise measure the kernel's page faults rather than the code.

#include <benchmark/benchmark.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ovnet::bench {

inline void KeepFreedMemoryInTheHeap() {
#if defined(__GLIBC__)
  // No block is mapped on its own (a mapped block's pages are fresh on every use, whatever
  // its size), and the heap is not trimmed.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
#endif
}

// The benchmarks the command line selects; main's result.
inline int RunBenchmarks(int argc, char** argv) {
  KeepFreedMemoryInTheHeap();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace ovnet::bench

#define OVNET_BENCHMARK_MAIN()                      \
  int main(int argc, char** argv) {                 \
    return ovnet::bench::RunBenchmarks(argc, argv); \
  }
