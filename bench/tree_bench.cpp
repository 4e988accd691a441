// Field-tree cost: building a tree of 100,000 leaf fields three levels deep (50 x 40 x 50,
// 8-character names, text values, an attribute on every middle field and every tenth leaf)
// and looking every field up again by name, walking down with one FindField per level.

#include <benchmark/benchmark.h>

#include "BenchMain.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "utuFields.h"

namespace {

using ovnet::utField;

constexpr int kTop = 50, kMiddle = 40, kLeaves = 50;
constexpr int64_t kLeafCount = int64_t{kTop} * kMiddle * kLeaves;
constexpr int64_t kFieldCount = kTop + int64_t{kTop} * kMiddle + kLeafCount;

struct Names {
  std::vector<std::string> top, middle, leaves;
  Names() {
    auto make = [](const char* prefix, int n) {
      std::vector<std::string> out;
      char buf[16];
      for (int i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%s%05d", prefix, i);
        out.emplace_back(buf);
      }
      return out;
    };
    top = make("Top", kTop);
    middle = make("Mid", kMiddle);
    leaves = make("Fld", kLeaves);
  }
};

const Names& TreeNames() {
  static const Names names;
  return names;
}

std::unique_ptr<utField> BuildTree() {
  const Names& n = TreeNames();
  auto root = std::make_unique<utField>();
  root->SetName("SYSMSG");
  for (const std::string& t : n.top) {
    utField& top = root->AddField(t);
    for (const std::string& m : n.middle) {
      utField& middle = top.AddField(m);
      middle.AddAttribute("ID").SetAsText(m);
      int i = 0;
      for (const std::string& l : n.leaves) {
        utField& leaf = middle.AddField(l);
        leaf.SetAsText("value of a field");
        if (i++ % 10 == 0) leaf.AddAttribute("Type").SetAsText("text");
      }
    }
  }
  return root;
}

void Report(benchmark::State& state, int64_t perIteration) {
  state.SetItemsProcessed(state.iterations() * perIteration);
  state.counters["time/field"] = benchmark::Counter(
      static_cast<double>(perIteration),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_BuildTree(benchmark::State& state) {
  TreeNames();
  for (auto _ : state) {
    std::unique_ptr<utField> tree = BuildTree();
    benchmark::DoNotOptimize(tree.get());
    state.PauseTiming();  // freeing is measured on its own
    tree.reset();
    state.ResumeTiming();
  }
  Report(state, kFieldCount);
}
BENCHMARK(BM_BuildTree)->Unit(benchmark::kMillisecond);

void BM_FreeTree(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<utField> tree = BuildTree();
    state.ResumeTiming();
    tree.reset();
  }
  Report(state, kFieldCount);
}
BENCHMARK(BM_FreeTree)->Unit(benchmark::kMillisecond);

void BM_LookupEveryField(benchmark::State& state) {
  const std::unique_ptr<utField> tree = BuildTree();
  const Names& n = TreeNames();
  for (auto _ : state) {
    for (const std::string& t : n.top) {
      const utField* top = tree->FindField(t);
      benchmark::DoNotOptimize(top);
      for (const std::string& m : n.middle) {
        const utField* middle = top->FindField(m);
        benchmark::DoNotOptimize(middle);
        for (const std::string& l : n.leaves) benchmark::DoNotOptimize(middle->FindField(l));
      }
    }
  }
  Report(state, kFieldCount);
}
BENCHMARK(BM_LookupEveryField)->Unit(benchmark::kMillisecond);

}  // namespace

OVNET_BENCHMARK_MAIN()
