// XML writer and reader throughput on a ~10 MB document (100,000 elements in three levels,
// attributes on a third of them), next to pugixml on the same document. Our writer and
// reader also run on a tenth and ten times the document (about 10,000 and 1,000,000
// elements), to show the cost per element staying flat.
//
// "xml_bench --read-once=ovnet" (or "=pugixml") reads the 1,000-group document with that
// reader (once to warm up, once counted) and runs no benchmark: under "valgrind --tool=callgrind
// --toggle-collect='*ReadOnce*'" it counts the instructions of that one read alone, a
// figure that does not move with the machine's load. "--write-once=" does the same for the
// writers ("--toggle-collect='*WriteOnce*'").

#include <benchmark/benchmark.h>

#include "BenchMain.h"

#include <map>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "utuFields.h"

namespace {

using ovnet::utField;

constexpr int kGroups = 1000;
constexpr int kItemsPerGroup = 99;  // with the groups: 100,000 elements under the root
constexpr int kOptions = ovnet::xoIndent | ovnet::xoNoDeclaration;

std::string ItemText(int n) {
  std::string t = "Item " + std::to_string(n) + " of the order: quantity " +
                  std::to_string(n % 97) + ", unit price 12.50, status shipped";
  if (n % 10 == 0) t += " & <checked>";
  return t;
}

// The document as a field tree; every third element carries two attributes.
std::unique_ptr<utField> MakeTree(int groups = kGroups) {
  auto root = std::make_unique<utField>();
  root->SetName("SYSMSG");
  root->AddAttribute("SignalName").SetAsText("Bench");
  int n = 0;
  for (int g = 0; g < groups; ++g) {
    utField& group = root->AddField("GROUP");
    if (n++ % 3 == 0) {
      group.AddAttribute("id").SetAsText(std::to_string(g));
      group.AddAttribute("kind").SetAsText("order \"standard\"");
    }
    for (int i = 0; i < kItemsPerGroup; ++i) {
      utField& item = group.AddField("ITEM");
      item.SetAsText(ItemText(n));
      if (n++ % 3 == 0) {
        item.AddAttribute("id").SetAsText(std::to_string(n));
        item.AddAttribute("code").SetAsText("A-" + std::to_string(n % 1000));
      }
    }
  }
  return root;
}

// The tree and the document of a number of groups, each made once.
const utField& Tree(int groups = kGroups) {
  static std::map<int, std::unique_ptr<utField>> trees;
  std::unique_ptr<utField>& tree = trees[groups];
  if (!tree) tree = MakeTree(groups);
  return *tree;
}

const std::string& Document(int groups = kGroups) {
  static std::map<int, std::string> docs;
  std::string& doc = docs[groups];
  if (doc.empty()) doc = Tree(groups).GetXML(kOptions, ovnet::xdLatin1);
  return doc;
}

const pugi::xml_document& PugiDocument() {
  static const std::unique_ptr<pugi::xml_document> doc = [] {
    auto d = std::make_unique<pugi::xml_document>();
    d->load_buffer(Document().data(), Document().size());
    return d;
  }();
  return *doc;
}

// The same sink as GetXML's: a string given 131072 bytes at once, grown as needed.
struct StringWriter : pugi::xml_writer {
  StringWriter() { Out.reserve(131072); }
  std::string Out;
  void write(const void* data, size_t size) override {
    Out.append(static_cast<const char*>(data), size);
  }
};

// Arg: groups of 100 elements.
void BM_WriteXML(benchmark::State& state) {
  const int groups = static_cast<int>(state.range(0));
  const utField& tree = Tree(groups);
  for (auto _ : state) {
    std::string xml = tree.GetXML(kOptions, ovnet::xdLatin1);
    benchmark::DoNotOptimize(xml.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(Document(groups).size()));
}

void BM_PugiWrite(benchmark::State& state) {
  const pugi::xml_document& doc = PugiDocument();
  size_t bytes = 0;
  for (auto _ : state) {
    StringWriter w;
    doc.save(w, "  ", pugi::format_indent | pugi::format_no_declaration);
    bytes = w.Out.size();
    benchmark::DoNotOptimize(w.Out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

// Each load fills a fresh tree; freeing it is left out of the timing for both readers.
void BM_LoadXML(benchmark::State& state) {
  const std::string& doc = Document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto field = std::make_unique<utField>();
    field->LoadXML(doc, true);
    benchmark::DoNotOptimize(field.get());
    state.PauseTiming();
    field.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(doc.size()));
}

// The same tree built through the field API without any text: the part of a load that
// belongs to the tree rather than to the reader.
void BM_BuildTreeOnly(benchmark::State& state) {
  for (auto _ : state) {
    std::unique_ptr<utField> tree = MakeTree();
    benchmark::DoNotOptimize(tree.get());
    state.PauseTiming();
    tree.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(Document().size()));
}

void BM_PugiLoad(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    auto d = std::make_unique<pugi::xml_document>();
    pugi::xml_parse_result r = d->load_buffer(doc.data(), doc.size());
    benchmark::DoNotOptimize(r.status);
    state.PauseTiming();
    d.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(doc.size()));
}

// A tenth, once and ten times the document's groups.
void GroupCounts(benchmark::internal::Benchmark* b) {
  b->ArgName("groups")->Arg(kGroups / 10)->Arg(kGroups)->Arg(kGroups * 10);
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_WriteXML)->Apply(GroupCounts);
BENCHMARK(BM_PugiWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadXML)->Apply(GroupCounts);
BENCHMARK(BM_PugiLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildTreeOnly)->Unit(benchmark::kMillisecond);

// One read of the document by each reader; kept out of line so that callgrind can
// collect exactly these calls.
[[gnu::noinline]] void ReadOnceOvnet(const std::string& doc, utField& into) {
  into.LoadXML(doc, true);
}

[[gnu::noinline]] void ReadOncePugixml(const std::string& doc, pugi::xml_document& into) {
  into.load_buffer(doc.data(), doc.size());
}

[[gnu::noinline]] std::string WriteOnceOvnet(const utField& tree) {
  return tree.GetXML(kOptions, ovnet::xdLatin1);
}

[[gnu::noinline]] std::string WriteOncePugixml(const pugi::xml_document& doc) {
  StringWriter w;
  doc.save(w, "  ", pugi::format_indent | pugi::format_no_declaration);
  return std::move(w.Out);
}

// The --read-once and --write-once modes; false when the argument is not one.
bool SingleRun(std::string_view arg) {
  constexpr std::string_view kRead = "--read-once=", kWrite = "--write-once=";
  const bool read = arg.starts_with(kRead);
  if (!read && !arg.starts_with(kWrite)) return false;
  const std::string_view parser = arg.substr(read ? kRead.size() : kWrite.size());
  if (parser != "ovnet" && parser != "pugixml") return false;
  const std::string& doc = Document();
  // A first run, freed before the counted one, leaves the allocators as the benchmark
  // loop finds them.
  if (read && parser == "ovnet") {
    std::make_unique<utField>()->LoadXML(doc, true);
    utField tree;
    ReadOnceOvnet(doc, tree);
    benchmark::DoNotOptimize(&tree);
  } else if (read) {
    std::make_unique<pugi::xml_document>()->load_buffer(doc.data(), doc.size());
    pugi::xml_document tree;
    ReadOncePugixml(doc, tree);
    benchmark::DoNotOptimize(&tree);
  } else if (parser == "ovnet") {
    WriteOnceOvnet(Tree());
    const std::string out = WriteOnceOvnet(Tree());
    benchmark::DoNotOptimize(out.data());
  } else {
    WriteOncePugixml(PugiDocument());
    const std::string out = WriteOncePugixml(PugiDocument());
    benchmark::DoNotOptimize(out.data());
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && SingleRun(argv[1])) return 0;
  return ovnet::bench::RunBenchmarks(argc, argv);
}
