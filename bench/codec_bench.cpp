// Wire codec cost: encoding a field tree, decoding a body into a blank message, and one
// frame written and read back. Two trees: a typical service request of about 1 KB, and
// records of ten fields each ("REGISTRO" with an "id" attribute and nine text children),
// 10,000, 100,000 and 1,000,000 fields in all (about 0.6, 6 and 60 MB of wire text), to
// show that the cost grows linearly with the size.

#include <benchmark/benchmark.h>

#include "BenchMain.h"

#include <cstdio>
#include <memory>
#include <string>

#include "utuFrame.h"
#include "utuMessage.h"

namespace {

using ovnet::mxMessage;
using ovnet::mxRequestMessage;
using ovnet::utField;

std::unique_ptr<mxMessage> TypicalRequest() {
  auto m = mxRequestMessage::Create(12, 4711, 0);
  m->SetSignalName("ConsultarCliente");
  utField& r = m->Root();
  const char* names[] = {"CodigoCliente", "NomeCliente", "Documento", "Endereco",
                         "Cidade",        "Estado",      "CEP",       "Telefone",
                         "Email",         "DataInicio",  "DataFim",   "Situacao"};
  int i = 0;
  for (const char* name : names)
    r.AddField(name).SetAsText("valor do campo " + std::to_string(++i) + " da consulta");
  utField& filter = r.AddField("Filtro");
  filter.AddAttribute("Tipo").SetAsText("E");
  for (int j = 0; j < 8; ++j) {
    utField& item = filter.AddField("Item");
    item.AddAttribute("Campo").SetAsText(names[j]);
    item.SetAsText("<![CDATA[criterio " + std::to_string(j) + "]]>");
  }
  r.AddField("Observacao").SetAsText("");
  r.AddField("Opcional");
  return m;
}

std::unique_ptr<mxMessage> RecordTree(int64_t fields) {
  auto m = mxRequestMessage::Create(12, 4711, 0);
  utField& r = m->Root();
  char text[32];
  for (int64_t i = 0; i < fields / 10; ++i) {
    utField& record = r.AddField("REGISTRO");
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(i));
    record.AddAttribute("id").SetAsText(text);
    for (int j = 0; j < 9; ++j) {
      char name[8];
      std::snprintf(name, sizeof name, "CAMPO%d", j);
      std::snprintf(text, sizeof text, "valor %lld-%d", static_cast<long long>(i), j);
      record.AddField(name).SetAsText(text);
    }
  }
  return m;
}

// The trees are built once per process, all at the first call, so that each lies in
// memory as a freshly built tree does: a tree rebuilt on the free lists its predecessor
// left behind is scattered, and walking it measures the allocator's history instead.
const mxMessage& TreeFor(int64_t fields) {
  static const auto request = TypicalRequest();
  static const auto small = RecordTree(10000);
  static const auto large = RecordTree(100000);
  static const auto huge = RecordTree(1000000);
  switch (fields) {
    case 0:
      return *request;
    case 10000:
      return *small;
    case 100000:
      return *large;
    default:
      return *huge;
  }
}

// Arg 0 is the typical request; any other value the record tree of that many fields.
void BM_Encode(benchmark::State& state) {
  const mxMessage& m = TreeFor(state.range(0));
  size_t size = 0;
  for (auto _ : state) {
    std::string body = m.Encode();
    size = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
  state.counters["bytes"] = static_cast<double>(size);
}

void BM_Decode(benchmark::State& state) {
  const std::string body = TreeFor(state.range(0)).Encode();
  const bool large = state.range(0) != 0;
  for (auto _ : state) {
    auto m = mxMessage::CreateBlank();
    m->Decode(body);
    benchmark::DoNotOptimize(m.get());
    // Freeing a large tree is not decoding; keep it out of the figure.
    if (large) state.PauseTiming();
    m.reset();
    if (large) state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
  state.counters["bytes"] = static_cast<double>(body.size());
}

// One frame written and read back as a link does it: header, then the body decoded.
void BM_FrameRoundTrip(benchmark::State& state) {
  const mxMessage& m = TreeFor(state.range(0));
  size_t size = 0;
  for (auto _ : state) {
    const std::string frame = ovnet::WriteFrame(m);
    auto header = ovnet::ReadFrameHeader(std::string_view(frame).substr(0, ovnet::kFrameHeaderSize),
                                         "TCP Stream: Mensagem Invalida.");
    header.Message->Decode(frame, ovnet::kFrameHeaderSize,
                           ovnet::kFrameHeaderSize + static_cast<size_t>(header.BodyLength));
    benchmark::DoNotOptimize(header.Message.get());
    size = frame.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// EncodeTo into a buffer kept from one message to the next, as a link sending many frames
// can do: the figure then leaves out the allocator and the first touch of fresh pages.
void BM_EncodeTo(benchmark::State& state) {
  const mxMessage& m = TreeFor(state.range(0));
  std::string out;
  for (auto _ : state) {
    out.clear();
    m.Root().EncodeTo(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(out.size()));
}

BENCHMARK(BM_Encode)->ArgName("fields")->Arg(0)->Arg(10000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_EncodeTo)->ArgName("fields")->Arg(0)->Arg(10000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_Decode)->ArgName("fields")->Arg(0)->Arg(10000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_FrameRoundTrip)->ArgName("fields")->Arg(0);

}  // namespace

OVNET_BENCHMARK_MAIN()
