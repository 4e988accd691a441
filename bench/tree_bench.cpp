// Field-tree cost: building a tree of 100,000 leaf fields three levels deep (50 x 40 x 50,
// 8-character names, text values, an attribute on every middle field and every tenth leaf)
// and looking every field up again by name, walking down with one FindField per level.
// Building is also measured at a tenth and ten times the top level (about 10,000 and
// 1,000,000 fields), to show the cost per field staying flat. The memory a tree holds is
// measured on a decoded tree of 100,000 fields (8-character names and text values):
// operator new is counted here, by the sizes malloc hands out, plus the node pool's blocks.

#include <benchmark/benchmark.h>

#include "BenchMain.h"

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "acuPool.h"
#include "utuFields.h"

namespace {
std::atomic<long long> gHeapBytes{0};

void* CountedNew(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  gHeapBytes.fetch_add(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}

void CountedDelete(void* p) noexcept {
  if (p == nullptr) return;
  gHeapBytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
}  // namespace

void* operator new(std::size_t size) {
  return CountedNew(size);
}
void* operator new[](std::size_t size) {
  return CountedNew(size);
}
void operator delete(void* p) noexcept {
  CountedDelete(p);
}
void operator delete[](void* p) noexcept {
  CountedDelete(p);
}
void operator delete(void* p, std::size_t) noexcept {
  CountedDelete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  CountedDelete(p);
}

namespace {

using ovnet::utField;

constexpr int kTop = 50, kMiddle = 40, kLeaves = 50;

// Fields of a tree with top fields at the first level.
constexpr int64_t FieldCount(int top) {
  return top + int64_t{top} * kMiddle * (1 + kLeaves);
}
constexpr int64_t kFieldCount = FieldCount(kTop);

constexpr int kMaxTop = 500;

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
    top = make("Top", kMaxTop);
    middle = make("Mid", kMiddle);
    leaves = make("Fld", kLeaves);
  }
};

const Names& TreeNames() {
  static const Names names;
  return names;
}

std::unique_ptr<utField> BuildTree(int topCount = kTop) {
  const Names& n = TreeNames();
  auto root = std::make_unique<utField>();
  root->SetName("SYSMSG");
  for (int i = 0; i < topCount; ++i) {
    utField& top = root->AddField(n.top[static_cast<size_t>(i)]);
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

// Arg: fields at the first level (5, 50, 500: about 10,000, 100,000, 1,000,000 fields).
void BM_BuildTree(benchmark::State& state) {
  TreeNames();
  const int top = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::unique_ptr<utField> tree = BuildTree(top);
    benchmark::DoNotOptimize(tree.get());
    state.PauseTiming();  // freeing is measured on its own
    tree.reset();
    state.ResumeTiming();
  }
  Report(state, FieldCount(top));
}
BENCHMARK(BM_BuildTree)
    ->ArgName("top")
    ->Arg(5)
    ->Arg(kTop)
    ->Arg(kMaxTop)
    ->Unit(benchmark::kMillisecond);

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
    for (int i = 0; i < kTop; ++i) {
      const utField* top = tree->FindField(n.top[static_cast<size_t>(i)]);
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

constexpr int kGroups = 1000, kGroupFields = 99;  // with the groups: 100,000 fields
constexpr int64_t kDecodedFields = kGroups * (1 + kGroupFields);
constexpr std::string_view kRootName = "SYSMSG";

// Wire text of the root record of 1,000 groups of 99 fields, all names and values 8
// characters long.
const std::string& DecodedTreeWire() {
  static const std::string wire = [] {
    utField root;
    root.SetName(kRootName);
    char name[16], value[16];
    for (int g = 0; g < kGroups; ++g) {
      std::snprintf(name, sizeof name, "GRP%05d", g);
      utField& group = root.AddField(name);
      for (int f = 0; f < kGroupFields; ++f) {
        std::snprintf(name, sizeof name, "FLD%05d", f);
        std::snprintf(value, sizeof value, "VAL%05d", g * kGroupFields + f);
        group.AddField(name).SetAsText(value);
      }
    }
    return root.Encode();
  }();
  return wire;
}

long long HeldBytes() {
  return gHeapBytes.load(std::memory_order_relaxed) + ovnet::detail::PoolBytesInUse();
}

// Decoding the 100,000-field wire text, and the bytes the decoded tree holds per field.
void BM_DecodedTreeMemory(benchmark::State& state) {
  const std::string& wire = DecodedTreeWire();
  const size_t bodyAt = 1 + kRootName.size() + 10;  // lead byte, name, body length
  long long held = 0;
  for (auto _ : state) {
    const long long before = HeldBytes();
    auto tree = std::make_unique<utField>();
    tree->DecodeBody(wire, bodyAt, wire.size());
    held = HeldBytes() - before;
    benchmark::DoNotOptimize(tree.get());
    state.PauseTiming();
    tree.reset();
    state.ResumeTiming();
  }
  Report(state, kDecodedFields);
  state.counters["bytes_per_field"] =
      static_cast<double>(held) / static_cast<double>(kDecodedFields);
}
BENCHMARK(BM_DecodedTreeMemory)->Unit(benchmark::kMillisecond);

}  // namespace

OVNET_BENCHMARK_MAIN()
